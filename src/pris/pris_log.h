// The service's log lines: every line reaches the host's sink as
// "[tag] [ThreadID=...] file(line): "message" in function "name"", and what the
// components below log through their logging_setup arrives tagged "PRP".
#pragma once

#include <cstdarg>

#include "api/logging.h"
#include "kavri/pris.h"

namespace pris_log {

enum { MESSAGE_SIZE = 512, LINE_SIZE = 1024 };

// Formats the message, then the source line around it, then hands it on through
// format_meta_data_and_log. Nothing is formatted without a log callback.
void logf(const pris_log_t* log, pris_log_level_t level, const char* tag, const char* file, int line,
          const char* function, const char* format, ...) __attribute__((format(printf, 7, 8)));
void vlogf(const pris_log_t* log, pris_log_level_t level, const char* tag, const char* file,
           int line, const char* function, const char* format, va_list arguments);

// "[tag] [ThreadID=%lx] text" to the sink's log callback.
void format_meta_data_and_log(const pris_log_t* log, pris_log_level_t level, const char* tag,
                              const char* text);

// logging_setup levels 1 to 3 keep their number, 4 becomes 3, anything else 0.
pris_log_level_t from_logging_level(logging_level level);

}  // namespace pris_log

extern "C" {
// logging_setup log functions whose user data is the pris_log_t to log to (a
// pris_t serves too: its log sink is its first field).
void common_log_to_pris_log(logging_level level, void* user_data, const char* source,
                            const char* message, logging_tag_list tags, const logging_metadata* metadata);
void prp_log_to_pris_log(logging_level level, void* user_data, const char* source, const char* message,
                         logging_tag_list tags, const logging_metadata* metadata);
}

// The setups handed to components: {adapter, 0, name, sink}.
logging_setup pris_common_logging(const pris_log_t* log);
logging_setup pris_prp_logging(const pris_log_t* log);

// Each source file defines `source_file` (its name without extension).
#define PRIS_LOG(log, level, tag, ...) \
    pris_log::logf((log), (level), (tag), source_file, __LINE__, __func__, __VA_ARGS__)
#define PRIS_ERROR(log, tag, ...) PRIS_LOG(log, PRIS_LOG_LEVEL_ERROR, tag, __VA_ARGS__)
#define PRIS_WARNING(log, tag, ...) PRIS_LOG(log, PRIS_LOG_LEVEL_WARNING, tag, __VA_ARGS__)
#define PRIS_INFO(log, tag, ...) PRIS_LOG(log, PRIS_LOG_LEVEL_INFORMATION, tag, __VA_ARGS__)
#define PRIS_DETAIL(log, tag, ...) PRIS_LOG(log, PRIS_LOG_LEVEL_DETAIL, tag, __VA_ARGS__)

// Tags of service-wide and change-queue lines.
#define PRIS_TAG_GENERAL "GENERAL"
#define PRIS_TAG_MODULE "MODULE"
#define PRIS_TAG_PLATMOD "PLATMOD"
#define PRIS_TAG_PRP "PRP"
