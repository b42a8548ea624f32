/*
 * Builds and tears down the api context, a single block that carries its own allocator, log
 * function, sif context and thread-specific key. Memory requests go through the allocator stored
 * in the block, which also frees the block itself at the end. Printf-style text and structured
 * entries take separate formatting paths, and both end in internal_api_log, which hands one
 * finished string to the log function. Logging with a null context is silently dropped, whereas
 * internal_api_alloc and internal_api_free need a valid one.
 */
#include "api/api_context.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void* default_alloc(void*, size_t size) { return std::malloc(size); }
void default_free(void*, void* ptr) { std::free(ptr); }
void default_log(void*, kavri_log_level_t, const char*) {}

void release_block(kavri_api_t* api) {
    // The block holds the very function and context that free it, so both are copied out before
    // the call.
    kavri_free_func_t free_func = api->free_func;
    void* mem_context = api->mem_context;
    free_func(mem_context, api);
}

// Appends to one region of the line buffer and never past its room, so a cut line
// stays terminated inside the buffer.
struct Section {
    char* out;
    size_t room;
    // Stays at or below room, otherwise room - used would wrap around to a huge size.
    size_t used = 0;

    void append(const char* text) {
        const size_t n = std::min(std::strlen(text), room - used);
        std::memcpy(out + used, text, n);
        used += n;
    }
    size_t left() const { return room - used; }
};

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// Writes one braced group such as {a:"b",Tags:["t1"]}. Surplus metadata entries are cut off at the
// maximum, but a tag count above its maximum drops the tags altogether.
void append_metadata_and_tags(Section& section, logging_tag_list tags,
                              const logging_metadata* metadata) {
    section.append("{");
    const uint32_t entries =
        metadata != nullptr ? std::min<uint32_t>(metadata->count, LOGGING_MAX_METADATA) : 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const logging_metadata_entry& e = metadata->entries[i];
        // The 3 covers the colon and two quotes: key a with value b needs 5 characters for a:"b".
        // An entry is written whole or not at all.
        if (e.key != nullptr && e.value != nullptr &&
            section.left() >= std::strlen(e.key) + std::strlen(e.value) + 3) {
            section.append(e.key);
            section.append(":\"");
            section.append(e.value);
            section.append("\"");
        }
        section.append(",");  // also after an entry that did not fit
    }

    if (tags.count >= 1 && tags.count <= LOGGING_MAX_TAGS) {
        // Tags:["t1"] takes 9 characters besides the tag, each further ,"tk" 3.
        size_t need = std::strlen(text_or_empty(tags.tags[0])) + 9;
        for (uint32_t k = 1; k < tags.count; ++k) need += std::strlen(text_or_empty(tags.tags[k])) + 3;
        if (section.left() > need) {
            section.append("Tags:[\"");
            section.append(text_or_empty(tags.tags[0]));
            section.append("\"");
            for (uint32_t k = 1; k < tags.count; ++k) {
                section.append(",\"");
                section.append(text_or_empty(tags.tags[k]));
                section.append("\"");
            }
            section.append("]");
        }
    }

    // The brace needs two free characters, so a nearly full section ends without it.
    if (section.used > 1 && section.used + 1 < section.room) section.append("}");
    // An entry without metadata and tags gets no section at all.
    if (section.used == 1) section.used = 0;
}

}  // namespace

