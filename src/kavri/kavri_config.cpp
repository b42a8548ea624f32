// The exported configuration and calibration calls.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

// Converts between the public configuration types and the PRP unions, and leaves most checks,
// locking and logging of device calls to the checked operations. A getter passes its output
// pointer as user data with a receiver that fills it; a setter fills a zeroed union and sends it.
// Calibration calls work the same way with command requests, and the per-eye ones also translate
// the answered eye. Two calls need no device at all: one computes display corners from a mounting
// geometry, the other splits a calibration blob into points.
constexpr const char* source_file = "kavri_config";

// Clears the whole union and not just one member, so bytes the setter does not fill go out as zero
// and not as stack contents.
prp_property_union_t zero_value() {
    prp_property_union_t value;
    std::memset(&value, 0, sizeof value);
    return value;
}

// PRP numbers the eyes 1 (left), 2 (right) and 0 (both).
constexpr uint32_t prp_eye_from_enabled_eye[] = {1, 2, 0};

// Must pass before the table above is indexed, which has three entries. The enum comes from a C
// caller, so it can hold any integer.
bool valid_eye(int32_t eye) { return eye >= 0 && eye <= 2; }

// -1 for a value with no counterpart.
int32_t enabled_eye_from_prp_eye(uint32_t eye) {
    // The inverse of the table: 1 gives left, 2 right, 0 both. Anything else gives -1, and each
    // caller decides what that means.
    switch (eye) {
        case 1:
            return KAVRI_ENABLED_EYE_LEFT;
        case 2:
            return KAVRI_ENABLED_EYE_RIGHT;
        case 0:
            return KAVRI_ENABLED_EYE_BOTH;
        default:
            return -1;
    }
}

// Copies by field, so the two point types need not share a layout.
kavri_point3d_t point3(const prp_point3_t& p) { return {p.x, p.y, p.z}; }
prp_point3_t prp_point3(const kavri_point3d_t& p) { return {p.x, p.y, p.z}; }

// ---------------------------------------------------------------- receivers

void read_enabled_eye(const prp_property_union_t* value, void* out) {
    // An unknown number is reported as both eyes, since a receiver has no way to return an error.
    // The per-eye calibration answers treat the same case as INTERNAL.
    const int32_t eye = enabled_eye_from_prp_eye(value->enabled_eye.eye);
    *static_cast<kavri_enabled_eye_t*>(out) = eye < 0 ? KAVRI_ENABLED_EYE_BOTH : kavri_enabled_eye_t(eye);
}

void read_display_area(const prp_property_union_t* value, void* out) {
    const prp_property_display_area_t& in = value->display_area;
    *static_cast<kavri_display_area_t*>(out) = {point3(in.top_left), point3(in.top_right), point3(in.bottom_left)};
}

// The caller's buffer must hold KAVRI_DEVICE_NAME_SIZE characters. The public call takes no size,
// so nothing here can detect a shorter one.
void read_device_name(const prp_property_union_t* value, void* name) {
    terminated_string_copy(static_cast<char*>(name), value->device_name.name, KAVRI_DEVICE_NAME_SIZE);
}

void read_output_frequency(const prp_property_union_t* value, void* out) {
    *static_cast<float*>(out) = value->advanced_gaze_output_frequency.frequency;
}

// As with the device name, the buffer must hold KAVRI_DISPLAY_ID_SIZE characters.
void read_display_id(const prp_property_union_t* value, void* out) {
    terminated_string_copy(static_cast<char*>(out), value->display_id.id, KAVRI_DISPLAY_ID_SIZE);
}

void read_stimulus_points(const prp_property_union_t* value, void* out) {
    const prp_property_calibration_stimulus_points_t& in = value->calibration_stimulus_points;
    auto* points = static_cast<kavri_calibration_stimulus_points_t*>(out);
    // The count comes from the device; the record has room for 32.
    const int32_t count = std::clamp<int32_t>(in.count, 0, KAVRI_CALIBRATION_STIMULUS_POINTS_MAX);
    // The clamped count is stored, so the caller can loop up to it. A device count of 40 becomes
    // 32, and -1 becomes 0.
    points->count = count;
    // Entries from count onwards are left as the caller had them.
    for (int32_t i = 0; i < count; ++i) {
        const prp_calibration_stimulus_point_t& p = in.points[i];
        points->points[i] = {p.value1, p.value2, p.value3, p.value4, p.value5, p.value6, p.value7, p.value8, p.value9};
    }
}

