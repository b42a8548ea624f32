// Device settings and geometry of the research API: each call runs one request
// on the tracker's task thread and answers its research status.
#include <cstdlib>
#include <cstring>
#include <new>

#include "kavri/kavri.h"
#include "kavri/kavri_advanced.h"
#include "kavri/kavri_config.h"
#include "kavri/kavri_internal.h"
#include "kavri/kavri_research.h"
#include "kavri/kavri_wearable.h"
#include "research/research_two_call.h"
#include "research/eyetracker.h"
#include "research/notifications.h"
#include "research/research_call.h"
#include "research/platform.h"
#include "research/ryn_internal.h"
#include "research/ryn_state.h"
#include "research/status.h"

namespace {

// Each mode name takes a slot of this many bytes, in lists and in single buffers alike, so entry n
// of a flat list starts at n * mode_size. A buffer handed in for one mode must be able to hold a
// whole slot.
constexpr int mode_size = KAVRI_RYN_EYE_TRACKING_MODE_SIZE;
constexpr int mode_lookup_entries = 3;
// Counts the passes after the first one, so the loop in set_mode_request runs at most 4 times.
constexpr int list_retries = 3;
constexpr int gaze_output_frequency_changed = 7;

using research_call::call;
using research_call::initialized;

// Compares no further than the length of the prefix, so "VR" matches a serial that begins with
// these two letters, in upper case. The answer tells device families apart: "QRM01" for the
// frequency notification, "VR" for lens against display area geometry.
bool serial_starts_with(KavriRynEyeTracker* t, const char* prefix) {
    char serial[EYETRACKER_PROPERTY_SIZE];
    eyetracker_get_property(t, EYETRACKER_PROPERTY_SERIAL_NUMBER, serial);
    return std::strncmp(serial, prefix, std::strlen(prefix)) == 0;
}

// Mode names from the device are cut to 63 characters and always terminated.
void copy_mode(char* to, const char* from) {
    // Reading stops at mode_size - 1 characters even if the source has no terminator before that,
    // which leaves room for the zero: a name of 70 characters gives n = 63 and the terminator goes
    // to byte 63.
    const size_t n = strnlen(from, mode_size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// The library and the research API have separate point types, so coordinates are carried over one
// by one, with no change of unit or axis. This one serves the getters, vl_point the setters.
KavriResearchPoint3D point(const kavri_point3d_t& p) { return {p.x, p.y, p.z}; }
kavri_point3d_t vl_point(const KavriResearchPoint3D& p) { return {p.x, p.y, p.z}; }

// ---- lists with a size answer

struct list_fill {
    void* items;  // NULL: count only
    // Counted in entries, not bytes, and not looked at when items is NULL.
    int capacity;
    // Includes the entries that found no room, so after an overflow it is the capacity the next
    // try needs.
    int count;
    // Once set it blocks further writes, while counting goes on.
    bool overflow;
};

// Runs once for each frequency the library reports. With capacity 2 and three frequencies, two are
// stored, the third sets overflow and count ends at 3. Without items the list is only counted and
// cannot overflow.
void store_frequency(float hz, void* user_data) {
    auto* l = static_cast<list_fill*>(user_data);
    if (l->items != nullptr) {
        if (!l->overflow && l->count < l->capacity)
            static_cast<float*>(l->items)[l->count] = hz;
        else
            l->overflow = true;
    }
    ++l->count;
}

// Same counting and overflow rules as store_frequency, but items is one flat block of slots: with
// slots of 64 bytes, entry 2 starts at byte 128. Longer names are cut by copy_mode, so an entry
// cannot run into the next slot.
void store_mode(const char* name, void* user_data) {
    auto* l = static_cast<list_fill*>(user_data);
    if (l->items != nullptr) {
        if (!l->overflow && l->count < l->capacity)
            copy_mode(static_cast<char*>(l->items) + static_cast<size_t>(l->count) * mode_size, name);
        else
            l->overflow = true;
    }
    ++l->count;
}

int list_result(const list_fill& l, kavri_error_t e) {
    // Overflow goes before the library's own answer, since the enumeration can succeed although
    // entries were dropped. Callers rely on this status to tell "try again with count entries"
    // from a real failure.
    if (l.overflow) return KAVRI_RYN_STATUS_BUFFER_TOO_SMALL;
    return convert_vl_error_code(e);
}

int frequencies_request(KavriRynEyeTracker*, kavri_device_t** d, list_fill* l) {
    // Clears the count alone; overflow must come in as false, which the fresh list_fill of the
    // entry point provides.
    l->count = 0;
    const kavri_error_t e = kavri_enumerate_output_frequencies(*d, store_frequency, l);
    return list_result(*l, e);
}

// Tells whether modes are face types or illumination modes on this device. A failed query counts
// as "no", so the callers then go on with illumination modes. Listing, reading and setting a mode
// all have to ask here, or they would mix two different sets of names.
bool face_type_family(kavri_device_t* d) {
    kavri_supported_t supported = KAVRI_NOT_SUPPORTED;
    return kavri_capability_supported(d, KAVRI_CAPABILITY_FACE_TYPE, &supported) == KAVRI_ERROR_NO_ERROR &&
           supported == KAVRI_SUPPORTED;
}

// Fills or counts the mode names from whichever source the device has. Both results are cleared
// first, so the same list_fill can be used again.
int list_modes(kavri_device_t* d, list_fill* l) {
    l->count = 0;
    l->overflow = false;
    if (face_type_family(d)) return list_result(*l, kavri_enumerate_face_types(d, store_mode, l));
    const kavri_error_t e = kavri_enumerate_illumination_modes(d, store_mode, l);
    // Success and every error but "not supported" are final here; only a missing feature leads to
    // the substitute name below.
    if (e != KAVRI_ERROR_NOT_SUPPORTED) return list_result(*l, e);
    // A device without illumination modes has the one mode "Default".
    l->count = 0;
    // Going through store_mode keeps the list rules for the substitute as well: without items the
    // count becomes 1 and nothing is written, and with a capacity of 0 the list overflows.
    store_mode("Default", l);
    return list_result(*l, KAVRI_ERROR_NO_ERROR);
}

int modes_request(KavriRynEyeTracker*, kavri_device_t** d, list_fill* l) { return list_modes(*d, l); }

// Reads the mode from the same source that list_modes lists, including the substitute "Default",
// so that a mode read here can be found again in the list. The mode buffer is written only when
// the answer is OK.
int current_mode(kavri_device_t* d, char* mode) {
    // One byte longer than the library's text size and zeroed, so there is a terminator even if
    // the text fills its whole length.
    char read[KAVRI_LEGACY_TEXT_SIZE + 1] = {};
    kavri_error_t e;
    if (face_type_family(d)) {
        e = kavri_get_face_type(d, read);
    } else {
        e = kavri_get_illumination_mode(d, read);
        if (e == KAVRI_ERROR_NOT_SUPPORTED) {
            copy_mode(mode, "Default");
            return KAVRI_RYN_STATUS_OK;
        }
    }
    if (e != KAVRI_ERROR_NO_ERROR) return convert_vl_error_code(e);
    read[KAVRI_LEGACY_TEXT_SIZE] = '\0';
    // The copy may shorten the text, as list entries are shortened, so both sides of a later
    // comparison are cut in the same way.
    copy_mode(mode, read);
    return KAVRI_RYN_STATUS_OK;
}

// Setters use in and leave out NULL, the mode getter does the reverse. The struct holds bare
// pointers, so the buffers behind them must last until call returns.
struct text_request {
    const char* in;
    char* out;
};

int get_mode_request(KavriRynEyeTracker*, kavri_device_t** d, text_request* r) { return current_mode(*d, r->out); }

// Leaves the device alone if the mode is already set, otherwise looks the name up in the device's
// list and sets it only on an exact match. A failure to read the current mode ends the request
// before the lookup.
int set_mode_request(KavriRynEyeTracker*, kavri_device_t** d, text_request* r) {
    char now[mode_size];
    int status = current_mode(*d, now);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    if (std::strcmp(now, r->in) == 0) return KAVRI_RYN_STATUS_OK;
    // The lookup list grows with the count the device reports, a few times at most.
    int capacity = mode_lookup_entries;
    char* modes = nullptr;
    list_fill l{};
    // With room for 3 entries and a device of 5 modes, the first pass stores 3, counts 5 and
    // answers "too small"; the second pass allocates 5 slots and fits. The limit keeps a list that
    // grows between passes from holding the task thread forever.
    for (int attempt = 0; attempt <= list_retries; ++attempt) {
        // Frees the list of the pass before; on the first pass the pointer is NULL, which free
        // accepts. This also means that nothing is left to release if the next allocation fails.
        std::free(modes);
        modes = static_cast<char*>(std::calloc(static_cast<size_t>(capacity), mode_size));
        if (modes == nullptr) return KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED;
        l = {modes, capacity, 0, false};
        status = list_modes(*d, &l);
        // Only a list that was too small is worth another pass; OK and other errors leave the loop
        // with their status.
        if (status != KAVRI_RYN_STATUS_BUFFER_TOO_SMALL) break;
        capacity = l.count;
    }
    if (status == KAVRI_RYN_STATUS_OK) {
        // Stands as the answer if no entry matches, so an unknown mode name is refused without a
        // write to the device.
        status = KAVRI_RYN_STATUS_INVALID_PARAMETER;
        // The second bound keeps the index inside the allocated slots.
        for (int i = 0; i < l.count && i < capacity; ++i) {
            if (std::strcmp(modes + static_cast<size_t>(i) * mode_size, r->in) != 0) continue;
            // The setter has to belong to the same family the list came from, hence the same
            // question as in list_modes.
            const kavri_error_t e = face_type_family(*d) ? kavri_set_face_type(*d, r->in)
                                                         : kavri_set_illumination_mode(*d, r->in);
            status = convert_vl_error_code(e);
            break;
        }
    }
    std::free(modes);
    return status;
}

// ---- frequency and name

struct frequency_request {
    float value;
};

// Reads straight into the request; the entry point passes the value on only if the status is OK.
int get_frequency_request(KavriRynEyeTracker*, kavri_device_t** d, frequency_request* r) {
    return convert_vl_error_code(kavri_get_output_frequency(*d, &r->value));
}

// Setting the frequency the device already has is answered with OK, without a write and without a
// notification. A change is announced only for serials beginning with "QRM01", and only after the
// device accepted it.
int set_frequency_request(KavriRynEyeTracker* t, kavri_device_t** d, frequency_request* r) {
    float now = 0;
    const kavri_error_t read = kavri_get_output_frequency(*d, &now);
    if (read != KAVRI_ERROR_NO_ERROR) return convert_vl_error_code(read);
    // An exact comparison of floats: a value that differs in the last bit counts as a change and
    // is written.
    if (now == r->value) return KAVRI_RYN_STATUS_OK;
    const bool raises = serial_starts_with(t, "QRM01");
    const kavri_error_t e = kavri_set_output_frequency(*d, r->value);
    if (e == KAVRI_ERROR_NO_ERROR && raises) {
        KavriRynNotification n;
        // Zeroes the whole struct, so the fields this notification type does not fill reach the
        // receiver as 0 rather than as stack contents.
        std::memset(&n, 0, sizeof n);
        n.notification_type = gaze_output_frequency_changed;
        n.value.gaze_output_frequency = r->value;
        report_notification(t, &n);
    }
    return convert_vl_error_code(e);
}

// Writes the name only if it differs, then reads it back, because the device may store something
// other than what was sent. The cached name is updated only if both agree; the answer is OK in
// either case. If reading back fails, that error is returned although the write succeeded.
int set_name_request(KavriRynEyeTracker* t, kavri_device_t** d, text_request* r) {
    char now[KAVRI_DEVICE_NAME_SIZE] = {};
    kavri_error_t e = kavri_get_device_name(*d, now);
    if (e != KAVRI_ERROR_NO_ERROR) return convert_vl_error_code(e);
    if (std::strcmp(now, r->in) == 0) return KAVRI_RYN_STATUS_OK;
    e = kavri_set_device_name(*d, r->in);
    if (e != KAVRI_ERROR_NO_ERROR) return convert_vl_error_code(e);
    char back[KAVRI_DEVICE_NAME_SIZE] = {};
    e = kavri_get_device_name(*d, back);
    if (e != KAVRI_ERROR_NO_ERROR) return convert_vl_error_code(e);
    // A device that changed the name keeps the cached one until the next check.
    if (std::strcmp(back, r->in) == 0) eyetracker_set_device_name(t, r->in);
    return KAVRI_RYN_STATUS_OK;
}

// ---- geometry

int track_box_request(KavriRynEyeTracker*, kavri_device_t** d, KavriResearchTrackBox* out) {
    // The caller's struct is filled only after a successful read. The assignment below is by
    // position: back before front, lower before upper, left before right. All eight corners have
    // the same type, so a swapped pair would still compile.
    kavri_track_box_t b;
    const kavri_error_t e = kavri_get_track_box(*d, &b);
    if (e != KAVRI_ERROR_NO_ERROR) return convert_vl_error_code(e);
    *out = {point(b.back_lower_left),  point(b.back_lower_right),  point(b.back_upper_left),
            point(b.back_upper_right), point(b.front_lower_left), point(b.front_lower_right),
            point(b.front_upper_left), point(b.front_upper_right)};
    return KAVRI_RYN_STATUS_OK;
}

// Devices with a "VR" serial are answered "not supported" before the library is asked; they have a
// lens configuration instead, see get_lens_request. Corners are stored as top left, bottom left,
// top right.
int get_corners_request(KavriRynEyeTracker* t, kavri_device_t** d, KavriRynDisplayAreaCorners* out) {
    if (serial_starts_with(t, "VR")) return KAVRI_RYN_STATUS_VL_NOT_SUPPORTED;
    kavri_display_area_t a;
    const kavri_error_t e = kavri_get_display_area(*d, &a);
    if (e != KAVRI_ERROR_NO_ERROR) return convert_vl_error_code(e);
    *out = {point(a.top_left), point(a.bottom_left), point(a.top_right)};
    return KAVRI_RYN_STATUS_OK;
}

int set_corners_request(KavriRynEyeTracker*, kavri_device_t** d, const KavriRynDisplayAreaCorners* c) {
    // The library's struct takes top right before bottom left, the research one has them the other
    // way round. The initializer is by position, so copying the order of the research struct would
    // silently swap two corners.
    const kavri_display_area_t a = {vl_point(c->top_left), vl_point(c->top_right), vl_point(c->bottom_left)};
    return convert_vl_error_code(kavri_set_display_area(*d, &a));
}

// The counterpart of get_corners_request: here only a "VR" serial gets through, so for a given
// serial one of the two getters refuses and the other asks the device.
int get_lens_request(KavriRynEyeTracker* t, kavri_device_t** d, KavriResearchHmdLensConfiguration* out) {
    if (!serial_starts_with(t, "VR")) return KAVRI_RYN_STATUS_VL_NOT_SUPPORTED;
    kavri_lens_configuration_t l;
    const kavri_error_t e = kavri_get_lens_configuration(*d, &l);
    if (e != KAVRI_ERROR_NO_ERROR) return convert_vl_error_code(e);
    *out = {point(l.left), point(l.right)};
    return KAVRI_RYN_STATUS_OK;
}

// Unlike the getter this has no check of the serial; the library's own answer decides whether the
// device takes the lens positions.
int set_lens_request(KavriRynEyeTracker*, kavri_device_t** d, const KavriResearchHmdLensConfiguration* c) {
    const kavri_lens_configuration_t l = {vl_point(c->left), vl_point(c->right)};
    return convert_vl_error_code(kavri_set_lens_configuration(*d, &l));
}

// Needs no conversion, since the public function uses the library's struct itself and the library
// writes straight into it.
int mounting_request(KavriRynEyeTracker*, kavri_device_t** d, kavri_geometry_mounting_t* out) {
    return convert_vl_error_code(kavri_get_geometry_mounting(*d, out));
}

// Carries the already converted library state together with the caller's text buffer, as a request
// gets a single pointer.
struct state_request {
    kavri_state_t state;
    char* text;
};

int state_string_request(KavriRynEyeTracker*, kavri_device_t** d, state_request* r) {
    return convert_vl_error_code(kavri_get_state_string(*d, r->state, r->text));
}

}  // namespace

extern "C" {

// Fills up to capacity entries, or only counts them when frequencies is NULL. The count is written
// on failure too: after "buffer too small" it is the number of entries to make room for.
KAVRI_EXPORT int kavri_ryn_get_all_gaze_output_frequencies(KavriRynEyeTracker* eyetracker, float* frequencies,
                                                           int capacity, int* count) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || count == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    list_fill l{frequencies, capacity, 0, false};
    const int status = call<frequencies_request>(eyetracker, &l);
    *count = l.count;
    return status;
}

KAVRI_EXPORT int kavri_ryn_get_gaze_output_frequency(KavriRynEyeTracker* eyetracker, float* frequency) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || frequency == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // The request lives on this stack frame and is read after call returns, so this relies on call
    // having finished with it by then. The caller's variable stays as it was on failure.
    frequency_request r{0};
    const int status = call<get_frequency_request>(eyetracker, &r);
    if (status == KAVRI_RYN_STATUS_OK) *frequency = r.value;
    return status;
}

KAVRI_EXPORT int kavri_ryn_set_gaze_output_frequency(KavriRynEyeTracker* eyetracker, float frequency) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    frequency_request r{frequency};
    return call<set_frequency_request>(eyetracker, &r);
}

