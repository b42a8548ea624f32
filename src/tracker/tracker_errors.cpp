/*
 * Turns error codes into report text, passes parser log lines to the tracker's logger and supplies
 * memory to the tracker and its parser. Parser blocks go through a one-block cache in the tracker,
 * which sits on top of the choice between the custom allocator and malloc. The cache fields change
 * here without a lock, so calls for one tracker must not overlap.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tracker/tracker_internal.h"

namespace {

// Indexed directly by the error code, so the position of an entry must equal the value of its
// code.
const char* const kErrorNames[] = {
    "TRACKER_ERROR_NO_ERROR",
    "TRACKER_ERROR_INTERNAL",
    "TRACKER_ERROR_NOT_SUPPORTED",
    "TRACKER_ERROR_INVALID_PARAMETER",
    "TRACKER_ERROR_CONNECTION_FAILED",
    "TRACKER_ERROR_BUFFER_TOO_SMALL",
    "TRACKER_ERROR_ALLOCATION_FAILED",
    "TRACKER_ERROR_OPERATION_FAILED",
    "TRACKER_ERROR_FIRMWARE_NO_RESPONSE",
    "TRACKER_ERROR_BAD_STATE",
    "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS",
};

}  // namespace

const char* tracker_string_from_error(tracker_error_t error) {
    // Unsigned, so one bound check covers both ends: -1 becomes 0xffffffff, fails the test against
    // 11 entries and is printed as that number.
    const auto index = static_cast<uint32_t>(error);
    if (index < sizeof kErrorNames / sizeof kErrorNames[0]) return kErrorNames[index];
    // Per thread, so that two threads naming odd values do not share one buffer.
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "Undefined tracker error (0x%x).", static_cast<unsigned>(error));
    return text;
}

const char* tracker_source_name(const char* path) {
    const char* slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    return slash != nullptr ? slash + 1 : path;
}

void tracker_format_report(char (&text)[512], tracker_error_t error, const char* file, int line,
                           const char* function) {
    std::memset(text, 0, sizeof text);
    std::snprintf(text, sizeof text, "%s in %s(%d), %s", tracker_string_from_error(error),
                  tracker_source_name(file), line, function != nullptr ? function : "");
}

void tracker_ktp_log(void* context, ktp_parser_log_level_t level, const char* text) {
    auto* tracker = static_cast<tracker_t*>(context);
    if (tracker == nullptr || tracker->logging.log == nullptr) return;
    // Levels 1 to 4 pass through unchanged; any other, such as 0 or 5, is logged as an error.
    const logging_level mapped = level >= 1 && level <= 4 ? level : LOGGING_LEVEL_ERROR;
    tracker->logging.log(mapped, tracker->logging.user_data, "tracker", text != nullptr ? text : "",
                         create_tags(0, "ktp", static_cast<const char*>(nullptr)), nullptr);
}

void* tracker_alloc(tracker_t* tracker, size_t size) {
    if (tracker->use_custom_alloc) return tracker->custom_alloc.alloc(tracker->custom_alloc.context, size);
    return std::malloc(size);
}

void tracker_free(tracker_t* tracker, void* block) {
    if (block == nullptr) return;
    if (tracker->use_custom_alloc) {
        tracker->custom_alloc.free(tracker->custom_alloc.context, block);
    } else {
        std::free(block);
    }
}

// One cached payload block: a run of payloads no larger than the first costs one
// allocation in all.
void* tracker_ktp_alloc(void* context, size_t size) {
    auto* tracker = static_cast<tracker_t*>(context);
    if (tracker->cached_block_free != nullptr) {
        // With a 4096-byte block cached and idle, a request for 100 gets it back and the recorded
        // size stays 4096; a request for 5000 frees it and caches the new block instead.
        if (tracker->cached_block_size >= size) {
            void* block = tracker->cached_block_free;
            tracker->cached_block_free = nullptr;
            return block;
        }
        tracker_free(tracker, tracker->cached_block);
        tracker->cached_block = nullptr;
        tracker->cached_block_free = nullptr;
        tracker->cached_block_size = 0;
    }
    void* block = tracker_alloc(tracker, size);
    // While the cached block is in use cached_block stays set, so a second live block is not
    // recorded and later goes straight back to the allocator.
    if (block != nullptr && tracker->cached_block == nullptr) {
        tracker->cached_block = block;
        tracker->cached_block_size = size;
    }
    return block;
}

void tracker_ktp_free(void* context, void* block) {
    auto* tracker = static_cast<tracker_t*>(context);
    if (block == nullptr) return;
    if (block == tracker->cached_block) {
        if (tracker->cached_block_size <= TRACKER_KEPT_BLOCK_MAX) {
            // Marks the block idle; cached_block keeps naming it, so the two pointers are equal
            // exactly while it waits for reuse.
            tracker->cached_block_free = block;
            return;
        }
        tracker->cached_block = nullptr;
        tracker->cached_block_free = nullptr;
        tracker->cached_block_size = 0;
    }
    tracker_free(tracker, block);
}