// Lets the setters pass their local union by reference. The value has to live until the request
// returns, which it does in the setters' frames.
kavri_error_t set_property(kavri_device_t* device, prp_property_enum_t property, const prp_property_union_t& value) {
    return kavri_property_set(device, property, &value);
}

// The eye value of a per-eye calibration answer, -1 until one arrived.
void read_collected_eye(const prp_command_response_union_t* response, void* out) {
    *static_cast<int64_t*>(out) = response->calibration_collect_data_per_eye_2d.eye;
}

// The answer is an int64_t so that an unsigned 32-bit eye value fits without turning negative.
// That keeps -1 free to mean that no answer arrived.
void read_calibrated_eye(const prp_command_response_union_t* response, void* out) {
    *static_cast<int64_t*>(out) = response->calibration_compute_and_apply_per_eye.eye;
}

// A per-eye command's answer into the caller's eye, or INTERNAL for a value
// without a counterpart (the output stays unwritten).
kavri_error_t store_answer_eye(kavri_error_t result, int64_t answer, kavri_enabled_eye_t* out) {
    // The command's own failure goes first; the answer is not looked at then, and the output stays
    // as it was.
    if (result != KAVRI_ERROR_NO_ERROR) return result;
    // An answer of 2 gives right. An answer of 7, or the untouched -1, gives -1 and so INTERNAL on
    // the next line.
    const int32_t eye = answer < 0 ? -1 : enabled_eye_from_prp_eye(uint32_t(answer));
    if (eye < 0) return KAVRI_ERROR_INTERNAL;
    *out = kavri_enabled_eye_t(eye);
    return KAVRI_ERROR_NO_ERROR;
}

// The same idea as zero_value, for command requests: fields that a call does not set reach the
// device as zero.
prp_command_request_union_t zero_request() {
    prp_command_request_union_t request;
    std::memset(&request, 0, sizeof request);
    return request;
}

// For commands whose answer carries nothing the caller needs; success or failure is the whole
// result.
kavri_error_t command(kavri_device_t* device, prp_command_enum_t id, const prp_command_request_union_t* request) {
    return kavri_command(device, id, request, nullptr, nullptr);
}

// Carries the user's callback through the single context pointer of a PRP receiver. It lives on
// the stack of kavri_calibration_retrieve, which is enough because the receiver runs inside the
// request.
struct retrieve_context {
    kavri_calibration_data_callback_t callback;
    void* user_data;
};

// Hands the blob on by pointer without a copy, so the user's callback should take what it needs
// before it returns.
void deliver_calibration(const prp_command_response_union_t* response, void* context) {
    const auto* c = static_cast<const retrieve_context*>(context);
    const prp_blob_t& blob = response->calibration_retrieve.data;
    c->callback(blob.data, size_t(blob.size), c->user_data);
}

// The same arrangement as retrieve_context, for the enumeration of output frequencies.
struct frequency_context {
    kavri_output_frequency_callback_t callback;
    void* user_data;
};

// Passes on the first frequency of the value it is given. The user's callback runs on the calling
// thread while the device mutex is held.
void deliver_frequency(const prp_enumerable_property_union_t* value, void* context) {
    const auto* c = static_cast<const frequency_context*>(context);
    c->callback(value->advanced_gaze_output_frequency.frequencies[0], c->user_data);
}

// ------------------------------------------------------------ blob parser

// A calibration blob: int32 L, L opaque bytes, int32 N, N point records.
constexpr size_t blob_point_size = 40;