// Modes is a flat block of capacity slots of mode_size bytes each, not an array of pointers; NULL
// asks for the count alone. As with the frequencies, the count is written whatever the status.
KAVRI_EXPORT int kavri_ryn_get_all_eye_tracking_modes(KavriRynEyeTracker* eyetracker, char* modes, int capacity,
                                                      int* count) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || count == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    list_fill l{modes, capacity, 0, false};
    const int status = call<modes_request>(eyetracker, &l);
    *count = l.count;
    return status;
}

// The caller's buffer needs mode_size bytes, and its content counts only if the answer is OK.
KAVRI_EXPORT int kavri_ryn_get_eye_tracking_mode(KavriRynEyeTracker* eyetracker, char* mode) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || mode == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    text_request r{nullptr, mode};
    return call<get_mode_request>(eyetracker, &r);
}

// The name is not checked here; set_mode_request compares it with the list of the device.
KAVRI_EXPORT int kavri_ryn_set_eye_tracking_mode(KavriRynEyeTracker* eyetracker, const char* mode) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || mode == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    text_request r{mode, nullptr};
    return call<set_mode_request>(eyetracker, &r);
}

KAVRI_EXPORT int kavri_ryn_set_device_name(KavriRynEyeTracker* eyetracker, const char* name) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || name == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // The name must fit the 64-byte buffer with its terminator.
    if (strnlen(name, KAVRI_DEVICE_NAME_SIZE) >= KAVRI_DEVICE_NAME_SIZE) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // The length check above is what makes strcpy fit: 63 characters and the terminator fill the
    // buffer, a name of 64 is refused.
    char copy[KAVRI_DEVICE_NAME_SIZE];
    std::strcpy(copy, name);
    text_request r{copy, nullptr};
    return call<set_name_request>(eyetracker, &r);
}

