/*
 * Turns log calls of the service and of the components below it into single text lines for the
 * host's callback. Service calls pass through logf and vlogf, which add the source position;
 * component calls arrive through the two adapters, which find the sink in their user data. Both
 * routes meet in format_meta_data_and_log, where the tag and thread are added.
 */
#include "pris/pris_log.h"

#include <cstdio>

#include "pris/pr_ipc_util.h"

namespace pris_log {

void format_meta_data_and_log(const pris_log_t* log, pris_log_level_t level, const char* tag,
                              const char* text) {
    if (log == nullptr || log->log == nullptr) return;
    char line[LINE_SIZE];
    // Long lines are cut to the buffer.
    if (std::snprintf(line, sizeof line, "[%s] [ThreadID=%lx] %s", tag != nullptr ? tag : "",
                      pr_ipc_util::get_current_thread_id(), text != nullptr ? text : "") < 0)
        return;
    // The line lives on this stack frame, so a callback that keeps the text must copy it.
    log->log(log->user_data, level, line);
}

void vlogf(const pris_log_t* log, pris_log_level_t level, const char* tag, const char* file,
           int line, const char* function, const char* format, va_list arguments) {
    if (log == nullptr || log->log == nullptr) return;
    char message[MESSAGE_SIZE];
    if (std::vsnprintf(message, sizeof message, format, arguments) < 0) return;
    // A message keeps at most 511 characters, which leaves room here for the position. The tag and
    // thread prefix is added later in a buffer of the same size, so a full text loses its tail
    // there.
    char text[LINE_SIZE];
    if (std::snprintf(text, sizeof text, "%s(%i): \"%s\" in function \"%s\"", file, line, message,
                      function) < 0)
        return;
    format_meta_data_and_log(log, level, tag, text);
}

void logf(const pris_log_t* log, pris_log_level_t level, const char* tag, const char* file, int line,
          const char* function, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vlogf(log, level, tag, file, line, function, format, arguments);
    va_end(arguments);
}

pris_log_level_t from_logging_level(logging_level level) {
    switch (level) {
        case LOGGING_LEVEL_WARNING: return PRIS_LOG_LEVEL_WARNING;
        case LOGGING_LEVEL_INFORMATION: return PRIS_LOG_LEVEL_INFORMATION;
        case LOGGING_LEVEL_DEBUG:
        case LOGGING_LEVEL_TRACE: return PRIS_LOG_LEVEL_DETAIL;
        // Takes the error level and also any value outside the enumeration, so an unknown level is
        // reported as an error, not dropped.
        default: return PRIS_LOG_LEVEL_ERROR;
    }
}

}  // namespace pris_log

extern "C" {

// Both adapters tag their lines "PRP"; they stay two so that either can change alone.
void common_log_to_pris_log(logging_level level, void* user_data, const char* source,
                            const char* message, logging_tag_list tags, const logging_metadata* metadata) {
    prp_log_to_pris_log(level, user_data, source, message, tags, metadata);
}

void prp_log_to_pris_log(logging_level level, void* user_data, const char*, const char* message,
                         logging_tag_list, const logging_metadata*) {
    // The component's source, tags and metadata are dropped; only level and message go on.
    pris_log::format_meta_data_and_log(static_cast<const pris_log_t*>(user_data),
                                       pris_log::from_logging_level(level), PRIS_TAG_PRP, message);
}

const char* pris_string_from_error(pris_error_t error) {
    switch (error) {
        case PRIS_ERROR_NO_ERROR: return "PRIS_ERROR_NO_ERROR";
        case PRIS_ERROR_INVALID_PARAMETER: return "PRIS_ERROR_INVALID_PARAMETER";
        case PRIS_ERROR_ALLOCATION_FAILED: return "PRIS_ERROR_ALLOCATION_FAILED";
        case PRIS_ERROR_INTERNAL: return "PRIS_ERROR_INTERNAL";
    }
    // Each thread has its own buffer, so the text holds until that thread asks for another unknown
    // error. The value 31 gives "Undefined pris error (0x1f)."
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "Undefined pris error (0x%x).", static_cast<unsigned>(error));
    return text;
}
}

logging_setup pris_common_logging(const pris_log_t* log) {
    // The setup takes a non-const pointer, but the adapter casts it back to const. Only the
    // pointer is stored, so the log must outlive the setup.
    return {common_log_to_pris_log, nullptr, "pris", const_cast<pris_log_t*>(log)};
}

logging_setup pris_prp_logging(const pris_log_t* log) {
    return {prp_log_to_pris_log, nullptr, "prp", const_cast<pris_log_t*>(log)};
}