// Uses memcpy because the opaque bytes can put a number at any address: with L = 3, the point
// count starts at offset 7. The bytes are read in the machine's own order.
int32_t read_int32(const uint8_t* at) {
    int32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

float read_float(const uint8_t* at) {
    float value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Statuses other than 0 and 1, negative ones included, become invalid, so an unexpected number
// cannot pass for a usable eye.
int32_t eye_validity(int32_t status) {
    switch (status) {
        case 0:
            return KAVRI_CALIBRATION_EYE_VALIDITY_VALID_BUT_NOT_USED;
        case 1:
            return KAVRI_CALIBRATION_EYE_VALIDITY_VALID_AND_USED;
        default:
            return KAVRI_CALIBRATION_EYE_VALIDITY_INVALID_AND_NOT_USED;
    }
}

// Reads one record of blob_point_size bytes. It checks no bounds, so the caller must have made
// sure that 40 bytes are there.
kavri_calibration_point_t parse_point(const uint8_t* at) {
    kavri_calibration_point_t point;
    std::memset(&point, 0, sizeof point);
    // The record holds the point at 0, the left position at 8 and status at 16, then the right
    // position at 24 and status at 32. The bytes at 20 to 23 and 36 to 39 are not read.
    point.point = {read_float(at), read_float(at + 4)};
    point.left_position = {read_float(at + 8), read_float(at + 12)};
    point.left_status = eye_validity(read_int32(at + 16));
    point.right_position = {read_float(at + 24), read_float(at + 28)};
    point.right_status = eye_validity(read_int32(at + 32));
    return point;
}

}  // namespace

extern "C" {

// -------------------------------------------------------------- properties

KAVRI_EXPORT kavri_error_t kavri_get_enabled_eye(kavri_device_t* device, kavri_enabled_eye_t* eye) {
    // A null eye needs no test here, because kavri_property_get refuses null user data. The other
    // getters that go through it rely on the same test.
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_ENABLED_EYE, read_enabled_eye, eye));
}

KAVRI_EXPORT kavri_error_t kavri_set_enabled_eye(kavri_device_t* device, kavri_enabled_eye_t eye) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // PRP has no counterpart for any other value.
    if (!valid_eye(eye)) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_property_union_t value = zero_value();
    // The eye was checked above, so the index is within the table. Both eyes, index 2, is sent as
    // 0.
    value.enabled_eye.eye = prp_eye_from_enabled_eye[eye];
    return KAVRI_RESULT(device, set_property(device, PRP_PROPERTY_ENUM_ENABLED_EYE, value));
}

KAVRI_EXPORT kavri_error_t kavri_get_display_area(kavri_device_t* device, kavri_display_area_t* display_area) {
    return KAVRI_RESULT(device,
                        kavri_property_get(device, PRP_PROPERTY_ENUM_DISPLAY_AREA, read_display_area, display_area));
}

KAVRI_EXPORT kavri_error_t kavri_set_display_area(kavri_device_t* device, const kavri_display_area_t* display_area) {
    // Tested here because the corners are read before kavri_property_set is reached. The null
    // device, guard and support checks are left to that call.
    if (display_area == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_property_union_t value = zero_value();
    value.display_area = {prp_point3(display_area->top_left), prp_point3(display_area->top_right),
                          prp_point3(display_area->bottom_left)};
    return KAVRI_RESULT(device, set_property(device, PRP_PROPERTY_ENUM_DISPLAY_AREA, value));
}

KAVRI_EXPORT kavri_error_t kavri_get_device_name(kavri_device_t* device, char* name) {
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_DEVICE_NAME, read_device_name, name));
}

KAVRI_EXPORT kavri_error_t kavri_set_device_name(kavri_device_t* device, const char* name) {
    if (name == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_property_union_t value = zero_value();
    // The copy is bounded by the size of the PRP field and not by the public name size.
    terminated_string_copy(value.device_name.name, name, sizeof value.device_name.name);
    return KAVRI_RESULT(device, set_property(device, PRP_PROPERTY_ENUM_DEVICE_NAME, value));
}

KAVRI_EXPORT kavri_error_t kavri_get_output_frequency(kavri_device_t* device, float* frequency_hz) {
    // The frequency arrives as one float, which the receiver copies straight to the caller.
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                                   read_output_frequency, frequency_hz));
}

KAVRI_EXPORT kavri_error_t kavri_set_output_frequency(kavri_device_t* device, float frequency_hz) {
    // Zero is let through to the device; a frequency the device cannot run at is for the device to
    // refuse.
    if (frequency_hz < 0) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_property_union_t value = zero_value();
    value.advanced_gaze_output_frequency.frequency = frequency_hz;
    return KAVRI_RESULT(device, set_property(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, value));
}