KAVRI_EXPORT int kavri_ryn_get_track_box(KavriRynEyeTracker* eyetracker, KavriResearchTrackBox* track_box) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || track_box == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return call<track_box_request>(eyetracker, track_box);
}

KAVRI_EXPORT int kavri_ryn_get_display_area_coordinates(KavriRynEyeTracker* eyetracker,
                                                        KavriRynDisplayAreaCorners* corners) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || corners == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return call<get_corners_request>(eyetracker, corners);
}

// Reads the three corners with the same request as the coordinates form, so "VR" serials are
// refused here as well, and derives the full display area from them on the caller's thread.
KAVRI_EXPORT int kavri_ryn_get_display_area(KavriRynEyeTracker* eyetracker, KavriResearchDisplayArea* display_area) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || display_area == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    KavriRynDisplayAreaCorners c;
    const int status = call<get_corners_request>(eyetracker, &c);
    if (status == KAVRI_RYN_STATUS_OK) {
        const display_area_coordinates corners = {c.top_left, c.bottom_left, c.top_right};
        display_area_convert_coordinates_to_display_area(&corners, display_area);
    }
    return status;
}

KAVRI_EXPORT int kavri_ryn_set_display_area_coordinates(KavriRynEyeTracker* eyetracker,
                                                        const KavriRynDisplayAreaCorners* corners) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || corners == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return call<set_corners_request>(eyetracker, corners);
}

