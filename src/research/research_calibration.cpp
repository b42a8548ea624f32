// Calibration of the research API: every step runs on the tracker's task thread,
// so the steps of one tracker never overlap, and the caller waits for its status.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kavri/kavri.h"
#include "kavri/kavri_config.h"
#include "kavri/kavri_research.h"
#include "research/research_two_call.h"
#include "research/eyetracker.h"
#include "research/research_call.h"
#include "research/research_calibration_result.h"
#include "research/ryn_internal.h"
#include "research/ryn_state.h"
#include "research/status.h"

namespace {

// Turns the calibration calls of the C API into requests on the kavri device. An exported
// kavri_ryn function checks its arguments, packs them into a small struct on its own stack and
// hands a request function to call, which passes back that function's status; results return
// through the same struct. Calibration mode is entered first, points are collected or discarded,
// compute applies them, and mode is left again. The stored calibration can be read as a blob,
// parsed into samples or applied back. The kavri_research functions sit on top, forwarding or
// wrapping the blob in an allocated record.
constexpr int calibration_mode_entered = 2;
constexpr int calibration_mode_left = 3;
constexpr float display_area_valid_limit = 10.0f;
// A blob of this size or less is treated as no calibration, both when the data is retrieved and
// when its points are parsed.
constexpr size_t no_calibration_size = 8;
// Counts the reads after the first one, so result_request makes at most four reads following its
// size query.
constexpr int blob_retries = 3;

using research_call::call;
using research_call::initialized;

// Builds the notification on the stack and zeroes it first, so the fields other than the type
// reach report_notification as zero instead of leftover stack bytes.
void raise(KavriRynEyeTracker* t, int type) {
    KavriRynNotification n;
    std::memset(&n, 0, sizeof n);
    n.notification_type = type;
    report_notification(t, &n);
}

// A display area with every corner within 10 of the origin was never set.
bool is_display_area_valid(const kavri_display_area_t& a) {
    const kavri_point3d_t* corners[] = {&a.top_left, &a.top_right, &a.bottom_left};
    // One coordinate beyond the limit in one corner is enough: corners of (0, 0, 0), (0, 12, 0)
    // and (0, 0, 0) pass. The comparison is strict, so a coordinate of exactly 10 still counts as
    // unset.
    for (const kavri_point3d_t* c : corners)
        if (std::fabs(c->x) > display_area_valid_limit || std::fabs(c->y) > display_area_valid_limit ||
            std::fabs(c->z) > display_area_valid_limit)
            return true;
    return false;
}

// Empty context for requests that take no arguments, since call deduces its context type from the
// pointer it is given.
struct none {};

// Runs check, start, notification and clear in that order. A refused display area or a failed
// start returns before anything is announced, and the returned status is otherwise that of the
// clear, which drops earlier calibration data once the mode is on.
int enter_request(KavriRynEyeTracker* t, kavri_device_t** d, none*) {
    int bits = 0;
    const int status = eyetracker_get_capabilities(t, &bits);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    // The display area matters just for trackers without the HMD calibration capability. They are
    // refused when the area can be read and looks unset; if reading it fails, the start call goes
    // ahead and decides.
    if ((bits & KAVRI_RYN_CAP_HMD_CALIBRATION) == 0) {
        kavri_display_area_t a;
        if (kavri_get_display_area(*d, &a) == KAVRI_ERROR_NO_ERROR && !is_display_area_valid(a))
            return KAVRI_RYN_STATUS_DISPLAY_AREA_NOT_VALID;
    }
    const kavri_error_t e = kavri_calibration_start(*d, KAVRI_ENABLED_EYE_BOTH);
    if (e != KAVRI_ERROR_NO_ERROR) return convert_vl_error_code(e);
    raise(t, calibration_mode_entered);
    return convert_vl_error_code(kavri_calibration_clear(*d));
}

// Subscribers hear that the mode was left only if the stop succeeded; a failed stop returns its
// converted error and raises nothing.
int leave_request(KavriRynEyeTracker* t, kavri_device_t** d, none*) {
    const kavri_error_t e = kavri_calibration_stop(*d);
    if (e == KAVRI_ERROR_NO_ERROR) raise(t, calibration_mode_left);
    return convert_vl_error_code(e);
}

// Shared context of the point and compute requests. Each request reads just the fields it needs,
// so the exported functions fill the others with 0, both eyes or null.
struct point_step {
    float x, y, z;
    kavri_enabled_eye_t eye;
    // Caller's own pointer, handed to the library by the per-eye collect and compute requests, so
    // the answer lands directly in the caller's variable.
    kavri_enabled_eye_t* eyes_out;
};

int collect_2d(KavriRynEyeTracker*, kavri_device_t** d, point_step* s) {
    return convert_vl_error_code(kavri_calibration_collect_data_2d(*d, s->x, s->y));
}
int discard_2d(KavriRynEyeTracker*, kavri_device_t** d, point_step* s) {
    return convert_vl_error_code(kavri_calibration_discard_data_2d(*d, s->x, s->y));
}
int collect_per_eye(KavriRynEyeTracker*, kavri_device_t** d, point_step* s) {
    return convert_vl_error_code(kavri_calibration_collect_data_per_eye_2d(*d, s->x, s->y, s->eye, s->eyes_out));
}
int discard_per_eye(KavriRynEyeTracker*, kavri_device_t** d, point_step* s) {
    return convert_vl_error_code(kavri_calibration_discard_data_per_eye_2d(*d, s->x, s->y, s->eye));
}
int collect_3d(KavriRynEyeTracker*, kavri_device_t** d, point_step* s) {
    return convert_vl_error_code(kavri_calibration_collect_data_3d(*d, s->x, s->y, s->z));
}
// Takes a point_step that it never reads, which lets it go through point_call with the same checks
// as the collect and discard requests.
int compute(KavriRynEyeTracker*, kavri_device_t** d, point_step*) {
    return convert_vl_error_code(kavri_calibration_compute_and_apply(*d));
}
int compute_per_eye(KavriRynEyeTracker*, kavri_device_t** d, point_step* s) {
    return convert_vl_error_code(kavri_calibration_compute_and_apply_per_eye(*d, s->eyes_out));
}

// ---- the blob

struct blob_retrieval {
    // Destination owned by the caller; it may be null when capacity is 0, because data_receiver
    // then copies nothing unless the blob is empty too.
    void* buffer;
    // Goes in as the room in buffer and comes out as the blob's size, so a struct has to be set up
    // again before it is used for another retrieval.
    size_t capacity;  // the blob's size after a retrieval
    bool too_small;
};

// Copies the blob if it fits, and otherwise leaves the buffer untouched. A capacity of 0 is a size
// query and raises no flag: with capacity 0 and 250 bytes of data, too_small stays false and
// capacity becomes 250. With capacity 100 the flag is set, and capacity becomes 250 as well.
void data_receiver(const void* data, size_t size, void* user_data) {
    auto* r = static_cast<blob_retrieval*>(user_data);
    if (r->capacity >= size) {
        if (size > 0) std::memcpy(r->buffer, data, size);
    } else if (r->capacity != 0) {
        r->too_small = true;
    }
    // Must come after the comparisons above, which still need the capacity the caller passed in.
    r->capacity = size;
}

// The flag set by data_receiver is looked at before the library's own result, because the library
// knows nothing of the missing room and may report success for a blob that was not copied.
int retrieve_on_device(kavri_device_t* d, blob_retrieval* r) {
    const kavri_error_t e = kavri_calibration_retrieve(d, data_receiver, r);
    if (r->too_small) return KAVRI_RYN_STATUS_BUFFER_TOO_SMALL;
    return convert_vl_error_code(e);
}

// Carries the caller's buffer in and the reported size out, keeping capacity and size apart where
// blob_retrieval uses one field for both.
struct retrieve_step {
    void* buffer;
    size_t capacity;
    size_t size;
};

int retrieve_request(KavriRynEyeTracker*, kavri_device_t** d, retrieve_step* s) {
    blob_retrieval r{s->buffer, s->capacity, false};
    const int status = retrieve_on_device(*d, &r);
    // Hides the blob that stands for no calibration: a size of 8 is reported as 0, while 9 is
    // reported as 9. For a buffer that is too small this is the size needed, so the caller can
    // allocate and ask again.
    s->size = r.capacity <= no_calibration_size ? 0 : r.capacity;
    return status;
}

// Borrows the caller's bytes for the length of the request; nothing here copies or frees them.
struct apply_step {
    const void* data;
    size_t size;
};

int apply_request(KavriRynEyeTracker*, kavri_device_t** d, apply_step* s) {
    return convert_vl_error_code(kavri_calibration_apply(*d, s->data, s->size));
}

// ---- the result

struct point_fill {
    kavri_calibration_point_t* points;  // NULL: count only
    size_t limit;
    size_t count;
};

// Called by the parser once per point. Without an array it just counts; with one it stores the
// point and stops counting at the limit, so count never passes the number of entries written.
void point_receiver(const kavri_calibration_point_t* point, void* user_data) {
    auto* f = static_cast<point_fill*>(user_data);
    if (f->points != nullptr) {
        if (f->count >= f->limit) return;
        f->points[f->count] = *point;
    }
    ++f->count;
}

// Carries the caller's sample array and its length in, and the number of calibration samples out.
struct result_step {
    KavriRynCalibrationSample* samples;
    int capacity;
    int count;
};

// Reads the blob into memory, parses it once to count the points and a second time to copy them,
// then has them sorted and written as samples. The count is set before the capacity test, so it
// tells the caller the needed length even when nothing is written.
int result_request(KavriRynEyeTracker*, kavri_device_t** d, result_step* s) {
    s->count = 0;
    // The blob may grow between asking for its size and reading it.
    std::vector<unsigned char> blob;
    // Null buffer and capacity 0 make this first retrieval a size query.
    blob_retrieval r{nullptr, 0, false};
    int status = retrieve_on_device(*d, &r);
    // Each round allocates the size last reported. If the query says 500 and the blob has grown to
    // 600 by the read, the read is flagged too small but leaves 600 in r.capacity, and the next
    // round allocates that much.
    for (int attempt = 0; status == KAVRI_RYN_STATUS_OK && attempt <= blob_retries; ++attempt) {
        blob.assign(r.capacity, 0);
        r = {blob.data(), blob.size(), false};
        status = retrieve_on_device(*d, &r);
        // Success and errors other than a short buffer end the loop here and keep their status.
        if (status != KAVRI_RYN_STATUS_BUFFER_TOO_SMALL) break;
        // Resets the status so that the loop condition allows another round; after the last
        // attempt the next line puts the error back.
        status = KAVRI_RYN_STATUS_OK;
        if (attempt == blob_retries) status = KAVRI_RYN_STATUS_BUFFER_TOO_SMALL;
    }
    if (status != KAVRI_RYN_STATUS_OK) return status;
    // The smaller value covers both directions. A blob that shrank from 500 to 400 is parsed as
    // 400 bytes. If the size query gave 0 and a blob of 300 appeared meanwhile, the read counted
    // as another query and copied nothing, so 0 is used.
    const size_t size = std::min(r.capacity, blob.size());
    if (size <= no_calibration_size) return KAVRI_RYN_STATUS_OK;  // no calibration

    kavri_api_t* api = vl_api_context.load(std::memory_order_acquire);
    point_fill counted{nullptr, 0, 0};
    kavri_error_t e = kavri_calibration_parse(api, blob.data(), size, point_receiver, &counted);
    if (e != KAVRI_ERROR_NO_ERROR) return convert_vl_error_code(e);
    const size_t n = counted.count;
    // The count is an int for the caller, so a larger number is clamped instead of wrapping to a
    // negative one.
    s->count = static_cast<int>(std::min<size_t>(n, INT32_MAX));
    if (n == 0) return KAVRI_RYN_STATUS_OK;
    // Capacity 0 is a size query and succeeds with the count alone. With 5 points and capacity 3
    // the status is BUFFER_TOO_SMALL, the count is 5 and the samples stay untouched. The cast
    // relies on the exported function having refused negative capacities.
    if (n > static_cast<size_t>(s->capacity))
        return s->capacity != 0 ? KAVRI_RYN_STATUS_BUFFER_TOO_SMALL : KAVRI_RYN_STATUS_OK;

    // A private copy is needed because the conversion sorts the points in place before writing the
    // samples.
    std::vector<kavri_calibration_point_t> points(n, kavri_calibration_point_t{});
    point_fill copied{points.data(), n, 0};
    e = kavri_calibration_parse(api, blob.data(), size, point_receiver, &copied);
    calibration_samples_from_points(points.data(), copied.count, s->samples);
    s->count = static_cast<int>(copied.count);
    return convert_vl_error_code(e);
}

// Common entry for the point and compute functions. The request is a template argument, so each
// use gets its own typed trampoline and the task slot has to carry nothing but the context. The
// step is a by-value parameter whose address stays valid while call waits.
template <auto Request>
int point_call(KavriRynEyeTracker* t, point_step s) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (t == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return call<Request>(t, &s);
}

}  // namespace

