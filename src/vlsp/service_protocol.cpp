// The codec context, the framing of one message, and allocation through the
// thread's current allocator.
#include "vlsp/service_protocol.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "vlsp/service_protocol_writer.h"
#include "vlsp/vlsp_internal.h"

namespace {

// Borrowed, not owned: it may point at the record inside a context, so it must be cleared before
// that context goes. While it is null, the wrappers below allocate nothing and free nothing.
thread_local const vlsp_custom_alloc_t* t_current_alloc = nullptr;

void* default_alloc(void*, size_t size) { return std::malloc(size); }
void default_free(void*, void* ptr) { std::free(ptr); }

void log_error(const vlsp_context_t* ctx, const char* function, int line, const char* name,
               int code) {
    log_builder(ctx->logging, LOGGING_LEVEL_ERROR, create_tags(0, VLSP_TAG, (const char*)nullptr),
                nullptr, __FILE__, function, line, "%s (%08x)", name, (unsigned)code);
}

}  // namespace

namespace vlsp_write {

// The table for op must be finished before this runs, since FlatBuffers cannot build one table
// inside another. With op_type_NONE both union fields are left out and the message carries just
// its id.
void flatbuf_message_create_as_root(vlsp_context_t* ctx, int32_t id, flatbuf::op_type op,
                                    Table table) {
    FlatBufferBuilder& b = ctx->builder;
    flatbuf::messageBuilder m(b);
    m.add_id(id);
    if (op != flatbuf::op_type_NONE) {
        m.add_op(table);
        m.add_op_type(op);
    }
    b.Finish(m.Finish());
}

// Drops the half-built message so the next one starts from an empty builder, and returns the code
// for the caller to pass on.
int builder_failed(vlsp_context_t* ctx, const char* function) {
    ctx->builder.Reset();
    log_error(ctx, function, __LINE__, "VLSP_ERROR_ALLOCATION_FAILED", VLSP_ERROR_ALLOCATION_FAILED);
    return VLSP_ERROR_ALLOCATION_FAILED;
}

int call_data_receiver(vlsp_context_t* ctx, vlsp_data_receiver_t receiver, void* user_data,
                       const char* function) {
    const uint32_t body = ctx->builder.GetSize();
    const size_t total = static_cast<size_t>(body) + VLSP_FRAME_HEADER_SIZE;
    if (ctx->out_capacity < total) {
        // Doubling keeps growth rare, and a frame larger than that gets its exact size: from 4096
        // bytes, a total of 5012 gives 8192, while 10012 gives 10012. Old bytes are not copied
        // because the whole frame is written anew below.
        size_t capacity = ctx->out_capacity * 2;
        if (capacity < total) capacity = total;
        auto* grown = static_cast<uint8_t*>(vlsp_detail::ctx_alloc(ctx, capacity));
        if (grown == nullptr) {
            log_error(ctx, function, __LINE__, "VLSP_ERROR_ALLOCATION_FAILED",
                      VLSP_ERROR_ALLOCATION_FAILED);
            return VLSP_ERROR_ALLOCATION_FAILED;
        }
        vlsp_detail::ctx_free(ctx, ctx->out);
        ctx->out = grown;
        ctx->out_capacity = capacity;
    }
    // The third word lets a reader check the length: for a body of 16 bytes it is 0x70736C76 ^
    // 0x10 = 0x70736C66.
    const uint32_t header[3] = {VLSP_FRAME_MAGIC, body, body ^ VLSP_FRAME_MAGIC};
    std::memcpy(ctx->out, header, sizeof header);
    std::memcpy(ctx->out + VLSP_FRAME_HEADER_SIZE, ctx->builder.GetBufferPointer(), body);
    receiver(ctx->out, total, user_data);
    return VLSP_ERROR_NO_ERROR;
}

}  // namespace vlsp_write

namespace vlsp_detail {

void make_current(vlsp_context_t* ctx) { t_current_alloc = &ctx->alloc; }

void forget_current(vlsp_context_t* ctx) {
    // Another context may have become current since; its allocator must stay in place.
    if (t_current_alloc == &ctx->alloc) t_current_alloc = nullptr;
}

}  // namespace vlsp_detail

// ---- context ----