KAVRI_EXPORT int kavri_ryn_get_hmd_lens_configuration(KavriRynEyeTracker* eyetracker,
                                                      KavriResearchHmdLensConfiguration* configuration) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || configuration == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return call<get_lens_request>(eyetracker, configuration);
}

KAVRI_EXPORT int kavri_ryn_set_hmd_lens_configuration(KavriRynEyeTracker* eyetracker,
                                                      const KavriResearchHmdLensConfiguration* configuration) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || configuration == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return call<set_lens_request>(eyetracker, configuration);
}

KAVRI_EXPORT int kavri_ryn_get_geometry_mounting(KavriRynEyeTracker* eyetracker,
                                                 kavri_geometry_mounting_t* geometry_mounting) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || geometry_mounting == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return call<mounting_request>(eyetracker, geometry_mounting);
}

// The state number is translated first; one without a library counterpart comes back negative and
// is refused without a request to the device.
KAVRI_EXPORT int kavri_ryn_get_state_string(KavriRynEyeTracker* eyetracker, int state, char* text) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    const int vl_state = convert_ryn_state_to_vl_state(state);
    if (vl_state < 0) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    state_request r{static_cast<kavri_state_t>(vl_state), text};
    return call<state_string_request>(eyetracker, &r);
}

