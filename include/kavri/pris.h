/* The platform-runtime IPC service: serves the devices of one platform module to
 * PRP clients, with threads of its own or embedded in a client's process and
 * pumped by it. Its log sink, allocator and statistics sink are passed by value
 * and copied; the service object itself is opaque. */
#ifndef KAVRI_PRIS_H
#define KAVRI_PRIS_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"

KAVRI_EXTERN_C_BEGIN

typedef enum pris_error_t {
    PRIS_ERROR_NO_ERROR = 0,
    PRIS_ERROR_INVALID_PARAMETER = 1,
    PRIS_ERROR_ALLOCATION_FAILED = 2,
    PRIS_ERROR_INTERNAL = 3
} pris_error_t;

typedef enum pris_log_level_t {
    PRIS_LOG_LEVEL_ERROR = 0,
    PRIS_LOG_LEVEL_WARNING = 1,
    PRIS_LOG_LEVEL_INFORMATION = 2,
    PRIS_LOG_LEVEL_DETAIL = 3
} pris_log_level_t;

/* One log file the host offers; the data stays the host's. */
typedef struct pris_log_file_t {
    char name[256];
    const void* data;
    uint64_t size;
} pris_log_file_t;

typedef struct pris_log_file_list_t {
    int32_t count;
    const pris_log_file_t* files;
} pris_log_file_list_t;

typedef void (*pris_log_files_receiver_t)(const pris_log_file_list_t* list, void* user_data);

struct pris_log_t;

/* The text is terminated and valid during the call only. */
typedef void (*pris_log_func_t)(void* user_data, pris_log_level_t level, const char* text);
/* Lists the host's log files to the receiver, inside the call. */
typedef void (*pris_log_files_func_t)(const struct pris_log_t* log, pris_log_files_receiver_t receiver,
                                      void* receiver_user_data);

/* Either function may be NULL: no log lines, or no log files to offer. */
typedef struct pris_log_t {
    pris_log_func_t log;
    pris_log_files_func_t log_files;
    void* user_data;
} pris_log_t;

typedef struct pris_custom_alloc_t {
    void* user_data;
    void* (*malloc_func)(void* user_data, size_t size);
    void (*free_func)(void* user_data, void* pointer);
} pris_custom_alloc_t;

/* Usage statistics of a threaded service. Client ids are the client's handle
 * with its two halves swapped. Every report needs open, close and client_key;
 * head poses need global_key too. */
typedef struct pris_statistics_logger_t {
    void* user_data;
    void (*open)(void* user_data, uint64_t client_id, const char* device, const char* process_name);
    void (*close)(void* user_data, uint64_t client_id);
    void (*client_key)(void* user_data, uint64_t client_id, const char* key, const char* value);
    void (*global_key)(void* user_data, const char* key, const char* value);
    int32_t headpose_interval_s;
} pris_statistics_logger_t;

typedef struct pris_t pris_t;

/* "PRIS_ERROR_..." names; any other value gets "Undefined pris error (0x%x)." in a
 * per-thread buffer that the next call on that thread overwrites. */
KAVRI_EXPORT const char* pris_string_from_error(pris_error_t error);

KAVRI_EXTERN_C_END

#endif
