// The legacy-only operations: features of legacy trackers outside the
// contract that the streaming client reaches directly (eye and clean-IR
// images, raw gaze, the foveated point, the sync port, notifications,
// illumination, face types, extensions, stream listings, diagnostics,
// configuration keys, display information, statistics), the records their
// callbacks get, and the restart of their streams after a connection.
#include <cmath>
#include <cstring>

#include "platmod/platmod_streams.h"

namespace {

// ------------------------------------------------------------ result maps

constexpr platmod_result_row kKtpRows[] = {
    {TRACKER_ERROR_NO_ERROR, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_INTERNAL, KAVRI_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_CONNECTION_FAILED, KAVRI_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, KAVRI_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_NOT_SUPPORTED, KAVRI_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_INVALID_PARAMETER, KAVRI_ERROR_INVALID_PARAMETER},
    {TRACKER_ERROR_ALLOCATION_FAILED, KAVRI_ERROR_ALLOCATION_FAILED},
    {TRACKER_ERROR_OPERATION_FAILED, KAVRI_ERROR_OPERATION_FAILED},
};
// Base map: the image, face type and dump maps name it as their third argument, so their own rows
// need only hold what differs. TRACKER_ERROR_INTERNAL is told as a failed connection here, not as
// KAVRI_ERROR_INTERNAL.
constexpr platmod_result_map kKtp = platmod_make_map(kKtpRows, KAVRI_ERROR_INTERNAL);

// Image streams: an unreachable tracker keeps the subscription.
constexpr platmod_result_row kImageStartRows[] = {
    {TRACKER_ERROR_CONNECTION_FAILED, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, KAVRI_ERROR_TOO_MANY_SUBSCRIBERS},
};
// Without a success row of its own, like the start rows above: success comes from kKtp behind it.
constexpr platmod_result_row kImageStopRows[] = {
    {TRACKER_ERROR_CONNECTION_FAILED, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, KAVRI_ERROR_NO_ERROR},
};
// The gaze stream and the sync port.
constexpr platmod_result_row kGazeStartRows[] = {
    {TRACKER_ERROR_NO_ERROR, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_NOT_SUPPORTED, KAVRI_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, KAVRI_ERROR_TOO_MANY_SUBSCRIBERS},
};
// No map stands behind the gaze rows, so success needs a row here too. The start rows without the
// subscriber limit, which stopping has no row for.
constexpr platmod_result_row kGazeStopRows[] = {
    {TRACKER_ERROR_NO_ERROR, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_NOT_SUPPORTED, KAVRI_ERROR_NOT_SUPPORTED},
};
constexpr platmod_result_row kTrackBoxRows[] = {
    {TRACKER_ERROR_NO_ERROR, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_INVALID_PARAMETER, KAVRI_ERROR_INVALID_PARAMETER},
    {TRACKER_ERROR_CONNECTION_FAILED, KAVRI_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, KAVRI_ERROR_CONNECTION_FAILED},
};
// A tracker that answers "not supported" has answered the question: the call succeeds and the
// caller reads the no from its output value. Only an unreachable tracker is an error.
constexpr platmod_result_row kCapabilityRows[] = {
    {TRACKER_ERROR_NO_ERROR, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_NOT_SUPPORTED, KAVRI_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, KAVRI_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, KAVRI_ERROR_CONNECTION_FAILED},
};
// TRACKER_ERROR_BAD_STATE has no row in kKtp; this map and the next each give it the meaning it
// has for their one operation.
constexpr platmod_result_row kFaceTypeSetRows[] = {
    {TRACKER_ERROR_BAD_STATE, KAVRI_ERROR_OPERATION_FAILED},
};
constexpr platmod_result_row kDumpRows[] = {
    {TRACKER_ERROR_BAD_STATE, KAVRI_ERROR_CALIBRATION_BUSY},
};
// Keyed by the services' error codes, not the tracker's. Use it and kStatisticsRows only on
// results of services_ calls, since answer() takes a plain int32_t and would not notice a mix-up.
constexpr platmod_result_row kDisplayInfoRows[] = {
    {SERVICES_ERROR_NO_ERROR, KAVRI_ERROR_NO_ERROR},
    {SERVICES_ERROR_BUFFER_TOO_SMALL, KAVRI_ERROR_NOT_AVAILABLE},
    {SERVICES_ERROR_CONNECTION_FAILED, KAVRI_ERROR_CONNECTION_FAILED},
    {SERVICES_ERROR_TRANSACTION_MISMATCH, KAVRI_ERROR_CONNECTION_FAILED},
    {SERVICES_ERROR_UNEXPECTED_RESPONSE, KAVRI_ERROR_CONNECTION_FAILED},
    {SERVICES_ERROR_INVALID_DATA, KAVRI_ERROR_CONNECTION_FAILED},
    {SERVICES_ERROR_INTERNAL, KAVRI_ERROR_CONNECTION_FAILED},
    {SERVICES_ERROR_TIMED_OUT, KAVRI_ERROR_CONNECTION_FAILED},
    {SERVICES_ERROR_NOT_SUPPORTED, KAVRI_ERROR_NOT_SUPPORTED},
    {SERVICES_ERROR_ALREADY_SUBSCRIBED, KAVRI_ERROR_ALREADY_SUBSCRIBED},
    {SERVICES_ERROR_NOT_SUBSCRIBED, KAVRI_ERROR_NOT_SUBSCRIBED},
    {SERVICES_ERROR_OPERATION_FAILED, KAVRI_ERROR_OPERATION_FAILED},
};
// Much narrower than the display rows: failed connections and time-outs have no row here.
constexpr platmod_result_row kStatisticsRows[] = {
    {SERVICES_ERROR_NO_ERROR, KAVRI_ERROR_NO_ERROR},
    {SERVICES_ERROR_BUFFER_TOO_SMALL, KAVRI_ERROR_NOT_AVAILABLE},
    {SERVICES_ERROR_NOT_SUPPORTED, KAVRI_ERROR_NOT_SUPPORTED},
};

// The maps with &kKtp at the end rely on its rows for everything they do not list; those without
// it must list every result they tell apart.
constexpr platmod_result_map kImageStart = platmod_make_map(kImageStartRows, KAVRI_ERROR_INTERNAL, &kKtp);
constexpr platmod_result_map kImageStop = platmod_make_map(kImageStopRows, KAVRI_ERROR_INTERNAL, &kKtp);
constexpr platmod_result_map kGazeStart = platmod_make_map(kGazeStartRows, KAVRI_ERROR_INTERNAL);
constexpr platmod_result_map kGazeStop = platmod_make_map(kGazeStopRows, KAVRI_ERROR_INTERNAL);
constexpr platmod_result_map kTrackBox = platmod_make_map(kTrackBoxRows, KAVRI_ERROR_INTERNAL);
constexpr platmod_result_map kCapability = platmod_make_map(kCapabilityRows, KAVRI_ERROR_INTERNAL);
constexpr platmod_result_map kFaceTypeSet = platmod_make_map(kFaceTypeSetRows, KAVRI_ERROR_INTERNAL, &kKtp);
constexpr platmod_result_map kDump = platmod_make_map(kDumpRows, KAVRI_ERROR_INTERNAL, &kKtp);
constexpr platmod_result_map kDisplayInfo = platmod_make_map(kDisplayInfoRows, KAVRI_ERROR_INTERNAL);
constexpr platmod_result_map kStatistics = platmod_make_map(kStatisticsRows, KAVRI_ERROR_INTERNAL);

// Translates a tracker or services result through the map and logs it only if the translated value
// is an error. A result mapped to KAVRI_ERROR_NO_ERROR, such as a lost connection while an image
// stream starts, therefore leaves no log line here.
kavri_error_t answer(const platmod_t* m, const platmod_result_map& map, int32_t result, int line,
                     const char* function) {
    const auto e = static_cast<kavri_error_t>(platmod_map_result(map, result));
    if (e != KAVRI_ERROR_NO_ERROR) platmod_report_kavri(m, line, e, function);
    return e;
}

// Both macros use the locals m and function, which ENTER declares, so they work only after it. As
// macros they take __LINE__ at the place of use, and the log names the operation's own line.
#define ANSWER(map, result) answer(m, (map), (result), __LINE__, function)
#define REFUSE(error) platmod_report_kavri(m, __LINE__, (error), function)

// A module, not inside one of its callbacks, started.
kavri_error_t enter(const platmod_t* m, int line, const char* function) {
    // Returned without a report, as the report itself takes the module.
    if (m == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // Its callbacks run under the module's locks: calling in would deadlock.
    if (platmod_in_callback(m)) return platmod_report_kavri(m, line, KAVRI_ERROR_CALLBACK_IN_PROGRESS, function);
    // Checked after the callback test, so a call from inside a callback gets the callback error
    // whatever the started flag says.
    if (!m->started.load()) return platmod_report_kavri(m, line, KAVRI_ERROR_INTERNAL, function);
    return KAVRI_ERROR_NO_ERROR;
}

// Opens an operation: declares function and m for ANSWER and REFUSE, then leaves the operation if
// enter() refuses. It declares names, so it stands once, as a statement of its own at the top of a
// function that returns kavri_error_t. The final return has no semicolon; the one after
// ENTER(module) closes it.
#define ENTER(module)                                                                \
    const char* const function = __func__;                                           \
    platmod_t* const m = (module);                                                   \
    if (const kavri_error_t entered = enter(m, __LINE__, function); entered != 0)     \
    return entered

// A text shorter than the prefix does not match, because its terminating zero differs from the
// prefix's next character: "QRM0" does not start with "QRM08".
bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The four models whose illumination is the low-blink mode.
bool low_blink_model(platmod_t* m) {
    // The serial number is read under status_lock, held until all prefixes are compared. It is
    // released on return, so callers can go on to the tracker or to user callbacks without it.
    platmod_lock lock(m->status_lock);
    for (const char* prefix : {"QRM08", "QRM07", "QRM09", "QRM10"})
        if (starts_with(m->serial_number, prefix)) return true;
    return false;
}

// ----------------------------------------------------------- stream ids

constexpr tracker_stream_id_t kNoStreamType = TRACKER_STREAM_UNKNOWN;

// kavri_stream_id_t to the tracker's stream type; 0 where the tracker has none.
constexpr tracker_stream_id_t kTypeOfId[] = {
    kNoStreamType,                    // 0
    TRACKER_STREAM_GAZE,              // 1
    TRACKER_STREAM_IMAGE,             // 2
    TRACKER_STREAM_CLEAN_IR,          // 3
    TRACKER_STREAM_PRESENCE,          // 4
    TRACKER_STREAM_WEARABLE,          // 5
    TRACKER_STREAM_1290,              // 6
    TRACKER_STREAM_CUSTOM,            // 7
    TRACKER_STREAM_DIAGNOSTICS_IMAGE, // 8
    TRACKER_STREAM_DIGITAL_SYNCPORT,  // 9
    kNoStreamType,                    // 10, head pose comes from velmo services
    TRACKER_STREAM_IMAGE_COLLECTION,  // 11
    TRACKER_STREAM_CUSTOM,            // 12
    kNoStreamType,                    // 13
    kNoStreamType,                    // 14
    TRACKER_STREAM_UNDECODED,         // 15
};

// The tracker's stream types 1 to 13 to kavri_stream_id_t; 0 for any other.
constexpr kavri_stream_id_t kIdOfType[] = {
    KAVRI_STREAM_ID_NONE,
    KAVRI_STREAM_ID_GAZE,
    KAVRI_STREAM_ID_EYE_IMAGE,
    KAVRI_STREAM_ID_CLEAN_IR_IMAGE,
    KAVRI_STREAM_ID_USER_PRESENCE,
    KAVRI_STREAM_ID_WEARABLE,
    KAVRI_STREAM_ID_6,
    KAVRI_STREAM_ID_CUSTOM,
    KAVRI_STREAM_ID_DIAGNOSTICS_IMAGE,
    KAVRI_STREAM_ID_DIGITAL_SYNCPORT,
    KAVRI_STREAM_ID_HEAD_POSE,
    KAVRI_STREAM_ID_IMAGE_COLLECTION,
    KAVRI_STREAM_ID_14,
    KAVRI_STREAM_ID_UNDECODED,
};

// The cast to unsigned lets one comparison catch both ends: -1 becomes 4294967295 and 16 is past
// the last entry, and both give kNoStreamType. The table is indexed by the id's number, so an
// entry inserted in the middle would shift all later ones.
tracker_stream_id_t type_of_id(kavri_stream_id_t id) {
    const auto index = static_cast<uint32_t>(id);
    return index < sizeof kTypeOfId / sizeof kTypeOfId[0] ? kTypeOfId[index] : kNoStreamType;
}

// Not a full inverse of type_of_id: ids 7 and 12 both lead to TRACKER_STREAM_CUSTOM, but a type
// leads back to one id only. The table has 14 entries, so a type of 14 or more gives
// KAVRI_STREAM_ID_NONE.
kavri_stream_id_t id_of_type(tracker_stream_id_t type) {
    const auto index = static_cast<uint32_t>(type);
    return index < sizeof kIdOfType / sizeof kIdOfType[0] ? kIdOfType[index] : KAVRI_STREAM_ID_NONE;
}

// How many of a stream's listed columns are among the wanted ones.
struct column_count_t {
    // Borrowed from the caller of the enumeration, which must keep the array alive until it is
    // over.
    const uint32_t* wanted;
    size_t wanted_count;
    int matches;
};

// Called by the tracker client for a listed column; user_data is the column_count_t on
// stream_has_columns' stack.
void count_column(const tracker_stream_type_column_t* column, void* user_data) {
    auto* count = static_cast<column_count_t*>(user_data);
    for (size_t i = 0; i < count->wanted_count; ++i)
        if (column->id == count->wanted[i]) ++count->matches;
}

// True only if the stream exists and lists every wanted column. N is taken from the array itself,
// so the count cannot drift from the list.
template <size_t N>
bool stream_has_columns(platmod_t* m, tracker_stream_id_t type, const uint32_t (&wanted)[N]) {
    // A stream type the tracker does not have is answered here, without asking for its columns.
    if (!platmod_has_stream_type(m, type)) return false;
    column_count_t count = {wanted, N, 0};
    // A failed enumeration counts as no; the callers cannot tell it from a missing column and
    // report success with "not supported".
    if (tracker_enumerate_stream_type_columns(m->tracker, type, count_column, &count) != TRACKER_ERROR_NO_ERROR)
        return false;
    // Three of four wanted columns are not enough: 3 == 4 is false.
    return count.matches == static_cast<int>(N);
}

// ------------------------------------------------------ stream subscribes

constexpr platmod_outcome_map_t kImageStarted = platmod_outcomes_of(kImageStart);
// The result maps in the form the stream rows point to. The rows are constexpr and keep the
// addresses of these objects, so they must have static storage, as they do at namespace scope.
constexpr platmod_outcome_map_t kImageStopped = platmod_outcomes_of(kImageStop);
constexpr platmod_outcome_map_t kGazeStarted = platmod_outcomes_of(kGazeStart);
constexpr platmod_outcome_map_t kGazeStopped = platmod_outcomes_of(kGazeStop);

// Unsubscribing an empty slot is an error of this family, logged.
constexpr platmod_stream_row_t legacy_row(platmod_slot_t slot, platmod_start_kind_t kind,
                                          tracker_stream_id_t required, bool image,
                                          tracker_error_t (*start)(tracker_t*), tracker_error_t (*stop)(tracker_t*),
                                          const platmod_outcome_map_t* started, const platmod_outcome_map_t* stopped) {
    // Filled by position, so the order must follow the fields of platmod_stream_row_t. The values
    // not taken from a parameter are what all rows of this family share.
    return {slot,  kind,    PLATMOD_NOT_ANNOUNCED, required, image, start, stop, started, stopped,
            KAVRI_ERROR_NOT_SUBSCRIBED, true};
}

// Needs the tracker to have TRACKER_STREAM_IMAGE. Its outcomes come from the image maps, so an
// unreachable tracker counts as started and the restart after a connection picks the stream up.
constexpr platmod_stream_row_t kImage = legacy_row(SLOT_IMAGE, START_TRACKER_STREAM, TRACKER_STREAM_IMAGE, true,
                                                   tracker_image_start, tracker_image_stop, &kImageStarted, &kImageStopped);
// Shares the outcome maps with kImage but has its own slot and tracker calls, so the two can be
// subscribed independently.
constexpr platmod_stream_row_t kCleanIr =
    legacy_row(SLOT_CLEAN_IR, START_TRACKER_STREAM, TRACKER_STREAM_CLEAN_IR, true, tracker_clean_ir_start,
               tracker_clean_ir_stop, &kImageStarted, &kImageStopped);
// No start and stop functions of its own: this row and kFoveated both carry START_GAZE_REFERENCE,
// and both records are built from the same tracker_gaze_data_t.
constexpr platmod_stream_row_t kGazeRaw =
    legacy_row(SLOT_GAZE_RAW, START_GAZE_REFERENCE, 0, false, nullptr, nullptr, &kGazeStarted, &kGazeStopped);
constexpr platmod_stream_row_t kFoveated =
    legacy_row(SLOT_FOVEATED_POINT, START_GAZE_REFERENCE, 0, false, nullptr, nullptr, &kGazeStarted, &kGazeStopped);
// Has tracker calls of its own but takes the gaze outcomes, so here too an unreachable tracker
// does not fail the subscription.
constexpr platmod_stream_row_t kSyncport =
    legacy_row(SLOT_SYNCPORT, START_SYNCPORT, 0, false, tracker_digital_syncport_data_start,
               tracker_digital_syncport_data_stop, &kGazeStarted, &kGazeStopped);
// Nothing to start on the tracker, hence the null functions and outcome maps, and hence its
// absence from kRestarted.
constexpr platmod_stream_row_t kNotifications =
    legacy_row(SLOT_NOTIFICATIONS, START_NONE, 0, false, nullptr, nullptr, nullptr, nullptr);

// What the post-connect hook starts again, in this order.
constexpr const platmod_stream_row_t* kRestarted[] = {&kSyncport, &kGazeRaw, &kFoveated, &kImage, &kCleanIr};

// The stream code shared between families works with plain int32_t errors; these two adapt enter()
// and the report to that signature.
int32_t legacy_enter(platmod_t* m, int line, const char* function) { return enter(m, line, function); }
int32_t legacy_refuse(const platmod_t* m, int line, int32_t error, const char* function) {
    return platmod_report_kavri(m, line, static_cast<kavri_error_t>(error), function);
}

// Handed to the shared subscribe and unsubscribe code. Through it the stream operations get the
// same entry checks and the same logging as those that use ENTER.
constexpr platmod_stream_family_t kLegacy = {legacy_enter, legacy_refuse, KAVRI_ERROR_INVALID_PARAMETER,
                                             KAVRI_ERROR_NOT_SUPPORTED, KAVRI_ERROR_ALREADY_SUBSCRIBED, true};

// ------------------------------------------------------- callback adapters

template <typename Callback>
struct forward_t {
    // Pairs the user's callback with its user_data, so that one void pointer can carry both
    // through the tracker client. The operations keep it on their stack, so the tracker must be
    // done calling back when the enumerating call returns.
    Callback callback;
    void* user_data;
};

// The record is built on this stack frame and handed over by address: the user's callback must
// copy what it wants to keep.
void forward_stream_type(const tracker_stream_type_t* type, void* user_data) {
    const auto* to = static_cast<const forward_t<kavri_stream_type_callback_t>*>(user_data);
    kavri_stream_type_t r = {};
    // Types without an id are still passed on, with KAVRI_STREAM_ID_NONE, so the caller sees the
    // name and description of a stream it cannot subscribe to by id.
    r.stream_id = id_of_type(type->id);
    r.parameter = type->parameter;
    // Bounded by the size of the destination, not of the tracker's text.
    terminated_string_copy(r.name, type->name, sizeof r.name);
    terminated_string_copy(r.description, type->description, sizeof r.description);
    to->callback(&r, to->user_data);
}

// As with stream types, the record lives only for the duration of the callback.
void forward_column(const tracker_stream_type_column_t* column, void* user_data) {
    const auto* to = static_cast<const forward_t<kavri_stream_type_column_callback_t>*>(user_data);
    kavri_stream_type_column_t r = {};
    r.column_id = column->id;
    r.parameter1 = column->parameter1;
    r.parameter2 = column->parameter2;
    terminated_string_copy(r.name, column->name, sizeof r.name);
    terminated_string_copy(r.description, column->description, sizeof r.description);
    to->callback(&r, to->user_data);
}

// Serves both extension listings. The tracker's first, second and third fields become id, version
// and value.
void forward_extension(const tracker_extension_t* extension, void* user_data) {
    const auto* to = static_cast<const forward_t<kavri_extension_callback_t>*>(user_data);
    kavri_extension_t r = {};
    r.id = extension->first;
    r.version = extension->second;
    terminated_string_copy(r.name, extension->name, sizeof r.name);
    r.value = extension->third;
    to->callback(&r, to->user_data);
}

// The user's callback never gets a null name; a missing one arrives as an empty string. Used for
// both illumination modes and face types.
void forward_name(const char* name, void* user_data) {
    const auto* to = static_cast<const forward_t<kavri_name_callback_t>*>(user_data);
    to->callback(name != nullptr ? name : "", to->user_data);
}

// The data is passed on by pointer without a copy, so it belongs to the tracker client and is good
// for the callback only.
void forward_data(const void* data, size_t size, void* user_data) {
    const auto* to = static_cast<const forward_t<kavri_data_callback_t>*>(user_data);
    to->callback(data, size, to->user_data);
}

// Added as unsigned numbers, because signed overflow is undefined in C++ while unsigned addition
// wraps. A negative offset works too: 1000 and -300 give 700.
int64_t offset_time(int64_t t, int64_t offset) {
    return static_cast<int64_t>(static_cast<uint64_t>(t) + static_cast<uint64_t>(offset));
}

// (8 x size) / (width x height) - header bits, in 64 bits and more: a 32-bit
// product wraps to 0 at 65536 x 65536. No area gives 0.
int32_t padding_bits(uint64_t size, uint32_t width, uint32_t height, uint32_t bits) {
    // One factor is widened before the multiplication; widening the finished product would come
    // too late.
    const uint64_t area = static_cast<uint64_t>(width) * height;
    if (area == 0) return 0;
    // The byte count is 64 bits wide, so eight times it may need more; the 128-bit step keeps
    // those bits. The division rounds down to whole bits per pixel.
    const auto depth = static_cast<uint64_t>((static_cast<unsigned __int128>(size) * 8u) / area);
    // 640 x 480 pixels in 614400 bytes are 16 bits per pixel; with 10 bits in the header, 6 are
    // padding. If the header claims more than the data holds, the result is negative: 8 stored and
    // 10 claimed give -2.
    return static_cast<int32_t>(static_cast<uint32_t>(depth - bits));
}

// Both 0 and 1 count as valid; 2 and above do not.
bool valid_eye(uint32_t validity) { return validity < 2; }

// Turns the tracker's flags into a strict 0 or 1: only exactly 1 means present, so a 2 becomes 0.
uint32_t present(uint32_t flag) { return flag == 1 ? 1u : 0u; }

kavri_point3d_t p3(const tracker_point3d_t& p) { return {p.x, p.y, p.z}; }
kavri_point2d_t p2(const tracker_point2d_t& p) { return {p.x, p.y}; }

}  // namespace

// ------------------------------------------------------------- records

kavri_gaze_raw_t platmod_gaze_raw_record(const tracker_gaze_data_t& s) {
    kavri_gaze_raw_t r;
    // Fields not set below stay 0, and memset clears the padding between fields as well, so no
    // stack contents go out with the record.
    std::memset(&r, 0, sizeof r);
    // The tracker's own time, unshifted: unlike the foveated point and image records, this one is
    // built without a clock offset.
    r.timestamp_us = s.timestamp;
    // Filled by position; the order must match the fields of the per-eye struct, and the right eye
    // below must follow the same order.
    r.left = {p3(s.left_gaze_origin), p3(s.left_eye_position_normalized), p3(s.left_gaze_point_3d),
              p2(s.left_gaze_point_2d), s.left_pupil_diameter, s.left_validity};
    r.right = {p3(s.right_gaze_origin), p3(s.right_eye_position_normalized), p3(s.right_gaze_point_3d),
               p2(s.right_gaze_point_2d), s.right_pupil_diameter, s.right_validity};
    r.combined_gaze_point_2d = p2(s.combined_gaze_point_2d);
    r.combined_gaze_point_validity = s.combined_gaze_point_validity;
    r.syncport = {present(s.syncport_present), s.syncport_value};
    // Pairs of presence flag and value. The order is that of the public array, not of the column
    // numbers: column 22 comes before column 21, so values[6] is column 22.
    const uint32_t values[KAVRI_GAZE_RAW_VALUES][2] = {
        {s.column15_present, s.column15}, {s.column16_present, s.column16}, {s.column17_present, s.column17},
        {s.column18_present, s.column18}, {s.column19_present, s.column19}, {s.column20_present, s.column20},
        {s.column22_present, s.column22}, {s.column21_present, s.column21}};
    // The value is copied even if its flag says absent, so a reader must look at the flag first.
    // The same holds for the sync port above and the extra points below.
    for (int i = 0; i < KAVRI_GAZE_RAW_VALUES; ++i) r.values[i] = {present(values[i][0]), values[i][1]};
    r.left_extra_point_present = present(s.left_extra_point_present);
    r.left_extra_point = p3(s.left_extra_point);
    r.right_extra_point_present = present(s.right_extra_point_present);
    r.right_extra_point = p3(s.right_extra_point);
    // The eye-openness values are their own stream's.
    return r;
}

// Turns a gaze sample into one steady point. The last reported point is kept in the module between
// samples; it is read and written here without taking a lock, so calls for one module must not
// overlap.
kavri_foveated_rendering_gaze_point_t platmod_foveated_point(platmod_t* m, const tracker_gaze_data_t& s,
                                                            int64_t clock_offset_us) {
    kavri_foveated_rendering_gaze_point_t r = {};
    r.timestamp_us = offset_time(s.timestamp, clock_offset_us);
    const bool left = valid_eye(s.left_validity), right = valid_eye(s.right_validity);
    // With neither eye valid, validity stays 0 and the stored point is neither changed nor
    // compared; the record then repeats the last point.
    if (left || right) {
        float x, y;
        // Two valid eyes give the midpoint: x of 0.40 and 0.50 gives 0.45. With one valid eye its
        // point is taken as it is.
        if (left && right) {
            x = (s.left_gaze_point_2d.x + s.right_gaze_point_2d.x) * 0.5f;
            y = (s.left_gaze_point_2d.y + s.right_gaze_point_2d.y) * 0.5f;
        } else {
            const tracker_point2d_t& p = left ? s.left_gaze_point_2d : s.right_gaze_point_2d;
            x = p.x, y = p.y;
        }
        // Small moves keep the reported point still.
        const double dx = static_cast<double>(x) - m->foveated_x, dy = static_cast<double>(y) - m->foveated_y;
        // The distance is to the last reported point, not to the last sample, so a slow drift
        // still gets through once it adds up. From (0.50, 0.50), a sample at (0.51, 0.51) is 0.014
        // away and ignored; (0.52, 0.51) is 0.022 away and taken. The negated comparison matters
        // for NaN: a NaN distance takes the new point, so a stored NaN is replaced by the next
        // good sample and does not stick.
        if (!(std::sqrt(dx * dx + dy * dy) <= 0.02)) m->foveated_x = x, m->foveated_y = y;
        // Set even when the move was too small to take: the eyes were seen, only the point stands
        // still.
        r.validity = 1;
    }
    // Outside the block, so that every record carries the stored point, valid or not.
    r.x = m->foveated_x;
    r.y = m->foveated_y;
    return r;
}

// The record refers to the caller's pixels and does not copy them, so it is good only as long as
// that buffer.
kavri_image_t platmod_image_record(const tracker_image_t& h, const void* pixels, int64_t clock_offset_us) {
    kavri_image_t r = {};
    r.timestamp_us = offset_time(h.timestamp, clock_offset_us);
    r.bits_per_pixel = h.bits_per_pixel;
    r.padding_bits_per_pixel = padding_bits(h.image_size, h.width, h.height, h.bits_per_pixel);
    r.width = h.width;
    r.height = h.height;
    r.data = pixels;
    return r;
}

// Built like the image record, with the same borrowed pixels, plus the marker.
kavri_clean_ir_image_t platmod_clean_ir_record(const tracker_clean_ir_t& h, const void* pixels,
                                               int64_t clock_offset_us) {
    kavri_clean_ir_image_t r = {};
    r.timestamp_us = offset_time(h.timestamp, clock_offset_us);
    r.bits_per_pixel = h.bits_per_pixel;
    r.padding_bits_per_pixel = padding_bits(h.image_size, h.width, h.height, h.bits_per_pixel);
    r.width = h.width;
    r.height = h.height;
    r.data = pixels;
    // Exactly 1 sets the marker; any other flag value reads as 0.
    r.marker = h.column6_flag == 1 ? 1 : 0;
    return r;
}

// Returns false for a type with no public counterpart. The output is cleared first, so it holds
// zeros in that case and must not be delivered.
bool platmod_notification_record(const tracker_notification_t& n, kavri_notification_t* out) {
    std::memset(out, 0, sizeof *out);
    switch (n.type) {
        case TRACKER_NOTIFICATION_TRACK_BOX_CHANGED:
            out->type = KAVRI_NOTIFICATION_TYPE_TRACK_BOX_CHANGED;
            out->value_type = KAVRI_NOTIFICATION_VALUE_TYPE_NONE;
            return true;
        // Two tracker notifications become one public type; which of them it was is kept in the
        // state, 1 for entered and 0 for left.
        case TRACKER_NOTIFICATION_POWER_SAVE_ENTERED:
        case TRACKER_NOTIFICATION_POWER_SAVE_LEFT:
            out->type = KAVRI_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED;
            out->value_type = KAVRI_NOTIFICATION_VALUE_TYPE_STATE;
            out->value.state = n.type == TRACKER_NOTIFICATION_POWER_SAVE_ENTERED ? 1 : 0;
            return true;
        case TRACKER_NOTIFICATION_COMBINED_GAZE_EYE_SELECTION_CHANGED:
            out->type = KAVRI_NOTIFICATION_TYPE_COMBINED_GAZE_EYE_SELECTION_CHANGED;
            out->value_type = KAVRI_NOTIFICATION_VALUE_TYPE_ENABLED_EYE;
            // Any value other than left or right is told as both eyes.
            out->value.enabled_eye = n.value.enabled_eye == TRACKER_ENABLED_EYE_LEFT    ? KAVRI_ENABLED_EYE_LEFT
                                     : n.value.enabled_eye == TRACKER_ENABLED_EYE_RIGHT ? KAVRI_ENABLED_EYE_RIGHT
                                                                                        : KAVRI_ENABLED_EYE_BOTH;
            return true;
        case TRACKER_NOTIFICATION_FACE_TYPE_CHANGED:
            out->type = KAVRI_NOTIFICATION_TYPE_FACE_TYPE_CHANGED;
            out->value_type = KAVRI_NOTIFICATION_VALUE_TYPE_STRING;
            // The text is copied into the record and cut to its size, so it does not depend on the
            // tracker's notification afterwards.
            terminated_string_copy(out->value.string, n.value.text, sizeof out->value.string);
            return true;
        default: return false;
    }
}

// ------------------------------------------------------- after connecting

void platmod_restart_legacy_streams(platmod_t* m) {
    // Which slots were in use, noted under the lock so that the restarts below can run without it.
    bool set[sizeof kRestarted / sizeof kRestarted[0]];
    {
        // Held only while the slots are read. Keeping it during the restarts would hold up
        // everything else that needs callback_lock while the tracker is being asked.
        platmod_lock lock(m->callback_lock);
        for (size_t i = 0; i < sizeof kRestarted / sizeof kRestarted[0]; ++i)
            set[i] = m->slots[kRestarted[i]->slot].callback != nullptr;
    }
    // The slots stay set whatever the tracker answers; their unsubscribes
    // give back what is counted here.
    for (size_t i = 0; i < sizeof kRestarted / sizeof kRestarted[0]; ++i) {
        if (!set[i]) continue;
        // A failure is logged and the loop goes on, so one stream the tracker refuses does not
        // keep the later ones from starting.
        const tracker_error_t e = platmod_stream_restart(m, *kRestarted[i]);
        if (e != TRACKER_ERROR_NO_ERROR) PLATMOD_FAIL_TRACKER(m, PLATMOD_FILE_RUNTIME, e);
    }
}

// ------------------------------------------------------------ operations

extern "C" {

// Makes the subscribe and unsubscribe functions of one stream. They have no ENTER: the entry
// checks come through kLegacy. The callback is stored under a common function type and must be
// cast back to callback_type before it is called. __func__ gives the generated function's name, so
// the log tells the streams apart.
#define PLATMOD_KTP_STREAM(name, stream, callback_type)                                                       \
    kavri_error_t platmod_ktp_##name##_subscribe(platmod_t* module, callback_type callback, void* user_data) { \
        return static_cast<kavri_error_t>(platmod_stream_subscribe(                                            \
            module, kLegacy, stream, reinterpret_cast<platmod_any_callback_t>(callback), user_data, __func__)); \
    }                                                                                                          \
    kavri_error_t platmod_ktp_##name##_unsubscribe(platmod_t* module) {                                        \
        return static_cast<kavri_error_t>(platmod_stream_unsubscribe(module, kLegacy, stream, __func__));      \
    }