// ---- allocating and forwarding forms

KAVRI_EXPORT int kavri_research_get_all_gaze_output_frequencies(KavriRynEyeTracker* eyetracker,
                                                                KavriResearchGazeOutputFrequencies** frequencies) {
    // Checking here lets the output pointer be cleared before anything can fail, so after the
    // later failures the caller holds NULL and not an old pointer.
    if (eyetracker == nullptr || frequencies == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    *frequencies = nullptr;
    float* items = nullptr;
    size_t written = 0;
    const int status =
        research_two_call::fetch_from(eyetracker, kavri_ryn_get_all_gaze_output_frequencies, items, written);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    auto* list = static_cast<KavriResearchGazeOutputFrequencies*>(std::calloc(1, sizeof(KavriResearchGazeOutputFrequencies)));
    if (list == nullptr) {
        std::free(items);
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    // From here the list owns the array, and kavri_research_free_gaze_output_frequencies releases
    // both.
    list->frequencies = items;
    list->count = written;
    *frequencies = list;
    return KAVRI_RYN_STATUS_OK;
}

KAVRI_EXPORT void kavri_research_free_gaze_output_frequencies(KavriResearchGazeOutputFrequencies* frequencies) {
    if (frequencies == nullptr) return;
    // The array goes first, as its pointer is inside the struct.
    std::free(frequencies->frequencies);
    std::free(frequencies);
}

KAVRI_EXPORT int kavri_research_get_gaze_output_frequency(KavriRynEyeTracker* eyetracker, float* frequency) {
    return kavri_ryn_get_gaze_output_frequency(eyetracker, frequency);
}

KAVRI_EXPORT int kavri_research_set_gaze_output_frequency(KavriRynEyeTracker* eyetracker, float frequency) {
    return kavri_ryn_set_gaze_output_frequency(eyetracker, frequency);
}

// Turns the flat slots of the lower call into an array of separate strings. The caller gets the
// whole list or NULL, and releases it with kavri_research_free_eye_tracking_modes.
KAVRI_EXPORT int kavri_research_get_all_eye_tracking_modes(KavriRynEyeTracker* eyetracker,
                                                           KavriResearchEyeTrackingModes** modes) {
    if (eyetracker == nullptr || modes == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    *modes = nullptr;
    char* entries = nullptr;
    size_t n = 0;
    const int status =
        research_two_call::fetch_from(eyetracker, kavri_ryn_get_all_eye_tracking_modes, entries, n, mode_size);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    auto* list = static_cast<KavriResearchEyeTrackingModes*>(std::calloc(1, sizeof(KavriResearchEyeTrackingModes)));
    // At least one element is requested, because calloc may answer NULL for a size of 0 and an
    // empty list would then look like a failed allocation. The zeroed pointers also matter for the
    // cleanup below.
    char** texts = static_cast<char**>(std::calloc(n > 0 ? n : 1, sizeof(char*)));
    bool copied = list != nullptr && texts != nullptr;
    // Stops at the first copy that fails; if one of the allocations above failed, it does not
    // start.
    for (size_t i = 0; copied && i < n; ++i) {
        texts[i] = kavri_text_copy(entries + i * mode_size);
        copied = texts[i] != nullptr;
    }
    std::free(entries);
    if (!copied) {
        // Slots that were not reached are still NULL, which free accepts: if the second of 3
        // copies fails, only the first holds a string.
        for (size_t i = 0; texts != nullptr && i < n; ++i) std::free(texts[i]);
        std::free(texts);
        std::free(list);
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    list->modes = texts;
    list->count = n;
    *modes = list;
    return KAVRI_RYN_STATUS_OK;
}

KAVRI_EXPORT void kavri_research_free_eye_tracking_modes(KavriResearchEyeTrackingModes* modes) {
    if (modes == nullptr) return;
    // Needs the count as it was filled in, since it decides how many strings are released.
    for (size_t i = 0; modes->modes != nullptr && i < modes->count; ++i) std::free(modes->modes[i]);
    std::free(modes->modes);
    std::free(modes);
}

// Reads into a local slot and returns a heap copy, which the caller releases with
// kavri_research_free_string. On failure after the argument check the caller's pointer is NULL.
KAVRI_EXPORT int kavri_research_get_eye_tracking_mode(KavriRynEyeTracker* eyetracker, char** mode) {
    if (eyetracker == nullptr || mode == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    *mode = nullptr;
    char buffer[mode_size] = {};
    const int status = kavri_ryn_get_eye_tracking_mode(eyetracker, buffer);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    *mode = kavri_text_copy(buffer);
    return *mode != nullptr ? KAVRI_RYN_STATUS_OK : KAVRI_RYN_STATUS_FATAL_ERROR;
}

KAVRI_EXPORT int kavri_research_set_eye_tracking_mode(KavriRynEyeTracker* eyetracker, const char* mode) {
    return kavri_ryn_set_eye_tracking_mode(eyetracker, mode);
}

KAVRI_EXPORT int kavri_research_get_track_box(KavriRynEyeTracker* eyetracker, KavriResearchTrackBox* track_box) {
    // Because this check comes first, a NULL argument is "invalid parameter" here even before
    // initialization, where the lower function would answer "not initialized".
    if (eyetracker == nullptr || track_box == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return kavri_ryn_get_track_box(eyetracker, track_box);
}

KAVRI_EXPORT int kavri_research_get_display_area(KavriRynEyeTracker* eyetracker,
                                                 KavriResearchDisplayArea* display_area) {
    if (eyetracker == nullptr || display_area == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return kavri_ryn_get_display_area(eyetracker, display_area);
}

KAVRI_EXPORT int kavri_research_set_display_area(KavriRynEyeTracker* eyetracker,
                                                 const KavriResearchDisplayArea* display_area) {
    if (eyetracker == nullptr || display_area == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // Three corners are all that is passed on; other fields of the display area have no influence
    // on what is set. The order is that of KavriRynDisplayAreaCorners, with bottom left in the
    // middle.
    const KavriRynDisplayAreaCorners c = {display_area->top_left, display_area->bottom_left, display_area->top_right};
    return kavri_ryn_set_display_area_coordinates(eyetracker, &c);
}

KAVRI_EXPORT int kavri_research_get_hmd_lens_configuration(KavriRynEyeTracker* eyetracker,
                                                           KavriResearchHmdLensConfiguration* configuration) {
    if (eyetracker == nullptr || configuration == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return kavri_ryn_get_hmd_lens_configuration(eyetracker, configuration);
}

KAVRI_EXPORT int kavri_research_set_hmd_lens_configuration(KavriRynEyeTracker* eyetracker,
                                                           const KavriResearchHmdLensConfiguration* configuration) {
    return kavri_ryn_set_hmd_lens_configuration(eyetracker, configuration);
}

KAVRI_EXPORT int kavri_research_get_geometry_mounting(KavriRynEyeTracker* eyetracker,
                                                      kavri_geometry_mounting_t* geometry_mounting) {
    return kavri_ryn_get_geometry_mounting(eyetracker, geometry_mounting);
}

KAVRI_EXPORT int kavri_research_set_device_name(KavriRynEyeTracker* eyetracker, const char* name) {
    if (eyetracker == nullptr || name == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    if (strnlen(name, KAVRI_DEVICE_NAME_SIZE) >= KAVRI_DEVICE_NAME_SIZE) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return kavri_ryn_set_device_name(eyetracker, name);
}

// Releases the text from kavri_research_get_eye_tracking_mode; NULL is allowed.
KAVRI_EXPORT void kavri_research_free_string(char* text) { std::free(text); }
}
