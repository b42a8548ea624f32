/* Stand-in for the firmware-upgrade library. Plain C with no C++ runtime, so
 * that closing its last handle really unloads it. One source gives every
 * variant: FWSIM_WITHOUT=<n> leaves library function n out, FWSIM_UNRESOLVED
 * makes the library need a symbol nobody defines. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "fwsim_control.h"
#include "research/fwupgrade_library.h"

/* Keeps the symbol findable by dlsym even when the build hides symbols by default. */
#define FWSIM_EXPORT __attribute__((visibility("default")))
/* Helpers of one library function, unused in the variant that leaves it out. */
#define FWSIM_HELPER static __attribute__((unused))

/* Library codes the stand-in answers with on its own. */
enum { FWSIM_CONNECTION_FAILED = 4, FWSIM_INVALID_PARAMETER = 5 };

/* The node's own address is the handle callers hold as void*. Handles are checked by walking the
   list, so a node must stay linked for as long as its handle is to count as open. */
typedef struct fwsim_context_t {
    struct fwsim_context_t* next;
    char* address;
    /* A copy of the caller's struct, so that struct may go away once the context exists; what its
       context pointer leads to must live on. */
    kavri_fwupgrade_log_t log;
    int has_log;
} fwsim_context_t;

/* Texts set for one tracker address, which replace the built-in defaults. The three fields lie in
   block order. */
typedef struct fwsim_metadata_t {
    struct fwsim_metadata_t* next;
    char* address;
    char texts[3][KAVRI_FWUPGRADE_TEXT_SIZE];
} fwsim_metadata_t;

typedef struct fwsim_write_t {
    void* data;
    size_t size;
} fwsim_write_t;

/* The accepted upgrades of one address, in order of arrival. They hang on the address and not on
   the context, so they can still be read after the context is destroyed. */
typedef struct fwsim_writes_t {
    struct fwsim_writes_t* next;
    char* address;
    int count;
    fwsim_write_t* writes;
} fwsim_writes_t;

/* Guards the globals below. It is not recursive, so log receivers, delays and the write hook run
   with it released; otherwise a receiver calling one of the knobs would deadlock. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* Code to answer with, by function number; 0 means behave normally. A value stays in force until
   it is set again or reset. */
static int g_results[KAVRI_FWSIM_FUNCTION_COUNT];
static int g_delays_ms[KAVRI_FWSIM_FUNCTION_COUNT];
static fwsim_context_t* g_contexts;  /* newest first */
static int g_open_contexts;
static fwsim_metadata_t* g_metadata;
static fwsim_writes_t* g_writes;
/* Grows by realloc and may therefore move, which is why kavri_fwsim_get_call copies an entry out
   and hands out no pointer into it. */
static kavri_fwsim_call_t* g_calls;
static size_t g_call_count;
static size_t g_call_capacity;
static int g_unterminated_block;
static int g_unterminated_text;
static char g_unterminated_fill;
static kavri_fwsim_hook_t g_hook;
static void* g_hook_user_data;

/* emit_log indexes this by function number, so the order must match the KAVRI_FWSIM_ function
   constants. */
static const char* const g_names[KAVRI_FWSIM_FUNCTION_COUNT] = {
    KAVRI_FWUPGRADE_CONTEXT_CREATE, KAVRI_FWUPGRADE_GET_EYE_TRACKER_METADATA, KAVRI_FWUPGRADE_GET_PACKAGE_METADATA,
    KAVRI_FWUPGRADE_UPGRADE_FIRMWARE, KAVRI_FWUPGRADE_CONTEXT_DESTROY};

/* The caller owns the copy; NULL means out of memory. */
static char* copy_text(const char* text) {
    size_t n = strlen(text) + 1;
    char* copy = malloc(n);
    if (copy != NULL) memcpy(copy, text, n);
    return copy;
}

/* Cuts the text to KAVRI_FWUPGRADE_TEXT_SIZE - 1 characters and terminates it. Bytes after the
   terminator keep what they held. */
