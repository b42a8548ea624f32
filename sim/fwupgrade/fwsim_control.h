/* Knobs of the stand-in firmware-upgrade library.
 *
 * The stand-in keeps its state (results, delays, metadata, the call log, open
 * contexts, writes) in itself, so that state lasts as long as the library stays
 * loaded. kavri_fwsim_control_open loads one variant and holds it until
 * kavri_fwsim_control_close, so the state outlives every load and unload the
 * code under test makes of the same file; the knobs are reached through the
 * function pointers of the control record. Plain C, header only. */
#ifndef KAVRI_SIM_FWSIM_CONTROL_H
#define KAVRI_SIM_FWSIM_CONTROL_H

#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The five library functions, as they are named in knobs and in the call log. */
enum {
    KAVRI_FWSIM_CONTEXT_CREATE = 0,
    KAVRI_FWSIM_GET_EYE_TRACKER_METADATA = 1,
    KAVRI_FWSIM_GET_PACKAGE_METADATA = 2,
    KAVRI_FWSIM_UPGRADE_FIRMWARE = 3,
    KAVRI_FWSIM_CONTEXT_DESTROY = 4,
    KAVRI_FWSIM_FUNCTION_COUNT = 5
};

/* The blocks a text can be left unterminated in. */
enum { KAVRI_FWSIM_BLOCK_NONE = 0, KAVRI_FWSIM_BLOCK_TRACKER = 1, KAVRI_FWSIM_BLOCK_PACKAGE = 2 };

#define KAVRI_FWSIM_ADDRESS_SIZE 1024

/* One call as received. Fields a function does not take stay 0. */
typedef struct kavri_fwsim_call_t {
    int function;
    void* context;        /* create: the out pointer; the others: the context argument */
    int address_given;    /* create: 0 when the address was NULL */
    char address[KAVRI_FWSIM_ADDRESS_SIZE]; /* create: the address (cut to fit) */
    int32_t reserved;     /* create */
    const void* log;      /* create: the log record */
    void* log_context;    /* create: what the log record held */
    void (*log_function)(void*, const char*);
    const void* package;  /* package metadata and write */
    size_t size;
    void* block;          /* both metadata calls */
    void* reserved_pointer; /* write */
} kavri_fwsim_call_t;

/* Runs inside each write, before the write is kept, with the context's address. */
typedef void (*kavri_fwsim_hook_t)(void* user_data, const char* address, const void* package, size_t size);

typedef struct kavri_fwsim_control_t {
    void* handle;
    /* Back to the defaults: results 0, no delays, default metadata, nothing logged or kept. */
    void (*reset)(void);
    /* Each function returns this code (any int) in place of its work; destroy closes the context anyway. */
    void (*set_result)(int function, int code);
    void (*set_delay_ms)(int function, int milliseconds);
    /* The tracker metadata for one address; others get "KAVRI-SIM", "board-A", "1.2.3". 0 or -1. */
    int (*set_tracker_metadata)(const char* address, const char* first, const char* second, const char* version);
    /* Text 0..2 of one block is written over its whole 512 bytes, padded with fill, without a NUL. */
    void (*set_unterminated_text)(int block, int text, char fill);
    void (*set_write_hook)(kavri_fwsim_hook_t hook, void* user_data);
    size_t (*call_count)(void);
    /* 0 and a copy of call index, or -1. */
    int (*get_call)(size_t index, kavri_fwsim_call_t* call);
    int (*open_contexts)(void);
    int (*write_count)(const char* address);
    /* The bytes of write index for an address, valid until reset or unload; 0 or -1. */
    int (*get_write)(const char* address, int index, const void** data, size_t* size);
} kavri_fwsim_control_t;

#ifdef __cplusplus
#define KAVRI_FWSIM_LOOKUP(c, field, name) \
    ((c)->field = reinterpret_cast<decltype((c)->field)>(dlsym((c)->handle, name)), (c)->field != NULL)
#else
#define KAVRI_FWSIM_LOOKUP(c, field, name) \
    (*(void**)&(c)->field = dlsym((c)->handle, name), (c)->field != NULL)
#endif

/* Loads the variant at library_path and holds it; 0, or -1 with nothing held. */
static inline int kavri_fwsim_control_open(kavri_fwsim_control_t* c, const char* library_path) {
    memset(c, 0, sizeof *c);
    c->handle = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
    if (c->handle == NULL) return -1;
    if (!KAVRI_FWSIM_LOOKUP(c, reset, "kavri_fwsim_reset") ||
        !KAVRI_FWSIM_LOOKUP(c, set_result, "kavri_fwsim_set_result") ||
        !KAVRI_FWSIM_LOOKUP(c, set_delay_ms, "kavri_fwsim_set_delay_ms") ||
        !KAVRI_FWSIM_LOOKUP(c, set_tracker_metadata, "kavri_fwsim_set_tracker_metadata") ||
        !KAVRI_FWSIM_LOOKUP(c, set_unterminated_text, "kavri_fwsim_set_unterminated_text") ||
        !KAVRI_FWSIM_LOOKUP(c, set_write_hook, "kavri_fwsim_set_write_hook") ||
        !KAVRI_FWSIM_LOOKUP(c, call_count, "kavri_fwsim_call_count") ||
        !KAVRI_FWSIM_LOOKUP(c, get_call, "kavri_fwsim_get_call") ||
        !KAVRI_FWSIM_LOOKUP(c, open_contexts, "kavri_fwsim_open_contexts") ||
        !KAVRI_FWSIM_LOOKUP(c, write_count, "kavri_fwsim_write_count") ||
        !KAVRI_FWSIM_LOOKUP(c, get_write, "kavri_fwsim_get_write")) {
        dlclose(c->handle);
        memset(c, 0, sizeof *c);
        return -1;
    }
    return 0;
}

/* Lets the variant go; once nobody else holds it, it unloads and forgets its state. */
static inline void kavri_fwsim_control_close(kavri_fwsim_control_t* c) {
    if (c->handle != NULL) dlclose(c->handle);
    memset(c, 0, sizeof *c);
}

#undef KAVRI_FWSIM_LOOKUP

#ifdef __cplusplus
}
#endif

#endif