extern "C" {

// Here, as in the other kavri_ryn functions below, the layer test comes before the argument tests,
// so a null tracker gives NOT_INITIALIZED while the layer is down.
KAVRI_EXPORT int kavri_ryn_calibration_enter_calibration_mode(KavriRynEyeTracker* eyetracker) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    none n;
    return call<enter_request>(eyetracker, &n);
}

KAVRI_EXPORT int kavri_ryn_calibration_leave_calibration_mode(KavriRynEyeTracker* eyetracker) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    none n;
    return call<leave_request>(eyetracker, &n);
}

KAVRI_EXPORT int kavri_ryn_screen_based_calibration_collect_data(KavriRynEyeTracker* eyetracker, float x, float y) {
    return point_call<collect_2d>(eyetracker, {x, y, 0, KAVRI_ENABLED_EYE_BOTH, nullptr});
}

KAVRI_EXPORT int kavri_ryn_screen_based_calibration_discard_data(KavriRynEyeTracker* eyetracker, float x, float y) {
    return point_call<discard_2d>(eyetracker, {x, y, 0, KAVRI_ENABLED_EYE_BOTH, nullptr});
}

KAVRI_EXPORT int kavri_ryn_screen_based_monocular_calibration_collect_data(KavriRynEyeTracker* eyetracker, float x,
                                                                           float y, kavri_enabled_eye_t eye,
                                                                           kavri_enabled_eye_t* collected_eyes) {
    return point_call<collect_per_eye>(eyetracker, {x, y, 0, eye, collected_eyes});
}