// The first argument becomes part of the public names: image gives platmod_ktp_image_subscribe and
// platmod_ktp_image_unsubscribe.
PLATMOD_KTP_STREAM(image, kImage, kavri_image_callback_t)
PLATMOD_KTP_STREAM(clean_ir, kCleanIr, kavri_clean_ir_image_callback_t)
PLATMOD_KTP_STREAM(gaze_raw, kGazeRaw, kavri_gaze_raw_callback_t)
PLATMOD_KTP_STREAM(foveated_rendering_gaze_point, kFoveated, kavri_foveated_rendering_gaze_point_callback_t)
PLATMOD_KTP_STREAM(digital_syncport, kSyncport, kavri_digital_syncport_callback_t)
PLATMOD_KTP_STREAM(notifications, kNotifications, kavri_notification_callback_t)

kavri_error_t platmod_ktp_get_track_box(platmod_t* module, kavri_track_box_t* track_box) {
    ENTER(module);
    if (track_box == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    tracker_track_box_t box = {};
    const tracker_error_t e = tracker_get_track_box(m->tracker, &box);
    // The caller's track box is written only on success; after an error it keeps its former
    // contents.
    if (e == TRACKER_ERROR_NO_ERROR) {
        // Ties each position in the tracker's corner array to a named field: 0 is front upper
        // right, 4 is back upper right, 7 is back lower right. The order of this list is the whole
        // mapping.
        kavri_point3d_t* corners[8] = {&track_box->front_upper_right, &track_box->front_upper_left,
                                       &track_box->front_lower_left,  &track_box->front_lower_right,
                                       &track_box->back_upper_right,  &track_box->back_upper_left,
                                       &track_box->back_lower_left,   &track_box->back_lower_right};
        for (int i = 0; i < 8; ++i) *corners[i] = p3(box.corners[i]);
    }
    return ANSWER(kTrackBox, e);
}

kavri_error_t platmod_ktp_capability_supported_face_type(platmod_t* module, kavri_supported_t* supported) {
    ENTER(module);
    if (supported == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    tracker_capabilities_t capabilities = {};
    // The output is written whatever the result, as "not supported" on any failure. A tracker that
    // does not know the question then gives KAVRI_ERROR_NO_ERROR through kCapability, while a lost
    // connection still returns its error.
    const tracker_error_t e = tracker_get_capabilities(m->tracker, &capabilities);
    *supported = e == TRACKER_ERROR_NO_ERROR && capabilities.face_type == 1 ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
    return ANSWER(kCapability, e);
}

kavri_error_t platmod_ktp_capability_supported_combined_gaze_vr(platmod_t* module, kavri_supported_t* supported) {
    ENTER(module);
    if (supported == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    // All four must be listed for the wearable stream; there is no partial support.
    static constexpr uint32_t kColumns[] = {18, 19, 20, 21};
    *supported = stream_has_columns(m, TRACKER_STREAM_WEARABLE, kColumns) ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
    return KAVRI_ERROR_NO_ERROR;
}

kavri_error_t platmod_ktp_internal_capability_supported_eyeball_center(platmod_t* module,
                                                                       kavri_supported_t* supported) {
    ENTER(module);
    if (supported == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    // Asked of the gaze stream, not the wearable one as above; both columns are needed.
    static constexpr uint32_t kColumns[] = {23, 24};
    *supported = stream_has_columns(m, TRACKER_STREAM_GAZE, kColumns) ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
    return KAVRI_ERROR_NO_ERROR;
}

kavri_error_t platmod_ktp_stream_supported_absolute_eye_openness(platmod_t* module, kavri_supported_t* supported) {
    ENTER(module);
    // The flag read next is a negative one: 0 means nothing is missing and gives "supported".
    if (supported == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    *supported = m->eye_openness_missing.load() == 0 ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
    return KAVRI_ERROR_NO_ERROR;
}

kavri_error_t platmod_ktp_stream_supported_digital_syncport(platmod_t* module, kavri_supported_t* supported) {
    ENTER(module);
    // Answered from the module's own state, with no call to the tracker.
    if (supported == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    *supported = m->port_source.load() != PLATMOD_SOURCE_NONE ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
    return KAVRI_ERROR_NO_ERROR;
}

bool platmod_ktp_supports_stream(platmod_t* module, kavri_stream_id_t stream) {
    // ENTER cannot be used here: it returns an error code, and any non-zero code would turn into
    // true. The same three conditions are checked by hand and give false, without a log line.
    if (module == nullptr || platmod_in_callback(module) || !module->started.load()) return false;
    platmod_t* const m = module;
    // Head pose has no tracker stream type, so it must be answered before the table lookup, which
    // would say no. The services must be up before they are asked.
    if (stream == KAVRI_STREAM_ID_HEAD_POSE)
        return m->services_up.load() && services_supports_feature(&m->services, SERVICES_FEATURE_HEADPOSE);
    // Like head pose, decided by the module's chosen source and not by the tracker's stream list.
    if (stream == KAVRI_STREAM_ID_DIGITAL_SYNCPORT) return m->port_source.load() != PLATMOD_SOURCE_NONE;
    // Type 0 is what the tracker client calls every type it does not know:
    // no id without a type of its own is supported.
    const tracker_stream_id_t type = type_of_id(stream);
    if (type == kNoStreamType) return false;
    // Trackers with this serial prefix are reported as having neither image stream, even if their
    // stream list names one.
    if ((type == TRACKER_STREAM_IMAGE || type == TRACKER_STREAM_CLEAN_IR) && platmod_serial_starts_with(m, "QRM02"))
        return false;
    return platmod_has_stream_type(m, type);
}

kavri_error_t platmod_ktp_enumerate_stream_types(platmod_t* module, kavri_stream_type_callback_t callback,
                                                 void* user_data) {
    ENTER(module);
    if (callback == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    // Stays valid for the whole enumeration, since the call below does not return before this
    // frame ends.
    forward_t<kavri_stream_type_callback_t> to = {callback, user_data};
    return ANSWER(kKtp, tracker_enumerate_stream_types(m->tracker, forward_stream_type, &to));
}

kavri_error_t platmod_ktp_enumerate_stream_type_columns(platmod_t* module, kavri_stream_id_t stream,
                                                        kavri_stream_type_column_callback_t callback,
                                                        void* user_data) {
    ENTER(module);
    if (callback == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    // Refused by name, because the table would turn it into kNoStreamType. Other ids without a
    // type do go to the tracker as type 0, and its result decides.
    if (stream == KAVRI_STREAM_ID_HEAD_POSE) return REFUSE(KAVRI_ERROR_NOT_SUPPORTED);
    forward_t<kavri_stream_type_column_callback_t> to = {callback, user_data};
    return ANSWER(kKtp, tracker_enumerate_stream_type_columns(m->tracker, type_of_id(stream), forward_column, &to));
}

kavri_error_t platmod_ktp_enumerate_extensions(platmod_t* module, kavri_extension_callback_t callback,
                                               void* user_data) {
    ENTER(module);
    if (callback == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    forward_t<kavri_extension_callback_t> to = {callback, user_data};
    return ANSWER(kKtp, tracker_enumerate_extensions(m->tracker, forward_extension, &to));
}

kavri_error_t platmod_ktp_enumerate_enabled_extensions(platmod_t* module, kavri_extension_callback_t callback,
                                                       void* user_data) {
    ENTER(module);
    if (callback == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    forward_t<kavri_extension_callback_t> to = {callback, user_data};
    return ANSWER(kKtp, tracker_enumerate_enabled_extensions(m->tracker, forward_extension, &to));
}

kavri_error_t platmod_ktp_enable_extension(platmod_t* module, int32_t extension_id) {
    ENTER(module);
    // The public id is signed and the tracker's unsigned; a negative id goes through as a large
    // number, and the tracker's answer to it is returned.
    return ANSWER(kKtp, tracker_enable_extension(m->tracker, static_cast<uint32_t>(extension_id)));
}

kavri_error_t platmod_ktp_enumerate_illumination_modes(platmod_t* module, kavri_name_callback_t callback,
                                                       void* user_data) {
    ENTER(module);
    if (callback == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    // These models have no list fetched from the tracker: the two names are given here, and they
    // are the ones the set and get functions below use. No lock is held while the user's callback
    // runs.
    if (low_blink_model(m)) {
        callback("Default", user_data);
        callback("LOWBLINK", user_data);
        return KAVRI_ERROR_NO_ERROR;
    }
    forward_t<kavri_name_callback_t> to = {callback, user_data};
    return ANSWER(kKtp, tracker_enumerate_illumination_modes(m->tracker, forward_name, &to));
}

kavri_error_t platmod_ktp_set_illumination_mode(platmod_t* module, const char* name) {
    ENTER(module);
    if (name == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    // An exact, case-sensitive match: "lowblink" is just another name.
    const bool low_blink = std::strcmp(name, "LOWBLINK") == 0;
    // On these models the mode is a switch: LOWBLINK turns it on, and any other name, not only
    // "Default", turns it off.
    if (low_blink_model(m)) return ANSWER(kKtp, tracker_set_lowblinkmode(m->tracker, low_blink ? 1u : 0u));
    // Other models do not have this mode, so the name is refused before it reaches the tracker.
    if (low_blink) return REFUSE(KAVRI_ERROR_NOT_SUPPORTED);
    return ANSWER(kKtp, tracker_set_illumination_mode(m->tracker, name));
}

kavri_error_t platmod_ktp_get_illumination_mode(platmod_t* module, char* name) {
    ENTER(module);
    // The buffer comes without a size; it must have room for KAVRI_LEGACY_TEXT_SIZE characters,
    // the limit of the copies below.
    if (name == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    tracker_error_t e;
    if (low_blink_model(m)) {
        // The tracker gives a number here, and any non-zero value is told as LOWBLINK, matching
        // the names from the listing.
        uint32_t mode = 0;
        e = tracker_get_lowblinkmode(m->tracker, &mode);
        if (e == TRACKER_ERROR_NO_ERROR)
            terminated_string_copy(name, mode != 0 ? "LOWBLINK" : "Default", KAVRI_LEGACY_TEXT_SIZE);
    } else {
        // Read into a buffer of the tracker's text size first and then copied with the public
        // limit, so the two sizes need not be equal.
        char mode[TRACKER_TEXT_SIZE] = {};
        e = tracker_get_illumination_mode(m->tracker, &mode);
        if (e == TRACKER_ERROR_NO_ERROR) terminated_string_copy(name, mode, KAVRI_LEGACY_TEXT_SIZE);
    }
    return ANSWER(kKtp, e);
}

kavri_error_t platmod_ktp_enumerate_face_types(platmod_t* module, kavri_name_callback_t callback, void* user_data) {
    ENTER(module);
    if (callback == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    forward_t<kavri_name_callback_t> to = {callback, user_data};
    return ANSWER(kKtp, tracker_enumerate_face_types(m->tracker, forward_name, &to));
}

kavri_error_t platmod_ktp_get_face_type(platmod_t* module, char* name) {
    ENTER(module);
    if (name == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    char face_type[TRACKER_TEXT_SIZE] = {};
    const tracker_error_t e = tracker_get_face_type(m->tracker, &face_type);
    // Written only on success, into a buffer that must hold KAVRI_LEGACY_TEXT_SIZE characters.
    if (e == TRACKER_ERROR_NO_ERROR) terminated_string_copy(name, face_type, KAVRI_LEGACY_TEXT_SIZE);
    return ANSWER(kKtp, e);
}

kavri_error_t platmod_ktp_set_face_type(platmod_t* module, const char* name) {
    ENTER(module);
    if (name == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    // Uses its own map, so a tracker in the wrong state gives KAVRI_ERROR_OPERATION_FAILED.
    return ANSWER(kFaceTypeSet, tracker_set_face_type(m->tracker, name));
}

kavri_error_t platmod_ktp_diagnostics_dump_images(platmod_t* module, int32_t first, int32_t second) {
    ENTER(module);
    // Here the same tracker error means that a calibration is running, which kDump tells the
    // caller as KAVRI_ERROR_CALIBRATION_BUSY.
    return ANSWER(kDump, tracker_diagnostics_dump_images(m->tracker, first, second));
}

kavri_error_t platmod_ktp_diagnostics_get_data(platmod_t* module, int32_t kind, kavri_data_callback_t receiver,
                                               void* user_data) {
    ENTER(module);
    if (receiver == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    forward_t<kavri_data_callback_t> to = {receiver, user_data};
    return ANSWER(kKtp, tracker_diagnostics_get_data(m->tracker, kind, forward_data, &to));
}

kavri_error_t platmod_ktp_get_configuration_key(platmod_t* module, char* value, const char* key) {
    ENTER(module);
    if (value == nullptr || key == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    {
        // The generation text is guarded by this lock. The block ends before the tracker is asked,
        // so the lock is not held during that call.
        platmod_lock lock(m->status_lock);
        if (std::strcmp(m->generation, "QG3") == 0) return REFUSE(KAVRI_ERROR_NOT_SUPPORTED);
    }
    unsigned char read[TRACKER_CONFIGURATION_KEY_SIZE] = {};
    const tracker_error_t e = tracker_get_configuration_key(m->tracker, read, key);
    if (e == TRACKER_ERROR_NO_ERROR) {
        // The copy below takes the tracker's size, while the caller provides
        // KAVRI_CONFIGURATION_VALUE_SIZE bytes; should the two constants ever differ, the build
        // stops here.
        static_assert(sizeof read == KAVRI_CONFIGURATION_VALUE_SIZE);
        std::memcpy(value, read, sizeof read);
        // Makes the value a terminated string in any case. A value that fills the whole buffer
        // loses its last byte.
        value[KAVRI_CONFIGURATION_VALUE_SIZE - 1] = '\0';
    }
    return ANSWER(kKtp, e);
}

kavri_error_t platmod_ktp_get_display_info(platmod_t* module, kavri_display_info_t* info) {
    ENTER(module);
    if (info == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    // Display information comes from the services, not the tracker; without them the call ends
    // before they are touched.
    if (!m->services_up.load()) return REFUSE(KAVRI_ERROR_NOT_AVAILABLE);
    services_display_info_t read = {};
    const services_error_t e = services_get_display_info(&m->services, &read);
    // On failure the caller's structure is left as it was.
    if (e == SERVICES_ERROR_NO_ERROR) {
        terminated_string_copy(info->name, read.name, sizeof info->name);
        info->value1 = read.value1;
        info->value2 = read.value2;
    }
    return ANSWER(kDisplayInfo, e);
}

kavri_error_t platmod_ktp_get_gaze_hid_enabled(platmod_t* module, kavri_gaze_hid_t* enabled) {
    ENTER(module);
    if (enabled == nullptr) return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    {
        platmod_lock lock(m->status_lock);
        // Both flags are needed: the properties must have been read, and the tracker must have
        // reported this one. Otherwise the stored value says nothing, and the call ends in "not
        // supported" below instead of a guessed "disabled".
        if (m->properties.read && m->properties.gaze_hid_enabled_reported) {
            *enabled = m->properties.gaze_hid_enabled ? KAVRI_GAZE_HID_ENABLED : KAVRI_GAZE_HID_DISABLED;
            return KAVRI_ERROR_NO_ERROR;
        }
    }
    return REFUSE(KAVRI_ERROR_NOT_SUPPORTED);
}

kavri_error_t platmod_ktp_send_statistics(platmod_t* module, const char* key, const char* value) {
    ENTER(module);
    constexpr size_t kLongest = 255;
    // Looks at no more than 256 characters of each text, so an unterminated one is not read to its
    // end. A length of 255 passes; 256 or more is refused, not cut. An empty text is accepted.
    if (key == nullptr || value == nullptr || strnlen(key, kLongest + 1) > kLongest ||
        strnlen(value, kLongest + 1) > kLongest)
        return REFUSE(KAVRI_ERROR_INVALID_PARAMETER);
    if (!m->services_up.load()) return REFUSE(KAVRI_ERROR_NOT_AVAILABLE);
    return ANSWER(kStatistics, services_send_statistics(&m->services, key, value));
}

}  // extern "C"