static void copy_field(char* field, const char* text) {
    size_t n = strnlen(text, KAVRI_FWUPGRADE_TEXT_SIZE - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

/* Under the lock. A call that cannot be logged for want of memory is dropped
 * from the log only. */
static void record(const kavri_fwsim_call_t* call) {
    /* Capacity goes 0, 16, 32, 64: the 17th call makes it 32. The result goes to a separate
       pointer because a failed realloc leaves the old array valid, and the log must keep it. */
    if (g_call_count == g_call_capacity) {
        size_t capacity = g_call_capacity == 0 ? 16 : 2 * g_call_capacity;
        kavri_fwsim_call_t* grown = realloc(g_calls, capacity * sizeof *grown);
        if (grown == NULL) return;
        g_calls = grown;
        g_call_capacity = capacity;
    }
    g_calls[g_call_count++] = *call;
}

/* Under the lock. */
static fwsim_context_t* find_context(const void* context) {
    /* Compares pointers without dereferencing the argument, so a closed, foreign or NULL handle is
       simply not found. The node returned may be freed by another thread once the lock is
       released. */
    fwsim_context_t* c;
    for (c = g_contexts; c != NULL; c = c->next) {
        if (c == context) return c;
    }
    return NULL;
}

/* Outside the lock: the receiver may call back into anything. */
static void emit_log(const kavri_fwupgrade_log_t* log, int function, const char* address) {
    char line[KAVRI_FWSIM_ADDRESS_SIZE + 128];
    if (log == NULL || log->function == NULL) return;
    snprintf(line, sizeof line, "fwsim %s %s", g_names[function], address);
    log->function(log->context, line);
}

/* Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
   ns. Zero or negative means no wait. */
static void pause_ms(int milliseconds) {
    struct timespec t;
    if (milliseconds <= 0) return;
    t.tv_sec = milliseconds / 1000;
    t.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    /* nanosleep writes the time left back into t, so a sleep broken by a signal goes on for the
       remainder and does not start over. */
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* What begin copies out under the lock, so that the rest of a call needs neither the lock nor the
   context node. */
typedef struct fwsim_entry_t {
    kavri_fwupgrade_log_t log;
    int has_log;
    char address[KAVRI_FWSIM_ADDRESS_SIZE];
    int delay_ms;
    int result;
    kavri_fwsim_hook_t hook;
    void* hook_user_data;
} fwsim_entry_t;

/* What every call does first: it goes into the call log, its context is looked
 * up, its line is logged and its delay waited out. e gets the context's
 * address, the result to answer with and the write hook. Returns whether the
 * call's context is open. */
static int begin(const kavri_fwsim_call_t* call, fwsim_entry_t* e) {
    const fwsim_context_t* c = NULL;
    int function = call->function;
    /* A call whose context is not open thus keeps an empty address and no log. */
    memset(e, 0, sizeof *e);
    pthread_mutex_lock(&g_lock);
    /* Recorded before the delay and before any argument check, so failing calls are logged too,
       and another thread can see a call that is still waiting. */
    record(call);
    if (function == KAVRI_FWSIM_GET_PACKAGE_METADATA) {
        c = g_contexts; /* no context comes with it: it logs through the newest open one */
    } else if (function != KAVRI_FWSIM_CONTEXT_CREATE) {
        c = find_context(call->context);
    }
    /* Copied while locked, since another thread may destroy the context as soon as the lock is
       released. */
    if (c != NULL) {
        e->log = c->log;
        e->has_log = c->has_log;
        snprintf(e->address, sizeof e->address, "%s", c->address);
    }
    /* Delay, result and hook are fixed here; changing a knob while this call waits affects later
       calls. */
    e->delay_ms = g_delays_ms[function];
    e->result = g_results[function];
    e->hook = g_hook;
    e->hook_user_data = g_hook_user_data;
    pthread_mutex_unlock(&g_lock);
    /* No context exists yet during creation, so the log and the address come from the arguments.
       For this function begin returns 0, which the caller ignores. */
    if (function == KAVRI_FWSIM_CONTEXT_CREATE) {
        e->has_log = call->log != NULL;
        e->log.context = call->log_context;
        e->log.function = call->log_function;
        snprintf(e->address, sizeof e->address, "%s", call->address_given ? call->address : "(null)");
    }
    if (e->has_log) emit_log(&e->log, function, e->address);
    pause_ms(e->delay_ms);
    /* The node may be gone by now; the pointer is tested for NULL and not followed. */
    return c != NULL;
}

/* The metadata of a tracker address, or the defaults. Under the lock. */
FWSIM_HELPER void tracker_texts(const char* address, char block[KAVRI_FWUPGRADE_METADATA_SIZE]) {
    static const char* const defaults[3] = {"KAVRI-SIM", "board-A", "1.2.3"};
    /* Stays NULL when the loop finds no match, and the defaults then fill the block. */
    const fwsim_metadata_t* m;
    int i;
    for (m = g_metadata; m != NULL; m = m->next) {
        if (strcmp(m->address, address) == 0) break;
    }
    for (i = 0; i < 3; ++i) copy_field(block + i * KAVRI_FWUPGRADE_TEXT_SIZE, m != NULL ? m->texts[i] : defaults[i]);
}

static void apply_unterminated(int block_kind, char* block) {
    /* A text index outside 0 to 2 switches this off, as the -1 left by a reset does. */
    if (g_unterminated_block != block_kind || g_unterminated_text < 0 || g_unterminated_text > 2) return;
    {
        char* field = block + g_unterminated_text * KAVRI_FWUPGRADE_TEXT_SIZE;
        /* The text itself survives and everything from its terminator to the end of the field
           becomes the fill. With "1.2.3" the first 5 bytes stay, so with a fill other than zero a
           reader must stop at the field size. */
        size_t n = strnlen(field, KAVRI_FWUPGRADE_TEXT_SIZE);
        memset(field + n, g_unterminated_fill, KAVRI_FWUPGRADE_TEXT_SIZE - n);
    }
}

/* ------------------------------------------------------------- the library */

#if !defined(FWSIM_WITHOUT) || FWSIM_WITHOUT != 0
FWSIM_EXPORT kavri_fwupgrade_context_create_fn kavri_fwupgrade_context_create;
/* A result set through the knob wins over the argument checks. On failure nothing is stored
   through context. */
int kavri_fwupgrade_context_create(void** context, const char* address, int32_t reserved,
                                   const kavri_fwupgrade_log_t* log) {
    kavri_fwsim_call_t call;
    fwsim_entry_t e;
    fwsim_context_t* c;
    memset(&call, 0, sizeof call);
    call.function = KAVRI_FWSIM_CONTEXT_CREATE;
    /* For creation this is the address of the caller's output pointer, not a handle. */
    call.context = context;
    call.address_given = address != NULL;
    /* The logged address is cut to its array; the context below keeps the full text. */
    if (address != NULL) snprintf(call.address, sizeof call.address, "%s", address);
    call.reserved = reserved;
    call.log = log;
    if (log != NULL) {
        call.log_context = log->context;
        call.log_function = log->function;
    }
    begin(&call, &e);

    if (e.result != 0) return e.result;
    if (context == NULL) return FWSIM_INVALID_PARAMETER;
    /* A missing or empty address counts as a tracker that cannot be reached (4), unlike the other
       bad arguments (5). */
    if (address == NULL || address[0] == '\0') return FWSIM_CONNECTION_FAILED;
    c = calloc(1, sizeof *c);
    if (c == NULL) return FWSIM_INVALID_PARAMETER;
    c->address = copy_text(address);
    if (c->address == NULL) {
        free(c);
        return FWSIM_INVALID_PARAMETER;
    }
    if (log != NULL) {
        c->log = *log;
        c->has_log = 1;
    }
    /* The node is linked when complete, so other threads cannot find a half-filled one. Going to
       the head makes it the one kavri_fwupgrade_get_package_metadata logs through. */
    pthread_mutex_lock(&g_lock);
    c->next = g_contexts;
    g_contexts = c;
    ++g_open_contexts;
    pthread_mutex_unlock(&g_lock);
    *context = c;
    return 0;
}
#endif

#if !defined(FWSIM_WITHOUT) || FWSIM_WITHOUT != 1
/* Declares the function with the header's function type, so a definition that no longer agrees
   with it fails to compile. */
FWSIM_EXPORT kavri_fwupgrade_get_eye_tracker_metadata_fn kavri_fwupgrade_get_eye_tracker_metadata;
int kavri_fwupgrade_get_eye_tracker_metadata(void* context, char block[KAVRI_FWUPGRADE_METADATA_SIZE]) {
    kavri_fwsim_call_t call;
    fwsim_entry_t e;
    int open;
    memset(&call, 0, sizeof call);
    call.function = KAVRI_FWSIM_GET_EYE_TRACKER_METADATA;
    call.context = context;
    call.block = block;
    open = begin(&call, &e);

    if (e.result != 0) return e.result;
    if (!open || block == NULL) return FWSIM_INVALID_PARAMETER;
    /* begin has released the lock, so it is taken again for the metadata list and the unterminated
       setting. The address comes from the snapshot, so a context closed during the delay still
       gets its answer. */
    pthread_mutex_lock(&g_lock);
    tracker_texts(e.address, block);
    apply_unterminated(KAVRI_FWSIM_BLOCK_TRACKER, block);
    pthread_mutex_unlock(&g_lock);
    return 0;
}
#endif

/* The first three lines of a package; -1 when it has fewer. */
FWSIM_HELPER int package_texts(const char* p, size_t size, char block[KAVRI_FWUPGRADE_METADATA_SIZE]) {
    /* "A\nB\nC" gives three texts, the last needing no newline. "A\nB\n" gives -1, because the
       third line would start at position 4, which is the size. Empty lines count as texts as long
       as they start before the end. */
    size_t pos = 0;
    int i;
    for (i = 0; i < 3; ++i) {
        size_t start = pos;
        size_t n;
        char* field = block + i * KAVRI_FWUPGRADE_TEXT_SIZE;
        /* Checked before any read, so an empty package with a NULL pointer fails here without
           being touched. */
        if (pos >= size) return -1;
        while (pos < size && p[pos] != '\n') ++pos;
        n = pos - start;
        /* Cuts the copy only; pos already stands at the end of the line, so the next text starts
           in the right place. */
        if (n > KAVRI_FWUPGRADE_TEXT_SIZE - 1) n = KAVRI_FWUPGRADE_TEXT_SIZE - 1;
        memcpy(field, p + start, n);
        field[n] = '\0';
        if (pos < size) ++pos;
    }
    return 0;
}

#if !defined(FWSIM_WITHOUT) || FWSIM_WITHOUT != 2
FWSIM_EXPORT kavri_fwupgrade_get_package_metadata_fn kavri_fwupgrade_get_package_metadata;
int kavri_fwupgrade_get_package_metadata(const void* package, size_t size, char block[KAVRI_FWUPGRADE_METADATA_SIZE]) {
    kavri_fwsim_call_t call;
    fwsim_entry_t e;
    /* Parsed here first, so a package with too few lines leaves the caller's block unchanged. */
    char texts[KAVRI_FWUPGRADE_METADATA_SIZE];
    memset(&call, 0, sizeof call);
    call.function = KAVRI_FWSIM_GET_PACKAGE_METADATA;
    call.package = package;
    call.size = size;
    call.block = block;
    begin(&call, &e);

    if (e.result != 0) return e.result;
    if (block == NULL || (package == NULL && size != 0)) return FWSIM_INVALID_PARAMETER;
    memset(texts, 0, sizeof texts);
    if (package_texts(package, size, texts) != 0) return FWSIM_INVALID_PARAMETER;
    pthread_mutex_lock(&g_lock);
    {
        int i;
        for (i = 0; i < 3; ++i) {
            copy_field(block + i * KAVRI_FWUPGRADE_TEXT_SIZE, texts + i * KAVRI_FWUPGRADE_TEXT_SIZE);
        }
    }
    apply_unterminated(KAVRI_FWSIM_BLOCK_PACKAGE, block);
    pthread_mutex_unlock(&g_lock);
    return 0;
}
#endif

/* Under the lock. */
FWSIM_HELPER int keep_write(const char* address, const void* package, size_t size) {
    fwsim_writes_t* w;
    fwsim_write_t* grown;
    void* copy;
    for (w = g_writes; w != NULL; w = w->next) {
        if (strcmp(w->address, address) == 0) break;
    }
    /* The new node is linked before the data is copied. If a later allocation fails it stays with
       count 0, which reads the same as an address without writes. */
    if (w == NULL) {
        w = calloc(1, sizeof *w);
        if (w == NULL) return -1;
        w->address = copy_text(address);
        if (w->address == NULL) {
            free(w);
            return -1;
        }
        w->next = g_writes;
        g_writes = w;
    }
    /* At least one byte, so that NULL can mean nothing but lack of memory and an empty write still
       has a data pointer. */
    copy = malloc(size != 0 ? size : 1);
    if (copy == NULL) return -1;
    if (size != 0) memcpy(copy, package, size);
    /* The array may move, but the data buffers do not, so pointers from kavri_fwsim_get_write
       survive later writes. */
    grown = realloc(w->writes, (size_t)(w->count + 1) * sizeof *grown);
    if (grown == NULL) {
        free(copy);
        return -1;
    }
    w->writes = grown;
    w->writes[w->count].data = copy;
    w->writes[w->count].size = size;
    ++w->count;
    return 0;
}

#if !defined(FWSIM_WITHOUT) || FWSIM_WITHOUT != 3
FWSIM_EXPORT kavri_fwupgrade_upgrade_firmware_fn kavri_fwupgrade_upgrade_firmware;
int kavri_fwupgrade_upgrade_firmware(void* context, const void* package, size_t size, void* reserved) {
    kavri_fwsim_call_t call;
    fwsim_entry_t e;
    int open;
    int kept;
    memset(&call, 0, sizeof call);
    call.function = KAVRI_FWSIM_UPGRADE_FIRMWARE;
    call.context = context;
    call.package = package;
    call.size = size;
    call.reserved_pointer = reserved;
    open = begin(&call, &e);

    /* Without an open context or a valid package the hook is not run, yet a result set through the
       knob still takes precedence over 5. */
    if (!open || (package == NULL && size != 0)) return e.result != 0 ? e.result : FWSIM_INVALID_PARAMETER;
    /* Runs unlocked and before the set result is returned, so the hook also sees upgrades that are
       meant to fail. A result the hook sets applies from the next call on. */
    if (e.hook != NULL) e.hook(e.hook_user_data, e.address, package, size);
    /* A failed upgrade is not kept and does not show in kavri_fwsim_write_count. */
    if (e.result != 0) return e.result;
    pthread_mutex_lock(&g_lock);
    kept = keep_write(e.address, package, size);
    pthread_mutex_unlock(&g_lock);
    return kept == 0 ? 0 : FWSIM_INVALID_PARAMETER;
}
#endif

#ifdef FWSIM_UNRESOLVED
/* Loading with RTLD_NOW fails on this symbol. Under lazy binding the load can succeed, and the
   failure comes when destroy calls it. */
extern void kavri_fwsim_symbol_nobody_defines(void);
#endif

#if !defined(FWSIM_WITHOUT) || FWSIM_WITHOUT != 4
FWSIM_EXPORT kavri_fwupgrade_context_destroy_fn kavri_fwupgrade_context_destroy;
int kavri_fwupgrade_context_destroy(void* context) {
    kavri_fwsim_call_t call;
    fwsim_entry_t e;
    fwsim_context_t** link;
    fwsim_context_t* c = NULL;
#ifdef FWSIM_UNRESOLVED
    kavri_fwsim_symbol_nobody_defines();
#endif
    memset(&call, 0, sizeof call);
    call.function = KAVRI_FWSIM_CONTEXT_DESTROY;
    call.context = context;
    begin(&call, &e);
    /* Searched afresh, since another thread may have closed the context during the delay; of two
       such calls one finds it and the other gets 5. The context is released even when a set result
       makes the call report failure. */
    pthread_mutex_lock(&g_lock);
    /* link points at the pointer that leads to the node, so removing the head needs no special
       case. */
    for (link = &g_contexts; *link != NULL; link = &(*link)->next) {
        if (*link == context) {
            c = *link;
            *link = c->next;
            --g_open_contexts;
            break;
        }
    }
    pthread_mutex_unlock(&g_lock);

    if (c != NULL) {
        free(c->address);
        free(c);
    }
    if (e.result != 0) return e.result;
    return c != NULL ? 0 : FWSIM_INVALID_PARAMETER;
}
#endif

/* ------------------------------------------------------------------- knobs */

static void clear_all(void) {
    /* Expects the lock to be held, or no other call to be running. Lists end up NULL and counts
       zero, so running it again at unload after a reset is harmless. */
    size_t i;
    while (g_contexts != NULL) {
        fwsim_context_t* c = g_contexts;
        g_contexts = c->next;
        free(c->address);
        free(c);
    }
    g_open_contexts = 0;
    while (g_metadata != NULL) {
        fwsim_metadata_t* m = g_metadata;
        g_metadata = m->next;
        free(m->address);
        free(m);
    }
    while (g_writes != NULL) {
        fwsim_writes_t* w = g_writes;
        int k;
        g_writes = w->next;
        /* Ends the life of the buffers handed out by kavri_fwsim_get_write. */
        for (k = 0; k < w->count; ++k) free(w->writes[k].data);
        free(w->writes);
        free(w->address);
        free(w);
    }
    free(g_calls);
    g_calls = NULL;
    g_call_count = 0;
    g_call_capacity = 0;
    for (i = 0; i < KAVRI_FWSIM_FUNCTION_COUNT; ++i) {
        g_results[i] = 0;
        g_delays_ms[i] = 0;
    }
    g_unterminated_block = KAVRI_FWSIM_BLOCK_NONE;
    g_unterminated_text = -1;
    g_unterminated_fill = 0;
    g_hook = NULL;
    g_hook_user_data = NULL;
}

/* Open contexts are forgotten too: a reset starts a test afresh. */
FWSIM_EXPORT void kavri_fwsim_reset(void) {
    pthread_mutex_lock(&g_lock);
    clear_all();
    pthread_mutex_unlock(&g_lock);
}

/* Runs when the library is unloaded or the process exits. Without it the heap blocks would outlive
   the globals that point to them. It takes no lock, so no library call may still be running. */
__attribute__((destructor)) static void fwsim_unload(void) { clear_all(); }

/* A function number out of range is ignored, as it would index past the arrays. */
FWSIM_EXPORT void kavri_fwsim_set_result(int function, int code) {
    if (function < 0 || function >= KAVRI_FWSIM_FUNCTION_COUNT) return;
    pthread_mutex_lock(&g_lock);
    g_results[function] = code;
    pthread_mutex_unlock(&g_lock);
}

FWSIM_EXPORT void kavri_fwsim_set_delay_ms(int function, int milliseconds) {
    if (function < 0 || function >= KAVRI_FWSIM_FUNCTION_COUNT) return;
    pthread_mutex_lock(&g_lock);
    g_delays_ms[function] = milliseconds;
    pthread_mutex_unlock(&g_lock);
}

/* Replaces the texts of an address already known, otherwise adds it. Returns -1 when an argument
   is NULL or memory runs out, leaving the list as it was. */
FWSIM_EXPORT int kavri_fwsim_set_tracker_metadata(const char* address, const char* first, const char* second,
                                                  const char* version) {
    fwsim_metadata_t* m;
    if (address == NULL || first == NULL || second == NULL || version == NULL) return -1;
    pthread_mutex_lock(&g_lock);
    for (m = g_metadata; m != NULL; m = m->next) {
        if (strcmp(m->address, address) == 0) break;
    }
    if (m == NULL) {
        m = calloc(1, sizeof *m);
        if (m != NULL) m->address = copy_text(address);
        if (m == NULL || m->address == NULL) {
            /* Covers both failures: m is NULL, or its address could not be copied. free accepts
               NULL. */
            free(m);
            pthread_mutex_unlock(&g_lock);
            return -1;
        }
        m->next = g_metadata;
        g_metadata = m;
    }
    copy_field(m->texts[0], first);
    copy_field(m->texts[1], second);
    copy_field(m->texts[2], version);
    pthread_mutex_unlock(&g_lock);
    return 0;
}

/* There is one setting in all, so choosing a text in one block ends the effect on the other. */
FWSIM_EXPORT void kavri_fwsim_set_unterminated_text(int block, int text, char fill) {
    pthread_mutex_lock(&g_lock);
    g_unterminated_block = block;
    g_unterminated_text = text;
    g_unterminated_fill = fill;
    pthread_mutex_unlock(&g_lock);
}

/* Hook and user data change together under the lock, so begin cannot pair one with the other's
   predecessor. NULL removes the hook, though a call already past begin may still run the old one. */
FWSIM_EXPORT void kavri_fwsim_set_write_hook(kavri_fwsim_hook_t hook, void* user_data) {
    pthread_mutex_lock(&g_lock);
    g_hook = hook;
    g_hook_user_data = user_data;
    pthread_mutex_unlock(&g_lock);
}

FWSIM_EXPORT size_t kavri_fwsim_call_count(void) {
    size_t n;
    pthread_mutex_lock(&g_lock);
    n = g_call_count;
    pthread_mutex_unlock(&g_lock);
    return n;
}

/* Index 0 is the oldest call since the reset. Pointers in the entry are the values the caller
   passed, whose targets may be gone, so compare them and do not follow them. */
FWSIM_EXPORT int kavri_fwsim_get_call(size_t index, kavri_fwsim_call_t* call) {
    int found = -1;
    pthread_mutex_lock(&g_lock);
    if (call != NULL && index < g_call_count) {
        *call = g_calls[index];
        found = 0;
    }
    pthread_mutex_unlock(&g_lock);
    return found;
}

FWSIM_EXPORT int kavri_fwsim_open_contexts(void) {
    int n;
    pthread_mutex_lock(&g_lock);
    n = g_open_contexts;
    pthread_mutex_unlock(&g_lock);
    return n;
}

/* Under the lock. */
static const fwsim_writes_t* find_writes(const char* address) {
    /* A NULL address matches nothing. The node is for use under the lock. */
    const fwsim_writes_t* w;
    for (w = g_writes; w != NULL; w = w->next) {
        if (address != NULL && strcmp(w->address, address) == 0) return w;
    }
    return NULL;
}

FWSIM_EXPORT int kavri_fwsim_write_count(const char* address) {
    const fwsim_writes_t* w;
    int n;
    pthread_mutex_lock(&g_lock);
    w = find_writes(address);
    n = w != NULL ? w->count : 0;
    pthread_mutex_unlock(&g_lock);
    return n;
}

/* The buffer stays the library's and is valid until a reset or unload. On -1 neither output is
   written. */
FWSIM_EXPORT int kavri_fwsim_get_write(const char* address, int index, const void** data, size_t* size) {
    const fwsim_writes_t* w;
    int found = -1;
    pthread_mutex_lock(&g_lock);
    w = find_writes(address);
    if (w != NULL && index >= 0 && index < w->count && data != NULL && size != NULL) {
        *data = w->writes[index].data;
        *size = w->writes[index].size;
        found = 0;
    }
    pthread_mutex_unlock(&g_lock);
    return found;
}