KAVRI_EXPORT int kavri_ryn_screen_based_monocular_calibration_discard_data(KavriRynEyeTracker* eyetracker, float x,
                                                                           float y, kavri_enabled_eye_t eye) {
    return point_call<discard_per_eye>(eyetracker, {x, y, 0, eye, nullptr});
}

// The one collect function that passes on a z coordinate; the screen-based ones set it to 0 and
// their requests do not read it.
KAVRI_EXPORT int kavri_ryn_hmd_based_calibration_collect_data(KavriRynEyeTracker* eyetracker, float x, float y,
                                                              float z) {
    return point_call<collect_3d>(eyetracker, {x, y, z, KAVRI_ENABLED_EYE_BOTH, nullptr});
}

KAVRI_EXPORT int kavri_ryn_calibration_compute_and_apply(KavriRynEyeTracker* eyetracker) {
    return point_call<compute>(eyetracker, {0, 0, 0, KAVRI_ENABLED_EYE_BOTH, nullptr});
}

KAVRI_EXPORT int kavri_ryn_monocular_calibration_compute_and_apply(KavriRynEyeTracker* eyetracker,
                                                                   kavri_enabled_eye_t* calibrated_eyes) {
    return point_call<compute_per_eye>(eyetracker, {0, 0, 0, KAVRI_ENABLED_EYE_BOTH, calibrated_eyes});
}

