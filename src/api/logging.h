// The log entry every middleware component receives from its creator, and the
// helpers that build one entry per reported error.
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t logging_level;

enum {
    LOGGING_LEVEL_ERROR = 0,
    LOGGING_LEVEL_WARNING = 1,
    LOGGING_LEVEL_INFORMATION = 2,
    LOGGING_LEVEL_DEBUG = 3,
    LOGGING_LEVEL_TRACE = 4,
};

enum { LOGGING_MAX_TAGS = 5, LOGGING_MAX_METADATA = 32 };

typedef struct logging_tag_list {
    uint32_t count;
    const char* tags[LOGGING_MAX_TAGS];
} logging_tag_list;

typedef struct logging_metadata_entry {
    const char* key;
    const char* value;
} logging_metadata_entry;

typedef struct logging_metadata {
    uint32_t count;
    logging_metadata_entry entries[LOGGING_MAX_METADATA];
} logging_metadata;

typedef void (*logging_log_func)(logging_level level, void* user_data, const char* source,
                                 const char* message, logging_tag_list tags,
                                 const logging_metadata* metadata);

// Four machine words, passed and stored by value.
typedef struct logging_setup {
    logging_log_func log;
    void* reserved;
    const char* source;
    void* user_data;
} logging_setup;

// Tags up to the first NULL, at most five.
logging_tag_list create_tags(int unused, ...);

// Formats the message (at most 1,024 characters), adds "FileName" ("file(line)") and,
// when given, "Function", and hands the entry to the setup's log function.
void log_builder(logging_setup setup, logging_level level, logging_tag_list tags,
                 const logging_metadata* metadata, const char* file, const char* function,
                 int line, const char* format, ...) __attribute__((format(printf, 8, 9)));
}

// Reports an error "NAME (%08x)" at level 0 with one component tag.
#define LOG_ERROR_CODE(setup, file, tag, name, code)                                          \
    log_builder((setup), LOGGING_LEVEL_ERROR, create_tags(0, (tag), (const char*)nullptr),   \
                nullptr, (file), __func__, __LINE__, "%s (%08x)", (name), (unsigned)(code))
