// Device commands: each is a row of the command table run through the shared
// request path, plus what it does with the response.
#include <cstring>

#include "tracker/tracker_internal.h"

namespace {

// name, opcode, deadline, version gate, check the response values, report failures
constexpr tracker_command_t kGetDeviceInfo = {"tracker_get_device_info", 1420, TRACKER_TIMEOUT_DEFAULT_US, 0, true, true};
constexpr tracker_command_t kGetDeviceName = {"tracker_get_device_name", 1700, TRACKER_TIMEOUT_DEFAULT_US, 0, true, true};
constexpr tracker_command_t kGazeStart = {"tracker_gaze_start", 1220, TRACKER_TIMEOUT_DEFAULT_US, 0, false, false};
constexpr tracker_command_t kGazeStop = {"tracker_gaze_stop", 1230, TRACKER_TIMEOUT_DEFAULT_US, 0, false, false};

constexpr uint32_t kGazeStreamIndex = 1;

void copy_text(char* out, size_t size, const char* text) {
    std::strncpy(out, text != nullptr ? text : "", size);
    out[size - 1] = '\0';
}

}  // namespace

tracker_error_t tracker_get_device_info(tracker_t* tracker, tracker_device_info_t* out) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (out == nullptr) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, kGetDeviceInfo.name);
    return tracker_run_command(tracker, kGetDeviceInfo, nullptr, [out](tracker_t*, const ktp_package_t* p) {
        const ktp_value_t* v = p->values;
        copy_text(out->serial_number, sizeof out->serial_number, v[0].value.string);
        copy_text(out->model, sizeof out->model, v[1].value.string);
        copy_text(out->generation, sizeof out->generation, v[2].value.string);
        copy_text(out->firmware_version, sizeof out->firmware_version, v[3].value.string);
        return TRACKER_ERROR_NO_ERROR;
    });
}

tracker_error_t tracker_get_device_name(tracker_t* tracker, char (*name)[TRACKER_NAME_SIZE]) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (name == nullptr) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, kGetDeviceName.name);
    return tracker_run_command(tracker, kGetDeviceName, nullptr, [name](tracker_t*, const ktp_package_t* p) {
        copy_text(*name, sizeof *name, p->values[0].value.string);
        return TRACKER_ERROR_NO_ERROR;
    });
}

tracker_error_t tracker_gaze_start(tracker_t* tracker) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    // An empty column list asks for every column.
    const ktp_request_arg_t args[] = {{kGazeStreamIndex, 0, 0.0, nullptr}, {0, 0, 0.0, nullptr}};
    return tracker_run_command(tracker, kGazeStart, args, nullptr, nullptr);
}

tracker_error_t tracker_gaze_stop(tracker_t* tracker) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    const ktp_request_arg_t args[] = {{kGazeStreamIndex, 0, 0.0, nullptr}};
    return tracker_run_command(tracker, kGazeStop, args, nullptr, nullptr);
}