// Meant to be called twice: with null and capacity 0 to learn the count, then with an array of
// that length. The count is written whatever the status, and is 0 if the request never got as far
// as counting.
KAVRI_EXPORT int kavri_ryn_screen_based_calibration_get_calibration_points(KavriRynEyeTracker* eyetracker,
                                                                           KavriRynCalibrationSample* samples,
                                                                           int capacity, int* count) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || count == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // Only the size query may come without an array.
    if (capacity < 0 || (samples == nullptr && capacity != 0)) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    result_step s{samples, capacity, 0};
    const int status = call<result_request>(eyetracker, &s);
    *count = s.count;
    return status;
}

// Follows the same two-call pattern for the raw bytes. The calibration can change between the
// calls, so the second one may still answer BUFFER_TOO_SMALL, with the new size.
KAVRI_EXPORT int kavri_ryn_retrieve_calibration_data(KavriRynEyeTracker* eyetracker, void* data, size_t capacity,
                                                     size_t* size) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || size == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    if (data == nullptr && capacity != 0) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    retrieve_step s{data, capacity, 0};
    const int status = call<retrieve_request>(eyetracker, &s);
    *size = s.size;
    return status;
}

// The bytes must stay valid until the function returns, since the request reads them through the
// caller's pointer.
KAVRI_EXPORT int kavri_ryn_apply_calibration_data(KavriRynEyeTracker* eyetracker, const void* data, size_t size) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || data == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    apply_step s{data, size};
    return call<apply_request>(eyetracker, &s);
}