int vlsp_context_create(vlsp_context_t** out, void* memory, size_t size,
                        const vlsp_custom_alloc_t* alloc, logging_setup logging) {
    // Checked alone and first because the failures below are logged through it.
    if (logging.log == nullptr) return VLSP_ERROR_INVALID_PARAMETER;
    if (out == nullptr || memory == nullptr || size < VLSP_CONTEXT_MIN_SIZE ||
        (alloc != nullptr && (alloc->alloc_func == nullptr || alloc->free_func == nullptr))) {
        LOG_ERROR_CODE(logging, __FILE__, VLSP_TAG, "VLSP_ERROR_INVALID_PARAMETER",
                       VLSP_ERROR_INVALID_PARAMETER);
        if (out != nullptr) *out = nullptr;
        return VLSP_ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    std::memset(memory, 0, size);
    void* place = memory;
    size_t space = size;
    // The context may start a few bytes past memory to meet its alignment, so callers must keep
    // *out, not memory, as the handle.
    place = std::align(alignof(vlsp_context_t), sizeof(vlsp_context_t), place, space);

    const vlsp_custom_alloc_t chosen =
        alloc != nullptr ? *alloc : vlsp_custom_alloc_t{nullptr, default_alloc, default_free};
    auto* ctx = new (place) vlsp_context_t(chosen, alloc != nullptr, logging);
    if (alloc != nullptr) vlsp_detail::make_current(ctx);

    ctx->out = static_cast<uint8_t*>(vlsp_detail::ctx_alloc(ctx, VLSP_BUFFER_INITIAL_SIZE));
    ctx->in = static_cast<uint8_t*>(vlsp_detail::ctx_alloc(ctx, VLSP_BUFFER_INITIAL_SIZE));
    if (ctx->out == nullptr || ctx->in == nullptr) {
        vlsp_detail::ctx_free(ctx, ctx->out);
        vlsp_detail::ctx_free(ctx, ctx->in);
        // Has to come before the destructor, as the thread's pointer may refer to ctx->alloc.
        vlsp_detail::forget_current(ctx);
        ctx->~vlsp_context_t();
        LOG_ERROR_CODE(logging, __FILE__, VLSP_TAG, "VLSP_ERROR_ALLOCATION_FAILED",
                       VLSP_ERROR_ALLOCATION_FAILED);
        return VLSP_ERROR_ALLOCATION_FAILED;
    }
    ctx->out_capacity = VLSP_BUFFER_INITIAL_SIZE;
    ctx->in_capacity = VLSP_BUFFER_INITIAL_SIZE;
    ctx->in_fill = 0;
    *out = ctx;
    return VLSP_ERROR_NO_ERROR;
}

// Frees the buffers while the allocator record still exists, then ends the object. The memory it
// was placed in remains the caller's to release.
int vlsp_context_destroy(vlsp_context_t* ctx) {
    if (ctx == nullptr) return VLSP_ERROR_INVALID_PARAMETER;
    ctx->builder.Reset();
    vlsp_detail::ctx_free(ctx, ctx->out);
    vlsp_detail::ctx_free(ctx, ctx->in);
    ctx->out = ctx->in = nullptr;
    ctx->out_capacity = ctx->in_capacity = ctx->in_fill = 0;
    vlsp_detail::forget_current(ctx);
    ctx->~vlsp_context_t();
    return VLSP_ERROR_NO_ERROR;
}

// ---- allocation through the thread's current allocator ----

namespace {
constexpr size_t kSizePrefix = 8;
}

bool vlsp_flatcc_set_custom_alloc_tls(const vlsp_custom_alloc_t* alloc) {
    t_current_alloc = alloc;
    return true;
}

void* vlsp_flatcc_malloc_wrapper(size_t size) {
    const vlsp_custom_alloc_t* a = t_current_alloc;
    // Guards the sum below: a size of SIZE_MAX - 3 plus 8 would wrap to 4 and yield a tiny block.
    if (a == nullptr || size > SIZE_MAX - kSizePrefix) return nullptr;
    auto* block = static_cast<uint8_t*>(a->alloc_func(a->mem_context, size + kSizePrefix));
    if (block == nullptr) return nullptr;
    const uint64_t stored = size;
    std::memcpy(block, &stored, sizeof stored);
    return block + kSizePrefix;
}

// The block must come from the allocator that is current now; the prefix holds its size but not
// its origin.
void vlsp_flatcc_free_wrapper(void* ptr) {
    const vlsp_custom_alloc_t* a = t_current_alloc;
    if (a == nullptr || ptr == nullptr) return;
    a->free_func(a->mem_context, static_cast<uint8_t*>(ptr) - kSizePrefix);
}

// Success moves the data to a new block and copies the smaller of the two sizes: 100 to 40 and 40
// to 100 both copy 40 bytes. If the new allocation fails, the old block stays valid and still
// belongs to the caller.
void* vlsp_flatcc_realloc_wrapper(void* ptr, size_t size) {
    void* fresh = vlsp_flatcc_malloc_wrapper(size);
    if (fresh == nullptr || ptr == nullptr) return fresh;
    uint64_t old_size;
    std::memcpy(&old_size, static_cast<uint8_t*>(ptr) - kSizePrefix, sizeof old_size);
    std::memcpy(fresh, ptr, old_size < size ? static_cast<size_t>(old_size) : size);
    vlsp_flatcc_free_wrapper(ptr);
    return fresh;
}

void* vlsp_flatcc_calloc_wrapper(size_t count, size_t size) {
    // The division catches a product that would wrap: SIZE_MAX / 2 + 1 elements of 2 bytes would
    // come to 0. Testing size first avoids dividing by zero.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* p = vlsp_flatcc_malloc_wrapper(count * size);
    if (p != nullptr) std::memset(p, 0, count * size);
    return p;
}