KAVRI_EXPORT kavri_error_t kavri_enumerate_output_frequencies(kavri_device_t* device,
                                                              kavri_output_frequency_callback_t callback,
                                                              void* user_data) {
    // Makes the checks itself, in the order kavri_property_get uses, since it calls the PRP client
    // directly.
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    // The enumerable list is separate from the readable and writable ones, so a device may report
    // its frequency without listing the choices.
    if (!property_enumerate_supported(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY))
        return KAVRI_RESULT(device, KAVRI_ERROR_NOT_SUPPORTED);
    // Lives until the function returns, which outlasts the enumeration request and its callbacks.
    frequency_context context = {callback, user_data};
    prp_error_enum_t result;
    {
        // The callback runs with the device mutex held: coming back into the
        // device is refused instead of deadlocking on it.
        callback_guard guard(device->api);
        result = prp_client_property_enumerate(device->prp, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                               deliver_frequency, &context);
    }
    return KAVRI_RESULT(device, kavri_error_from_prp_error_enum(result));
}

KAVRI_EXPORT kavri_error_t kavri_output_frequency_subscribe(kavri_device_t* device,
                                                            kavri_output_frequency_callback_t callback,
                                                            void* user_data) {
    // The typed callback is stored in the general slot form. Subscribing also queues the current
    // frequency as a first value.
    return KAVRI_RESULT(device, kavri_property_subscribe(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                                         any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_output_frequency_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY));
}

KAVRI_EXPORT kavri_error_t kavri_get_display_id(kavri_device_t* device, char* display_id) {
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_DISPLAY_ID, read_display_id, display_id));
}

KAVRI_EXPORT kavri_error_t kavri_set_display_id(kavri_device_t* device, const char* display_id) {
    if (display_id == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_property_union_t value = zero_value();
    // Bounded by the PRP field, as for the device name.
    terminated_string_copy(value.display_id.id, display_id, sizeof value.display_id.id);
    return KAVRI_RESULT(device, set_property(device, PRP_PROPERTY_ENUM_DISPLAY_ID, value));
}

KAVRI_EXPORT kavri_error_t kavri_display_id_subscribe(kavri_device_t* device, kavri_display_id_callback_t callback,
                                                      void* user_data) {
    return KAVRI_RESULT(
        device, kavri_property_subscribe(device, PRP_PROPERTY_ENUM_DISPLAY_ID, any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_display_id_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_DISPLAY_ID));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_stimulus_points_get(kavri_device_t* device,
                                                                 kavri_calibration_stimulus_points_t* points) {
    // The receiver limits the device's count to the room in the record, so the caller need not
    // check it again.
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS,
                                                   read_stimulus_points, points));
}