KAVRI_EXPORT int kavri_research_screen_based_calibration_enter_calibration_mode(KavriRynEyeTracker* eyetracker) {
    return kavri_ryn_calibration_enter_calibration_mode(eyetracker);
}

KAVRI_EXPORT int kavri_research_screen_based_calibration_leave_calibration_mode(KavriRynEyeTracker* eyetracker) {
    return kavri_ryn_calibration_leave_calibration_mode(eyetracker);
}

// Shares its request with the screen-based name; enter_request tells the two kinds of tracker
// apart by their capability bits, not by the function called.
KAVRI_EXPORT int kavri_research_hmd_based_calibration_enter_calibration_mode(KavriRynEyeTracker* eyetracker) {
    return kavri_ryn_calibration_enter_calibration_mode(eyetracker);
}

KAVRI_EXPORT int kavri_research_hmd_based_calibration_leave_calibration_mode(KavriRynEyeTracker* eyetracker) {
    return kavri_ryn_calibration_leave_calibration_mode(eyetracker);
}

KAVRI_EXPORT int kavri_research_screen_based_calibration_collect_data(KavriRynEyeTracker* eyetracker, float x,
                                                                      float y) {
    return kavri_ryn_screen_based_calibration_collect_data(eyetracker, x, y);
}

KAVRI_EXPORT int kavri_research_screen_based_calibration_discard_data(KavriRynEyeTracker* eyetracker, float x,
                                                                      float y) {
    return kavri_ryn_screen_based_calibration_discard_data(eyetracker, x, y);
}

KAVRI_EXPORT int kavri_research_screen_based_monocular_calibration_collect_data(KavriRynEyeTracker* eyetracker,
                                                                                float x, float y,
                                                                                kavri_enabled_eye_t eye,
                                                                                kavri_enabled_eye_t* collected_eyes) {
    return kavri_ryn_screen_based_monocular_calibration_collect_data(eyetracker, x, y, eye, collected_eyes);
}

KAVRI_EXPORT int kavri_research_screen_based_monocular_calibration_discard_data(KavriRynEyeTracker* eyetracker,
                                                                                float x, float y,
                                                                                kavri_enabled_eye_t eye) {
    return kavri_ryn_screen_based_monocular_calibration_discard_data(eyetracker, x, y, eye);
}

KAVRI_EXPORT int kavri_research_hmd_based_calibration_collect_data(KavriRynEyeTracker* eyetracker, float x, float y,
                                                                   float z) {
    return kavri_ryn_hmd_based_calibration_collect_data(eyetracker, x, y, z);
}

// Fetches the blob through the two-call function and wraps it in a heap record that
// kavri_research_free_calibration_data releases. The output is nulled first, so the caller finds
// null there after a later failure.
KAVRI_EXPORT int kavri_research_retrieve_calibration_data(KavriRynEyeTracker* eyetracker,
                                                          KavriResearchCalibrationData** calibration_data) {
    if (eyetracker == nullptr || calibration_data == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    *calibration_data = nullptr;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    const int status = research_two_call::fetch_from(eyetracker, kavri_ryn_retrieve_calibration_data, bytes, size);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    auto* record = static_cast<KavriResearchCalibrationData*>(std::calloc(1, sizeof(KavriResearchCalibrationData)));
    if (record == nullptr) {
        std::free(bytes);
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    record->size = size;
    // No calibration still yields a record, with size 0 and null data. The fetched buffer is
    // released in that case, so null data and size 0 go together.
    if (record->size == 0) {
        std::free(bytes);
        bytes = nullptr;
    }
    record->data = bytes;
    *calibration_data = record;
    return KAVRI_RYN_STATUS_OK;
}

// Releases the bytes and then the record that points to them. Null is accepted, and so is a record
// without data.
KAVRI_EXPORT void kavri_research_free_calibration_data(KavriResearchCalibrationData* calibration_data) {
    if (calibration_data == nullptr) return;
    std::free(calibration_data->data);
    std::free(calibration_data);
}

KAVRI_EXPORT int kavri_research_apply_calibration_data(KavriRynEyeTracker* eyetracker,
                                                       const KavriResearchCalibrationData* calibration_data) {
    // A record retrieved while there was no calibration has null data, so the lower function
    // answers it with INVALID_PARAMETER and nothing is applied.
    if (calibration_data == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return kavri_ryn_apply_calibration_data(eyetracker, calibration_data->data, calibration_data->size);
}
}
