/*
 * Checks whether a firmware package fits an eye tracker and writes it to the device, through a
 * library that is loaded for each operation and unloaded at its end. Both operations look up the
 * library's functions on the calling thread, then block while a callback does the device work on
 * the tracker's task thread. The callback borrows the library, address and package from the
 * blocked caller, so the wait is part of the memory rules. An upgrade repeats the compatibility
 * check in its own context before it writes. The pauses and the status reader are process-wide
 * atomics that can be replaced at run time.
 */
#include "research/firmware_upgrade.h"

#include <dlfcn.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavri/kavri.h"
#include "research/eyetracker.h"
#include "research/platform.h"
#include "research/ryn_internal.h"
#include "research/ryn_state.h"
#include "research/status.h"

namespace {

// Reads one decimal number the way "%d" would (leading blanks, an optional
// sign), refusing what does not fit an int instead of leaving it undefined.
bool read_number(const char*& p, int& value) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    int64_t v = 0;
    // The negative limit is one larger, so "-2147483648" is read while "2147483648" is refused.
    // Testing after each digit keeps v small enough that the next v * 10 + 9 cannot overflow 64
    // bits.
    const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p++ - '0');
        if (v > limit) return false;
    }
    value = static_cast<int>(negative ? -v : v);
    return true;
}

// Three numbers joined by dots; what follows the third is ignored.
bool parse_version(const char* text, int out[3]) {
    const char* p = text;
    for (int i = 0; i < 3; ++i) {
        // A text that ends early stops here: for "1.2" the third turn finds the terminator instead
        // of a dot and returns before reading beyond it.
        if (i > 0 && *p++ != '.') return false;
        if (!read_number(p, out[i])) return false;
    }
    return true;
}

}  // namespace

// Answers 2 for equal, 1 when a is newer, 0 when a is older and 3 when either text is not a
// version. "1.10.0" against "1.9.3" gives 1, because the parts are compared as numbers. Identical
// texts give 2 even when they could not be parsed, and "1.2.3-a" equals "1.2.3-b" because the
// tails are ignored.
int compare_versions(const char* a, const char* b) {
    if (std::strcmp(a, b) == 0) return 2;
    int va[3];
    int vb[3];
    if (!parse_version(a, va) || !parse_version(b, vb)) return 3;
    for (int i = 0; i < 3; ++i) {
        if (va[i] != vb[i]) return va[i] > vb[i] ? 1 : 0;
    }
    return 2;
}

namespace {

// Older models whose firmware this library must not touch.
const char* const not_supported_serial_prefixes[] = {"QRM03", "QRM04", "QRM05", "QRM06", "QRM07",
                                                     "QRM08", "QRM02", "QRM09", "QRM10", "QRM11"};
// Must stay the length of the entries above: a longer entry would be compared by its first five
// characters only, and a shorter one would match only a serial number equal to it.
constexpr size_t serial_prefix_length = 5;

// Library codes of our own making.
constexpr int fwupgrade_package_device_mismatch = 6;

const kavri_fwupgrade_log_t fwupgrade_log = {nullptr, fwupgrade_log_callback};

constexpr firmware_upgrade_pauses real_pauses = {2000, 2000, 1000, 20, 2000};

// Each value is atomic by itself, not the table as a whole: a change made during an upgrade
// applies from the next value that the upgrade loads.
struct pause_table {
    std::atomic<uint32_t> before_ms{real_pauses.before_ms};
    std::atomic<uint32_t> after_step_ms{real_pauses.after_step_ms};
    std::atomic<uint32_t> probe_pause_ms{real_pauses.probe_pause_ms};
    std::atomic<uint32_t> probes{real_pauses.probes};
    std::atomic<uint32_t> closing_ms{real_pauses.closing_ms};
};
pause_table pauses;
std::atomic<int (*)(KavriRynEyeTracker*)> status_reader{nullptr};

// One load of the library with the functions a call needs.
struct fwupgrade_library {
    void* handle = nullptr;
    kavri_fwupgrade_context_create_fn* context_create = nullptr;
    kavri_fwupgrade_get_eye_tracker_metadata_fn* get_eye_tracker_metadata = nullptr;
    kavri_fwupgrade_get_package_metadata_fn* get_package_metadata = nullptr;
    kavri_fwupgrade_upgrade_firmware_fn* upgrade_firmware = nullptr;
    kavri_fwupgrade_context_destroy_fn* context_destroy = nullptr;

