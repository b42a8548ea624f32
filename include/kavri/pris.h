/* The platform-runtime IPC service: serves the devices of one platform module to
 * PRP clients, with threads of its own or embedded in a client's process and
 * pumped by it. Its log sink, allocator and statistics sink are passed by value
 * and copied; the service object itself is opaque. */
#ifndef KAVRI_PRIS_H
#define KAVRI_PRIS_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/platmod.h"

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

/* A threaded service over a started-to-be module: pris_start runs it on threads
 * of its own; devices listen at "kavri-prp://" followed by their id, where local
 * discovery finds them. Uses the C library's allocator. The module must report
 * interface version 58; creation starts it (platmod_start). */
KAVRI_EXPORT pris_error_t pris_create(pris_t** service, platmod_t* module,
                                      pris_statistics_logger_t* statistics, pris_log_t log);

/* A service without threads, in the caller's process: devices listen at
 * "prp-embedded://" followed by their id, and the command and subscription
 * channels carry in-process records. The module's device reports wait until the
 * first pris_embedded_manually_receive_and_process_commands creates the devices.
 * Every object comes from the allocator. */
KAVRI_EXPORT pris_error_t pris_embedded_create(pris_t** service, platmod_t* module, pris_log_t log,
                                               pris_custom_alloc_t allocator);

/* The common constructor; the prefix must be shorter than 64 characters. */
KAVRI_EXPORT pris_error_t pris_internal_create(pris_t** service, platmod_t* module, pris_log_t log,
                                               pris_custom_alloc_t allocator,
                                               pris_statistics_logger_t* statistics, bool threaded,
                                               const char* url_prefix);

/* Threaded: starts the thread that waits for clients and returns; when that
 * thread cannot be made, 3 and the service stays created and stopped (the
 * caller still destroys it). Without threads: serves on the calling thread
 * until pris_stop, from another thread, tells it to end. */
KAVRI_EXPORT pris_error_t pris_start(pris_t* service);
/* Ends what pris_start started; a later pris_start serves again. */
KAVRI_EXPORT pris_error_t pris_stop(pris_t* service);
/* Joins every thread of the service, then stops the module (platmod_stop) and
 * frees everything; the module itself is the caller's to destroy afterwards.
 * Nothing else may run on the service or the module meanwhile: no pump,
 * no platmod_process. */
KAVRI_EXPORT pris_error_t pris_destroy(pris_t* service);

/* The listening descriptor of that name, from the first device server that has
 * it, else -1 (result 0 either way). With restart, a name ending in its first
 * "_command_request" restarts the service and that device's listening first. */
KAVRI_EXPORT pris_error_t pris_get_fd(pris_t* service, const char* name, int* fd, bool restart);
KAVRI_EXPORT pris_error_t pris_release_fd(pris_t* service, int fd);

typedef void (*pris_device_url_callback_t)(const char* url, void* user_data);
/* Every device's command URL, newest device first. */
KAVRI_EXPORT pris_error_t pris_enumerate_device_urls(pris_t* service, pris_device_url_callback_t callback,
                                                     void* user_data);
/* The first listed device's command URL, terminated, when it fits the buffer. */
KAVRI_EXPORT void pris_retrieve_tracker_url(pris_t* service, char* buffer, size_t size);

/* The pumps of an embedded service, from any of the client's threads (calls
 * may overlap). Commands: applies device-list changes, answers what is queued,
 * waits at most 200 ms for socket data and answers what came. Subscriptions:
 * hands the packages the module's callbacks queued to the subscribers. Both do
 * nothing on a threaded service. */
KAVRI_EXPORT void pris_embedded_manually_receive_and_process_commands(pris_t* service);
KAVRI_EXPORT void pris_embedded_manually_process_subscriptions(pris_t* service);

KAVRI_EXTERN_C_END

#endif
