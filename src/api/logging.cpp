/*
 * Builds one log entry on the stack and passes it straight to the setup's log function. A caller
 * first collects its tags with create_tags, then log_builder formats the text and adds the source
 * location as metadata.
 */
#include "api/logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

logging_tag_list create_tags(int unused, ...) {
    logging_tag_list list;
    std::memset(&list, 0, sizeof list);
    va_list args;
    va_start(args, unused);
    // The bound is tested before va_arg, so five tags need no closing null, while a shorter list
    // must end in one.
    while (list.count < LOGGING_MAX_TAGS) {
        const char* tag = va_arg(args, const char*);
        if (tag == nullptr) break;
        list.tags[list.count++] = tag;
    }
    va_end(args);
    return list;
}

void log_builder(logging_setup setup, logging_level level, logging_tag_list tags,
                 const logging_metadata*, const char* file, const char* function, int line,
                 const char* format, ...) {
    if (setup.log == nullptr) return;

    char message[1025];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0) message[0] = '\0';

    char location[1024];
    std::snprintf(location, sizeof location, "%s(%i)", file ? file : "", line);

    // These entries point into this frame's buffers, so the log function must copy whatever it
    // keeps.
    logging_metadata metadata;
    metadata.count = 0;
    metadata.entries[metadata.count++] = {"FileName", location};
    if (function != nullptr) metadata.entries[metadata.count++] = {"Function", function};

    setup.log(level, setup.user_data, setup.source, message, tags, &metadata);
}