kavri_error_t internal_api_context_create(kavri_api_t** out, const kavri_custom_alloc_t* alloc,
                                          const kavri_custom_log_t* log) {
    if (out == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    *out = nullptr;
    // A custom allocator must bring both functions, since a block from one allocator can't be
    // freed by another.
    if ((alloc != nullptr && (alloc->alloc_func == nullptr || alloc->free_func == nullptr)) ||
        (log != nullptr && log->log_func == nullptr))
        return KAVRI_ERROR_INVALID_PARAMETER;

    kavri_api_t* api;
    if (alloc != nullptr) {
        api = static_cast<kavri_api_t*>(alloc->alloc_func(alloc->mem_context, sizeof(kavri_api_t)));
        if (api == nullptr) return KAVRI_ERROR_ALLOCATION_FAILED;
        // The allocator is stored before anything else can fail, because release_block reads it
        // from the block.
        api->mem_context = alloc->mem_context;
        api->alloc_func = alloc->alloc_func;
        api->free_func = alloc->free_func;
    } else {
        api = static_cast<kavri_api_t*>(std::malloc(sizeof(kavri_api_t)));
        if (api == nullptr) return KAVRI_ERROR_ALLOCATION_FAILED;
        api->mem_context = nullptr;
        api->alloc_func = default_alloc;
        api->free_func = default_free;
    }
    api->log_context = log != nullptr ? log->log_context : nullptr;
    api->log_func = log != nullptr ? log->log_func : default_log;

    // The sif context is given storage inside the block, so it has to be destroyed before the
    // block is released.
    api->sif = sif_context_create(0, 0, 0, api->sif_storage, sizeof api->sif_storage);
    if (api->sif == nullptr) {
        release_block(api);
        return KAVRI_ERROR_INTERNAL;
    }
    // The key has no destructor because its values are plain flags that own nothing.
    if (pthread_key_create(&api->callback_key, nullptr) != 0) {
        sif_context_destroy(api->sif);
        release_block(api);
        return KAVRI_ERROR_INTERNAL;
    }
    *out = api;
    return KAVRI_ERROR_NO_ERROR;
}

kavri_error_t internal_api_context_destroy(kavri_api_t* api) {
    if (api == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    sif_context_destroy(api->sif);
    pthread_key_delete(api->callback_key);
    release_block(api);
    return KAVRI_ERROR_NO_ERROR;
}

void* internal_api_alloc(kavri_api_t* api, size_t size) {
    return api->alloc_func(api->mem_context, size);
}

void internal_api_free(kavri_api_t* api, void* ptr) { api->free_func(api->mem_context, ptr); }

void internal_api_log(kavri_api_t* api, kavri_log_level_t level, const char* text) {
    if (api == nullptr) return;
    api->log_func(api->log_context, level, text);
}

void internal_logf(kavri_api_t* api, kavri_log_level_t level, const char* format, ...) {
    if (api == nullptr || format == nullptr) return;
    va_list args;
    va_start(args, format);
    va_list measure;
    // Measuring consumes a va_list, so it works on a copy and leaves args fresh for the one real
    // formatting pass.
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) {  // nothing sensible to show
        va_end(args);
        return;
    }

    char stack[256];
    // Text of up to 254 characters uses the stack buffer. Longer text gets a block of n + 1 bytes,
    // and if that allocation fails, control falls through to the truncated stack version.
    if (n > 254) {
        const size_t size = static_cast<size_t>(n) + 1;
        if (auto* block = static_cast<char*>(internal_api_alloc(api, size))) {
            std::vsnprintf(block, size, format, args);
            va_end(args);
            internal_api_log(api, level, block);
            // The text is gone once the log function returns, so a logger that keeps it must copy
            // it.
            internal_api_free(api, block);
            return;
        }
    }
    std::vsnprintf(stack, sizeof stack, format, args);  // keeps the first 255 characters
    va_end(args);
    internal_api_log(api, level, stack);
}

void internal_log(logging_level level, void* user_data, const char* source, const char* message,
                  logging_tag_list tags, const logging_metadata* metadata) {
    static const char* const kLevelNames[] = {"ERROR", "WARN-", "INFO-", "DEBUG", "TRACE"};
    auto* api = static_cast<kavri_api_t*>(user_data);
    if (api == nullptr || level > LOGGING_LEVEL_TRACE) return;
    // Levels below warning are reported as errors, while those above trace were already dropped.
    const logging_level mapped = level >= LOGGING_LEVEL_WARNING ? level : LOGGING_LEVEL_ERROR;

    char source_field[11];
    std::memset(source_field, '-', 10);
    source_field[10] = '\0';
    // Copies at most 10 characters and no terminator, so the dashes remain as padding: "core"
    // becomes "core------".
    if (source != nullptr) std::memcpy(source_field, source, strnlen(source, 10));

    // The line starts with a 28-character time stamp and a blank; they are cut
    // before delivery, so the slot is only held to keep every cut-off where log
    // readers expect it.
    constexpr size_t kLineSize = 4096;
    constexpr size_t kStampField = 29;
    char line[kLineSize];
    const int n = std::snprintf(line + kStampField, kLineSize - kStampField, "%s [%s] \"%s\" ",
                                kLevelNames[mapped], source_field, text_or_empty(message));
    if (n <= 0) return;
    // snprintf returns the untruncated length, so it is capped at the 4066 characters that fit
    // after the stamp field. The length is then at most 4095, the last index of the line.
    const size_t length = kStampField + std::min<size_t>(n, kLineSize - kStampField - 1);

    // One byte is held back for the terminator. A message that filled the line leaves a room of 0,
    // and the section is skipped.
    Section section{line + length, kLineSize - 1 - length};
    if (section.room > 2) append_metadata_and_tags(section, tags, metadata);
    line[length + section.used] = '\0';

    internal_api_log(api, static_cast<kavri_log_level_t>(mapped), line + kStampField);
}

void internal_system_clock(kavri_api_t* api, int64_t* out_us) {
    if (out_us != nullptr) *out_us = sif_get_timestamp_us(api != nullptr ? api->sif : nullptr);
}

// The flag belongs to the calling thread: a callback running on one thread does not show on
// another, and a thread that never set it reads false.
bool is_callback_in_progress(kavri_api_t* api) {
    return api != nullptr && pthread_getspecific(api->callback_key) != nullptr;
}

// Holds a single flag and not a depth, so clearing it after a nested callback also clears it for
// the outer one.
void set_callback_in_progress(kavri_api_t* api, bool in_progress) {
    if (api == nullptr) return;
    // The number is stored as the pointer value itself and is only compared with null, never
    // dereferenced.
    const uintptr_t value = in_progress ? 1 : 0;
    pthread_setspecific(api->callback_key, reinterpret_cast<void*>(value));
}
