// The codec context as the writers and the parser share it.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "api/logging.h"
#include "vlsp/service_protocol.h"

namespace vlsp_detail {

// Lets the builder allocate through the codec's allocator. A refused
// allocation throws, so that the builder never writes through NULL; the
// writers catch it before it can leave the codec.
class BuilderAllocator final : public flatbuffers::Allocator {
public:
    explicit BuilderAllocator(const vlsp_custom_alloc_t* alloc) : alloc_(alloc) {}
    uint8_t* allocate(size_t size) override {
        void* p = alloc_->alloc_func(alloc_->mem_context, size);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<uint8_t*>(p);
    }
    void deallocate(uint8_t* p, size_t) override { alloc_->free_func(alloc_->mem_context, p); }

private:
    const vlsp_custom_alloc_t* alloc_;
};

}  // namespace vlsp_detail

struct vlsp_context_t {
    vlsp_custom_alloc_t alloc;  // the caller's, copied, or the C library's pair
    bool custom_alloc;
    vlsp_detail::BuilderAllocator builder_alloc;
    flatbuffers::FlatBufferBuilder builder;
    logging_setup logging;
    uint8_t* out;
    size_t out_capacity;
    uint8_t* in;
    size_t in_capacity;
    size_t in_fill;

    vlsp_context_t(const vlsp_custom_alloc_t& a, bool custom, logging_setup log)
        : alloc(a),
          custom_alloc(custom),
          builder_alloc(&alloc),
          builder(1024, custom ? &builder_alloc : nullptr, false),
          logging(log),
          out(nullptr),
          out_capacity(0),
          in(nullptr),
          in_capacity(0),
          in_fill(0) {}
};

static_assert(sizeof(vlsp_context_t) + alignof(vlsp_context_t) - 1 <= VLSP_CONTEXT_MIN_SIZE,
              "the codec context must fit the documented minimum memory");

namespace vlsp_detail {

// Makes the context's allocator the calling thread's current one.
void make_current(vlsp_context_t* ctx);
// Forgets the thread's current allocator when it is this context's.
void forget_current(vlsp_context_t* ctx);

inline void* ctx_alloc(vlsp_context_t* ctx, size_t size) {
    return ctx->alloc.alloc_func(ctx->alloc.mem_context, size);
}
inline void ctx_free(vlsp_context_t* ctx, void* p) {
    if (p != nullptr) ctx->alloc.free_func(ctx->alloc.mem_context, p);
}

}  // namespace vlsp_detail

#define VLSP_TAG "VLSP"

// Logs the error line of a vlsp error code, naming the calling function.
#define VLSP_LOG_ERROR(ctx, name, code) \
    LOG_ERROR_CODE((ctx)->logging, __FILE__, VLSP_TAG, (name), (code))