    // Copying is ruled out because each copy's destructor would release the same handle.
    fwupgrade_library() = default;
    fwupgrade_library(const fwupgrade_library&) = delete;
    fwupgrade_library& operator=(const fwupgrade_library&) = delete;
    // Unloading makes the function pointers invalid, so the object has to outlive the callback
    // that calls through them.
    ~fwupgrade_library() { kavri_lib_free(handle); }
};

template <typename F>
F* function_of(void* handle, const char* name) {
    return reinterpret_cast<F*>(kavri_lib_function(handle, name));
}

// The common beginning of both operations: model check, load, address, look-ups.
int open_library(KavriRynEyeTracker* eyetracker, const char* directory, bool for_upgrade,
                 fwupgrade_library& library, char** address) {
    // Comes first so that a refused model costs neither a library load nor an allocation.
    int status = is_tracker_supported(eyetracker);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    char* path = nullptr;
    status = firmware_upgrade_library_path(directory, &path);
    if (status != KAVRI_RYN_STATUS_OK) {
        if (status == KAVRI_RYN_STATUS_INVALID_OPERATION)
            log_message(KAVRI_LOG_LEVEL_ERROR, "Firmware upgrade library path too long");
        return status;
    }
    library.handle = kavri_lib_load(path);
    if (library.handle == nullptr) {
        // Read straight after the failed load, because a later loader call could replace or clear
        // the text.
        const char* reason = dlerror();
        log_message(KAVRI_LOG_LEVEL_ERROR, "Could not load %s: %s", path, reason != nullptr ? reason : "unknown");
        std::free(path);
        return KAVRI_RYN_STATUS_INVALID_OPERATION;
    }
    std::free(path);
    *address = eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_ADDRESS);
    if (*address == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    void* h = library.handle;
    library.context_create = function_of<kavri_fwupgrade_context_create_fn>(h, KAVRI_FWUPGRADE_CONTEXT_CREATE);
    library.get_eye_tracker_metadata =
        function_of<kavri_fwupgrade_get_eye_tracker_metadata_fn>(h, KAVRI_FWUPGRADE_GET_EYE_TRACKER_METADATA);
    library.get_package_metadata =
        function_of<kavri_fwupgrade_get_package_metadata_fn>(h, KAVRI_FWUPGRADE_GET_PACKAGE_METADATA);
    library.upgrade_firmware = function_of<kavri_fwupgrade_upgrade_firmware_fn>(h, KAVRI_FWUPGRADE_UPGRADE_FIRMWARE);
    library.context_destroy = function_of<kavri_fwupgrade_context_destroy_fn>(h, KAVRI_FWUPGRADE_CONTEXT_DESTROY);
    // The write function is required only for an upgrade; a library without it can still serve a
    // compatibility check.
    if (library.context_create == nullptr || library.get_eye_tracker_metadata == nullptr ||
        library.get_package_metadata == nullptr || library.context_destroy == nullptr ||
        (for_upgrade && library.upgrade_firmware == nullptr)) {
        // The address is already allocated at this point. Both callers free it whatever status
        // comes back, so nothing is released here.
        log_message(KAVRI_LOG_LEVEL_ERROR, "Firmware upgrade library lacks a function");
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    return KAVRI_RYN_STATUS_OK;
}

// What a callback needs, all borrowed: the pointers lead to the blocked caller's locals and
// arguments. The compatibility pointer is NULL for an upgrade, whose callback fills a record of
// its own.
struct fwupgrade_call {
    const fwupgrade_library* library;
    const char* address;
    const void* package;
    size_t size;
    KavriRynFirmwareCompatibility* compatibility;
};

// A library code; the record is written only when the comparison ran to its end.
int check_package_compatibility(const fwupgrade_library& library, void* context, const void* package, size_t size,
                                KavriRynFirmwareCompatibility* compatibility) {
    // Both blocks are cleared before the library fills them, so a field it leaves unwritten reads
    // as an empty text and not as stack contents.
    char tracker_block[KAVRI_FWUPGRADE_METADATA_SIZE];
    char package_block[KAVRI_FWUPGRADE_METADATA_SIZE];
    std::memset(tracker_block, 0, sizeof tracker_block);
    int code = library.get_eye_tracker_metadata(context, tracker_block);
    if (code != 0) return code;
    std::memset(package_block, 0, sizeof package_block);
    code = library.get_package_metadata(package, size, package_block);
    if (code != 0) return code;
    firmware_upgrade_compare_metadata(tracker_block, package_block, compatibility);
    return 0;
}

// Works in library codes up to the last line, which turns the code into a status. The context is
// destroyed only when its creation succeeded.
int check_callback(void* user_data) {
    auto* call = static_cast<fwupgrade_call*>(user_data);
    const fwupgrade_library& library = *call->library;
    void* context = nullptr;
    int code = library.context_create(&context, call->address, 0, &fwupgrade_log);
    if (code == 0) {
        code = check_package_compatibility(library, context, call->package, call->size, call->compatibility);
        library.context_destroy(context);
    }
    return convert_fwupgrade_error_code(code);
}

int upgrade_callback(void* user_data) {
    auto* call = static_cast<fwupgrade_call*>(user_data);
    const fwupgrade_library& library = *call->library;
    void* context = nullptr;
    int code = library.context_create(&context, call->address, 0, &fwupgrade_log);
    if (code != 0) return convert_fwupgrade_error_code(code);
    KavriRynFirmwareCompatibility compatibility;
    std::memset(&compatibility, 0, sizeof compatibility);
    code = check_package_compatibility(library, context, call->package, call->size, &compatibility);
    if (code != 0) {
        library.context_destroy(context);
        return convert_fwupgrade_error_code(code);
    }
    // Only the compatible flag decides. The version comparison is not consulted, so a package with
    // the same or an older version is written too.
    if (compatibility.compatible != 0) {
        // No progress receiver: the reserved fourth argument stays NULL.
        code = library.upgrade_firmware(context, call->package, call->size, nullptr);
    } else {
        log_message(KAVRI_LOG_LEVEL_ERROR, "Firmware package is not for eye tracker %s", call->address);
        code = fwupgrade_package_device_mismatch;
    }
    // Reached after a successful write, a failed one and a mismatch alike; the context stays open
    // during this pause.
    sleep_ms(pauses.after_step_ms.load());
    library.context_destroy(context);
    return convert_fwupgrade_error_code(code);
}

// The device restarts after a write: wait until it can be reached again.
void probe_until_reachable(const char* address) {
    // Every turn sleeps before it tries, so the first attempt is delayed as well. With the default
    // 20 probes and 1000 ms pauses it gives up after 20 s plus the time of the attempts. Giving up
    // only logs a warning; the upgrade still counts as done.
    const uint32_t probes = pauses.probes.load();
    for (uint32_t i = 0; i < probes; ++i) {
        sleep_ms(pauses.probe_pause_ms.load());
        kavri_device_t* device = nullptr;
        const kavri_error_t error =
            kavri_device_create(vl_api_context.load(), address, KAVRI_FIELD_OF_USE_ANALYTICAL, &device);
        if (error == KAVRI_ERROR_NO_ERROR) {
            // The connection was made only to see whether the device answers; the tracker's own
            // device slot is not involved.
            kavri_device_destroy(device);
            return;
        }
    }
    log_message(KAVRI_LOG_LEVEL_WARNING, "Eye tracker %s not reachable after the firmware upgrade", address);
}

// Sleeps on the tracker's task thread, so the tracker's connection check cannot run until this
// returns. With the default pauses a successful upgrade takes at least 2000 + 2000 + 1000 + 2000 =
// 7000 ms besides the work itself. A failed one skips the probing and the closing pause.
int upgrade_callback_with_context(KavriRynEyeTracker*, kavri_device_t**, void* user_data) {
    auto* call = static_cast<fwupgrade_call*>(user_data);
    sleep_ms(pauses.before_ms.load());
    const int status = upgrade_callback(call);
    if (status == KAVRI_RYN_STATUS_OK) {
        probe_until_reachable(call->address);
        sleep_ms(pauses.closing_ms.load());
    }
    return status;
}

int read_status(KavriRynEyeTracker* eyetracker) {
    // Loaded once into a local, so that a reader removed between the test and the call cannot lead
    // to a call through NULL.
    int (*reader)(KavriRynEyeTracker*) = status_reader.load();
    return reader != nullptr ? reader(eyetracker) : eyetracker_get_status(eyetracker);
}

// Ends the text of each field at its last byte and copies at most 511 characters.
void copy_text(char* destination, const char* field) {
    // Stopping one byte short leaves room for the terminator when the field fills its whole width
    // without one.
    const size_t n = strnlen(field, KAVRI_FWUPGRADE_TEXT_SIZE - 1);
    std::memcpy(destination, field, n);
    destination[n] = '\0';
}

}  // namespace

extern "C" {

// Only a connected tracker has its serial number tested; in any other status the answer is
// KAVRI_RYN_STATUS_OK.
int is_tracker_supported(KavriRynEyeTracker* eyetracker) {
    if (eyetracker_get_status(eyetracker) != KAVRI_RYN_STATUS_OK) return KAVRI_RYN_STATUS_OK;
    char serial[EYETRACKER_PROPERTY_SIZE];
    eyetracker_get_property(eyetracker, EYETRACKER_PROPERTY_SERIAL_NUMBER, serial);
    for (const char* prefix : not_supported_serial_prefixes) {
        if (std::strncmp(serial, prefix, serial_prefix_length) == 0) {
            log_message(KAVRI_LOG_LEVEL_ERROR, "Firmware upgrade not supported for eye tracker %s", serial);
            return KAVRI_RYN_STATUS_FWUPGRADE_NOT_SUPPORTED;
        }
    }
    return KAVRI_RYN_STATUS_OK;
}

// Joins the directory and the library name as they stand, adding no separator: "/opt/x/" gives
// "/opt/x/" followed by the name. A NULL or empty directory gives the name alone, which leaves the
// search to the loader. The caller frees the path, which is NULL on failure.
int firmware_upgrade_library_path(const char* directory, char** path) {
    *path = nullptr;
    const char* name = KAVRI_FWUPGRADE_LIBRARY_NAME;
    const bool bare = directory == nullptr || directory[0] == '\0';
    const size_t directory_length = bare ? 0 : std::strlen(directory);
    const size_t name_length = std::strlen(name);
    // A joined text without '/' would be looked up on the search path, not here.
    const bool relative = !bare && std::strchr(directory, '/') == nullptr;
    const size_t prefix_length = relative ? 2 : 0;
    // The first test keeps the sum in the second from wrapping around. The terminator is counted,
    // so the whole buffer is at most PATH_MAX bytes.
    if (directory_length > PATH_MAX || prefix_length + directory_length + name_length + 1 > PATH_MAX)
        return KAVRI_RYN_STATUS_INVALID_OPERATION;
    const size_t size = prefix_length + directory_length + name_length + 1;
    char* joined = static_cast<char*>(std::malloc(size));
    if (joined == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    std::snprintf(joined, size, "%s%s%s", relative ? "./" : "", bare ? "" : directory, name);
    *path = joined;
    return KAVRI_RYN_STATUS_OK;
}

// Each block is three texts of fixed width, back to back. The first two must be equal in both
// blocks for the package to be compatible; the third is the version. The comparison is seen from
// the tracker: 1.2.0 on the tracker and 1.3.0 in the package give 0.
void firmware_upgrade_compare_metadata(const char tracker_block[KAVRI_FWUPGRADE_METADATA_SIZE],
                                       const char package_block[KAVRI_FWUPGRADE_METADATA_SIZE],
                                       KavriRynFirmwareCompatibility* compatibility) {
    char tracker[3][KAVRI_FWUPGRADE_TEXT_SIZE];
    char package[3][KAVRI_FWUPGRADE_TEXT_SIZE];
    for (int i = 0; i < 3; ++i) {
        copy_text(tracker[i], tracker_block + i * KAVRI_FWUPGRADE_TEXT_SIZE);
        copy_text(package[i], package_block + i * KAVRI_FWUPGRADE_TEXT_SIZE);
    }
    // Filled in before the decision, so the caller can show both versions for an incompatible
    // package too.
    std::memcpy(compatibility->current_firmware_version, tracker[2], KAVRI_FWUPGRADE_TEXT_SIZE);
    std::memcpy(compatibility->package_firmware_version, package[2], KAVRI_FWUPGRADE_TEXT_SIZE);
    if (std::strcmp(tracker[0], package[0]) == 0 && std::strcmp(tracker[1], package[1]) == 0) {
        compatibility->compatible = 1;
        compatibility->version_comparison = compare_versions(tracker[2], package[2]);
    } else {
        compatibility->compatible = 0;
        compatibility->version_comparison = 3;
    }
}

int firmware_upgrade_check_package_compatibility(KavriRynEyeTracker* eyetracker, const void* package, size_t size,
                                                 KavriRynFirmwareCompatibility* compatibility,
                                                 const char* directory) {
    fwupgrade_library library;
    char* address = nullptr;
    int status = open_library(eyetracker, directory, false, library, &address);
    if (status == KAVRI_RYN_STATUS_OK) {
        KavriRynFirmwareCompatibility result;
        std::memset(&result, 0, sizeof result);
        fwupgrade_call call{&library, address, package, size, &result};
        // The wait flag must stay 1, since the call record, result, address and library all end
        // with this function. The caller's record is written only on success and otherwise keeps
        // its contents.
        status = eyetracker_call_no_context(eyetracker, check_callback, &call, 1);
        if (status == KAVRI_RYN_STATUS_OK) *compatibility = result;
    }
    std::free(address);
    return status;
}

int firmware_upgrade_do_upgrade(KavriRynEyeTracker* eyetracker, const void* package, size_t size,
                                const char* directory) {
    fwupgrade_library library;
    char* address = nullptr;
    int status = open_library(eyetracker, directory, true, library, &address);
    if (status == KAVRI_RYN_STATUS_OK) {
        fwupgrade_call call{&library, address, package, size, nullptr};
        // The other branch connects the tracker first, and a connection that fails ends the
        // upgrade with its status before anything is written.
        if (read_status(eyetracker) == KAVRI_RYN_STATUS_UNINITIALIZED) {
            // Still connecting: nothing to wait for before or after.
            status = eyetracker_call_no_context(eyetracker, upgrade_callback, &call, 1);
        } else {
            status = eyetracker_call(eyetracker, upgrade_callback_with_context, &call, 1);
        }
    }
    // Runs after the callback has finished with the address; when opening failed early the pointer
    // is still NULL, which free accepts.
    std::free(address);
    return status;
}

// NULL brings back the default pauses. The values are copied, so the table need not outlive the
// call.
void firmware_upgrade_set_pauses(const firmware_upgrade_pauses* table) {
    const firmware_upgrade_pauses& t = table != nullptr ? *table : real_pauses;
    pauses.before_ms.store(t.before_ms);
    pauses.after_step_ms.store(t.after_step_ms);
    pauses.probe_pause_ms.store(t.probe_pause_ms);
    pauses.probes.store(t.probes);
    pauses.closing_ms.store(t.closing_ms);
}

// NULL returns to eyetracker_get_status. The reader only steers the choice of path in an upgrade;
// the model check keeps asking the tracker itself.
void firmware_upgrade_set_status_reader(int (*reader)(KavriRynEyeTracker* eyetracker)) { status_reader.store(reader); }
}
