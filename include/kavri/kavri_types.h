/* Types shared by the streaming-client API: results, allocator and log sink. */
#ifndef KAVRI_TYPES_H
#define KAVRI_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"

KAVRI_EXTERN_C_BEGIN

typedef enum kavri_error_t {
    KAVRI_ERROR_NO_ERROR = 0,
    KAVRI_ERROR_INTERNAL = 1,
    KAVRI_ERROR_NOT_SUPPORTED = 3,
    KAVRI_ERROR_NOT_AVAILABLE = 4,
    KAVRI_ERROR_CONNECTION_FAILED = 5,
    KAVRI_ERROR_TIMED_OUT = 6,
    KAVRI_ERROR_ALLOCATION_FAILED = 7,
    KAVRI_ERROR_INVALID_PARAMETER = 8,
    KAVRI_ERROR_CALIBRATION_ALREADY_STARTED = 9,
    KAVRI_ERROR_CALIBRATION_NOT_STARTED = 10,
    KAVRI_ERROR_ALREADY_SUBSCRIBED = 11,
    KAVRI_ERROR_NOT_SUBSCRIBED = 12,
    KAVRI_ERROR_OPERATION_FAILED = 13,
    KAVRI_ERROR_CONFLICTING_API_INSTANCES = 14,
    KAVRI_ERROR_CALIBRATION_BUSY = 15,
    KAVRI_ERROR_CALLBACK_IN_PROGRESS = 16,
    KAVRI_ERROR_TOO_MANY_SUBSCRIBERS = 17,
    KAVRI_ERROR_CONNECTION_FAILED_DRIVER = 18,
    KAVRI_ERROR_UNAUTHORIZED = 19,
    KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS = 20
} kavri_error_t;

typedef enum kavri_log_level_t {
    KAVRI_LOG_LEVEL_ERROR = 0,
    KAVRI_LOG_LEVEL_WARNING = 1,
    KAVRI_LOG_LEVEL_INFORMATION = 2,
    KAVRI_LOG_LEVEL_DEBUG = 3,
    KAVRI_LOG_LEVEL_TRACE = 4
} kavri_log_level_t;

typedef void* (*kavri_alloc_func_t)(void* mem_context, size_t size);
typedef void (*kavri_free_func_t)(void* mem_context, void* ptr);
typedef void (*kavri_log_func_t)(void* log_context, kavri_log_level_t level, const char* text);

typedef struct kavri_custom_alloc_t {
    void* mem_context;
    kavri_alloc_func_t alloc_func;
    kavri_free_func_t free_func;
} kavri_custom_alloc_t;

typedef struct kavri_custom_log_t {
    void* log_context;
    kavri_log_func_t log_func;
} kavri_custom_log_t;

typedef struct kavri_api_t kavri_api_t;

KAVRI_EXTERN_C_END

#endif
