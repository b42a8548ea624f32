// The streaming client's API context: the caller's allocator and log sink, a
// monotonic clock and the per-thread callback-in-progress flag; and the formatter
// that turns a component's log entry into one text line.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "api/logging.h"
#include "api/text_copy.h"
#include "kavri/kavri_types.h"
#include "sif/sif.h"

extern "C" {

enum { KAVRI_API_SIF_STORAGE_SIZE = 256 };

struct kavri_api_t {
    void* mem_context;
    kavri_alloc_func_t alloc_func;
    kavri_free_func_t free_func;
    void* log_context;
    kavri_log_func_t log_func;
    alignas(8) unsigned char sif_storage[KAVRI_API_SIF_STORAGE_SIZE];  // slotless, clock only
    sif_ctx* sif;
    pthread_key_t callback_key;
};

kavri_error_t internal_api_context_create(kavri_api_t** out, const kavri_custom_alloc_t* alloc,
                                          const kavri_custom_log_t* log);
kavri_error_t internal_api_context_destroy(kavri_api_t* api);

void* internal_api_alloc(kavri_api_t* api, size_t size);
void internal_api_free(kavri_api_t* api, void* ptr);

void internal_api_log(kavri_api_t* api, kavri_log_level_t level, const char* text);
// printf-style line straight to the log sink; longer than 254 characters it is
// formatted in a block from the allocator, or cut to 255 when that fails.
void internal_logf(kavri_api_t* api, kavri_log_level_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The logging_setup log function of the streaming client; user_data is the API
// context. Formats the entry as
//   LEVEL [source----] "message" {Key:"value",...,Tags:["t1","t2"]}
void internal_log(logging_level level, void* user_data, const char* source, const char* message,
                  logging_tag_list tags, const logging_metadata* metadata);

// Monotonic clock in microseconds.
void internal_system_clock(kavri_api_t* api, int64_t* out_us);

bool is_callback_in_progress(kavri_api_t* api);
void set_callback_in_progress(kavri_api_t* api, bool in_progress);
}