KAVRI_EXPORT kavri_error_t kavri_get_geometry_mounting(kavri_device_t* device,
                                                       kavri_geometry_mounting_t* geometry_mounting) {
    // Makes its own checks because the answer comes from the stored connect response and no PRP
    // request is sent. There is no support test for the same reason.
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (geometry_mounting == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // The response keeps the geometry as raw storage that is copied as a block, so a change in the
    // size of either side has to stop the build.
    static_assert(sizeof(kavri_geometry_mounting_t) == sizeof device->connect_response.geometry_mounting);
    // Keeps the stored response from being changed by another holder of the device mutex halfway
    // through the copy.
    device_lock lock(device);
    std::memcpy(geometry_mounting, device->connect_response.geometry_mounting, sizeof *geometry_mounting);
    return KAVRI_ERROR_NO_ERROR;
}

KAVRI_EXPORT kavri_error_t kavri_calculate_display_area_basic(kavri_api_t* api, float width, float height,
                                                              float horizontal_offset,
                                                              const kavri_geometry_mounting_t* geometry_mounting,
                                                              kavri_display_area_t* display_area) {
    // Takes the api and not a device, since this is arithmetic on a geometry the caller already
    // has. No lock or callback guard is involved.
    if (api == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (geometry_mounting == nullptr || display_area == nullptr)
        return KAVRI_API_RESULT(api, KAVRI_ERROR_INVALID_PARAMETER);
    const kavri_point3d_t p = geometry_mounting->display_pivot_offset;
    const kavri_point3d_t q = geometry_mounting->device_pivot_offset;
    // Degrees to radians by pi / 180, because the sine and cosine below take radians.
    const double angle = double(geometry_mounting->tilt_deg) * 0.017453292519943295;
    const float s = float(std::sin(angle));
    const float c = float(std::cos(angle));
    // Corners in the display's frame around its pivot, tilted about the x axis,
    // then moved to the device's origin.
    auto place = [&](float x, float y, float z) {
        // The x axis stays put in the rotation, so tilt changes y and z alone. With no offsets, a
        // corner at height 300 tilted by 90 degrees moves from y = 300, z = 0 to y = 0, z = 300,
        // up to rounding.
        return kavri_point3d_t{x - horizontal_offset + q.x, y * c - z * s + q.y, y * s + z * c + q.z};
    };
    // The display frame has x = 0 at the middle of the display and y = 0 at its lower edge, so the
    // corners lie half a width to either side.
    const float half = width / 2;
    // With width 600, height 300, no tilt and no offsets, the corners are (-300, 300, 0), (300,
    // 300, 0) and (-300, 0, 0). The results are in the unit of the inputs, so width, height and
    // offsets must share one.
    display_area->top_left = place(-half - p.x, height - p.y, -p.z);
    display_area->top_right = place(half - p.x, height - p.y, -p.z);
    // Three corners fix the rectangle; the fourth is top_right + bottom_left - top_left.
    display_area->bottom_left = place(-half - p.x, -p.y, -p.z);
    return KAVRI_ERROR_NO_ERROR;
}

// ------------------------------------------------------------- calibration

KAVRI_EXPORT kavri_error_t kavri_calibration_start(kavri_device_t* device, kavri_enabled_eye_t eye) {
    (void)eye;  // the device calibrates the eyes it tracks
    // Success sets calibration_started inside kavri_command, which the collect and compute calls
    // need. A start while one is running is refused there.
    return KAVRI_RESULT(device, command(device, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_stop(kavri_device_t* device) {
    // Ends the state that start opened. After a failed stop the calibration still counts as
    // started, so the call can be repeated.
    return KAVRI_RESULT(device, command(device, PRP_COMMAND_ENUM_CALIBRATION_STOP, nullptr));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_collect_data_2d(kavri_device_t* device, float x, float y) {
    prp_command_request_union_t request = zero_request();
    // The point is sent as given; its range is not checked here.
    request.calibration_collect_data_2d.point = {x, y};
    return KAVRI_RESULT(device, command(device, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, &request));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_collect_data_3d(kavri_device_t* device, float x, float y, float z) {
    prp_command_request_union_t request = zero_request();
    request.calibration_collect_data_3d.point = {x, y, z};
    return KAVRI_RESULT(device, command(device, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D, &request));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_collect_data_per_eye_2d(kavri_device_t* device, float x, float y,
                                                                     kavri_enabled_eye_t eye,
                                                                     kavri_enabled_eye_t* collected_eyes) {
    // The eye has to be checked before it indexes the table. The output is tested here because
    // user data is the local answer, which is never null.
    if (collected_eyes == nullptr || !valid_eye(eye)) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_command_request_union_t request = zero_request();
    request.calibration_collect_data_per_eye_2d = {prp_eye_from_enabled_eye[eye], {x, y}};
    // The mark for no answer. If the command succeeds without its receiver being called,
    // store_answer_eye finds -1 and reports INTERNAL.
    int64_t answer = -1;
    // The receiver writes to the local and not to the caller's variable, because the PRP number
    // still has to be translated and may have no counterpart.
    const kavri_error_t result = kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, &request,
                                               read_collected_eye, &answer);
    return KAVRI_RESULT(device, store_answer_eye(result, answer, collected_eyes));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_discard_data_2d(kavri_device_t* device, float x, float y) {
    prp_command_request_union_t request = zero_request();
    // Takes the same coordinates as the collect call, so the point to drop is named by its
    // position.
    request.calibration_discard_data_2d.point = {x, y};
    return KAVRI_RESULT(device, command(device, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D, &request));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_discard_data_3d(kavri_device_t* device, float x, float y, float z) {
    prp_command_request_union_t request = zero_request();
    request.calibration_discard_data_3d.point = {x, y, z};
    return KAVRI_RESULT(device, command(device, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D, &request));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_discard_data_per_eye_2d(kavri_device_t* device, float x, float y,
                                                                     kavri_enabled_eye_t eye) {
    // Checked first for the same reason as in the collect call: the eye is an index into the table
    // below.
    if (!valid_eye(eye)) return KAVRI_ERROR_INVALID_PARAMETER;
    prp_command_request_union_t request = zero_request();
    // The answer is not read here, so this call has no output for the eyes affected.
    request.calibration_discard_data_per_eye_2d = {prp_eye_from_enabled_eye[eye], {x, y}};
    return KAVRI_RESULT(device, command(device, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_PER_EYE_2D, &request));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_clear(kavri_device_t* device) {
    // Needs no argument, so the request is null. Whether the device offers it is tested in
    // kavri_command.
    return KAVRI_RESULT(device, command(device, PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_compute_and_apply(kavri_device_t* device) {
    // Success tells that the request was accepted without an error; the per-eye version also
    // returns which eyes were calibrated.
    return KAVRI_RESULT(device, command(device, PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY, nullptr));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_compute_and_apply_per_eye(kavri_device_t* device,
                                                                       kavri_enabled_eye_t* calibrated_eyes) {
    // Refused before the command is sent, so a calibration is not computed for a caller that could
    // not receive the answer.
    if (calibrated_eyes == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    int64_t answer = -1;
    // The request is null because the command takes no argument, but a receiver is given to read
    // the eyes from the answer.
    const kavri_error_t result = kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, nullptr,
                                               read_calibrated_eye, &answer);
    return KAVRI_RESULT(device, store_answer_eye(result, answer, calibrated_eyes));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_retrieve(kavri_device_t* device,
                                                      kavri_calibration_data_callback_t callback, void* user_data) {
    // Has to be tested here: kavri_command accepts a null receiver and cannot look into the
    // context, and deliver_calibration calls the callback without a check.
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    retrieve_context context = {callback, user_data};
    // The user's callback runs on this thread inside kavri_command's guard, so calls it makes into
    // the same device are refused with CALLBACK_IN_PROGRESS.
    return KAVRI_RESULT(
        device, kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, nullptr, deliver_calibration, &context));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_apply(kavri_device_t* device, const void* data, size_t size) {
    // An empty blob is refused here and not sent. The contents are not parsed, so judging them is
    // left to the device.
    if (data == nullptr || size == 0) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_command_request_union_t request = zero_request();
    // The request points at the caller's bytes and makes no copy here, so they must stay unchanged
    // until the call returns.
    request.calibration_apply.data = {static_cast<const uint8_t*>(data), uint64_t(size)};
    return KAVRI_RESULT(device, command(device, PRP_COMMAND_ENUM_CALIBRATION_APPLY, &request));
}

KAVRI_EXPORT kavri_error_t kavri_calibration_parse(kavri_api_t* api, const void* data, size_t size,
                                                   kavri_calibration_point_callback_t callback, void* user_data) {
    if (api == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // Eight bytes is the smallest possible blob: the two counts, both zero.
    if (data == nullptr || size < 8 || callback == nullptr) return KAVRI_API_RESULT(api, KAVRI_ERROR_INVALID_PARAMETER);
    const auto* blob = static_cast<const uint8_t*>(data);
    // Every offset is checked against the size before anything is read from
    // it, and before the first point is handed out: the blob is the device's.
    const int32_t leading = read_int32(blob);
    // The sum is made in 64 bits so that a length near the int32 limit cannot wrap. The 8 covers
    // both counts, which makes the read of the second one below fit too.
    if (leading < 0 || uint64_t(leading) + 8 > size) return KAVRI_API_RESULT(api, KAVRI_ERROR_INVALID_PARAMETER);
    const int32_t count = read_int32(blob + 4 + leading);
    // A negative point count gets OPERATION_FAILED, unlike the size errors around it, which get
    // INVALID_PARAMETER.
    if (count < 0) return KAVRI_API_RESULT(api, KAVRI_ERROR_OPERATION_FAILED);
    const uint64_t points_at = uint64_t(leading) + 8;
    // With L = 4 and N = 2 the points start at 12 and end at 92, so a size of 91 is refused and 92
    // passes. Bytes after the last point are allowed and ignored. The product of an int32 count
    // and 40 cannot overflow 64 bits.
    if (points_at + uint64_t(count) * blob_point_size > size)
        return KAVRI_API_RESULT(api, KAVRI_ERROR_INVALID_PARAMETER);
    // A count of zero gives success without a callback. Points are handed out in the order of the
    // blob.
    for (int32_t i = 0; i < count; ++i) {
        const kavri_calibration_point_t point = parse_point(blob + points_at + uint64_t(i) * blob_point_size);
        // The point is a local of this turn of the loop, so the callback must copy it to keep it.
        // It runs without a lock or guard, since no device is involved.
        callback(&point, user_data);
    }
    return KAVRI_ERROR_NO_ERROR;
}

}  // extern "C"
