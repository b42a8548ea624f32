// Stream rows and notifications written by hand as the device sends them, delivered
// by the simulated tracker and drained with tracker_process_data.
#include <cmath>

#include "tracker_fixture.h"

namespace tracker_test {
namespace {

using ktp_test::concat;

// Builds a stream packet: type 'S', transaction id 0 and the stream number where a command has its
// opcode. The columns must begin with row(n), where n is the number of columns that follow,
// ignored and repeated ones included. Here 1280 carries gaze, 1281 images, 1282 clean IR, 1284
// presence, 1285 wearable, 1286 diagnostics images, 1287 syncport, 1288 image collections and 6000
// custom data.
Bytes row_packet(uint32_t wire_stream, const Wire& columns) { return packet('S', 0, wire_stream, columns.b); }

// Tests here write packets as raw bytes, let the simulated device send them through deliver, and
// inspect what the tracker's callbacks left in t.records(). Some call the decoders directly, to
// reach values that the wire would not produce.
class Records : public ::testing::Test {
protected:
    // A failed assertion in SetUp keeps the test body from running, so the tests can take a
    // connected tracker for granted.
    void SetUp() override { ASSERT_TRUE(t.open()); }

    // Sends the packets followed by an empty presence row as a marker and drains
    // until the marker arrives; returns the last error of tracker_process_data.
    tracker_error_t deliver(const Bytes& bytes) {
        recorder& r = t.records();
        // Rows from earlier calls may still be in the list, so arrival is judged against the count
        // from before the send.
        const size_t before = r.count(r.presence);
        tracker_error_t last = TRACKER_ERROR_NO_ERROR;
        // The marker travels behind the packets in one write, and packets are handled in order, so
        // what stands before it has been dispatched once it is recorded.
        t.sim().send_raw(concat({bytes, row_packet(1284, Wire().row(0))}));
        // A failing packet does not end the pumping: tests that expect an error still see the
        // marker arrive, and last keeps the error.
        EXPECT_TRUE(t.pump_until([&] { return r.count(r.presence) > before; }, 3000, &last));
        // The callbacks fill the recorder under this mutex, so the list is changed under it too.
        std::lock_guard<std::mutex> lock(r.mutex);
        // Takes the marker out again, so that a test finds only the rows it sent. The check covers
        // a wait that timed out with nothing recorded.
        if (!r.presence.empty()) r.presence.pop_back();
        return last;
    }

    connected_tracker t{"kavri-ktp://records"};
};

// Compares the raw bytes, padding included, so it holds only for records that were cleared as a
// whole before any field was set. T must be a plain structure that memset and memcmp may treat as
// bytes.
template <typename T>
bool all_zero(const T& record) {
    T zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&record, &zero, sizeof record) == 0;
}

// Compares floats exactly, which works because the tests use values such as 0.5 and 24 that
// survive the wire format without rounding.
bool same(const tracker_point3d_t& p, float x, float y, float z) { return p.x == x && p.y == y && p.z == z; }

// ------------------------------------------------------------------- gaze

TEST_F(Records, GazeRowWithoutColumnsGivesAnAllZeroRecord) {
    EXPECT_EQ(deliver(row_packet(1280, Wire().row(0))), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(t.records().gaze.size(), 1u);
    EXPECT_TRUE(all_zero(t.records().gaze[0]));
}

// Comparing with a cleared record that has just two fields set also catches a decoder that touches
// any other field.
TEST_F(Records, GazeRowWithColumnsOneAndSevenFillsExactlyThose) {
    Wire w;
    // The timestamp does not fit in 32 bits, so a truncated column would be noticed.
    w.row(2).column(1).s64(1234567890123).column(7).u32(7);
    EXPECT_EQ(deliver(row_packet(1280, w)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(t.records().gaze.size(), 1u);
    tracker_gaze_data_t expected;
    std::memset(&expected, 0, sizeof expected);
    expected.timestamp = 1234567890123;
    expected.left_validity = 7;
    EXPECT_EQ(std::memcmp(&t.records().gaze[0], &expected, sizeof expected), 0);
}

// A device sending every column: 26 decoded ones (and the full 44) must fit, in
// table order or backwards.
TEST_F(Records, GazeRowsWithEveryColumnAreDelivered) {
    // The 26 column ids that end up in the record. Of 1 to 44, the ids 15, 16, 18, 19, 25, 26 and
    // 29 to 40 are left out; the full row sends those as well.
    const std::vector<uint32_t> decoded = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                           14, 17, 20, 21, 22, 23, 24, 27, 28, 41, 42, 43, 44};
    Wire w, backwards;
    // Both rows carry the same columns with the same values; only the order differs.
    w.row(uint32_t(decoded.size()));
    backwards.row(uint32_t(decoded.size()));
    for (uint32_t id : decoded) ktp_test::gaze_column(w, id);
    for (auto id = decoded.rbegin(); id != decoded.rend(); ++id) ktp_test::gaze_column(backwards, *id);
    EXPECT_EQ(deliver(concat({row_packet(1280, w), ktp_test::full_gaze_row(), row_packet(1280, backwards)})),
              TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(t.records().gaze.size(), 3u);
    // Rows 0 and 2 are the ascending and the descending one. Equal bytes mean that column order
    // has no influence; row 1, with all 44 columns, is covered by the loop below.
    EXPECT_EQ(std::memcmp(&t.records().gaze[0], &t.records().gaze[2], sizeof t.records().gaze[0]), 0);
    // The test values are derived from the column id, so a value in the wrong field gives itself
    // away: column 2 carries the point 2, -2, 0.5 and column 41 the number 41.5.
    for (const tracker_gaze_data_t& g : t.records().gaze) {
        EXPECT_EQ(g.timestamp, 1234567890123);
        EXPECT_TRUE(same(g.left_gaze_origin, 2, -2, 0.5f));
        EXPECT_TRUE(same(g.right_gaze_point_3d, 10, -10, 0.5f));
        EXPECT_EQ(g.left_gaze_point_2d.x, 5.0f);
        EXPECT_EQ(g.left_gaze_point_2d.y, 0.25f);
        EXPECT_EQ(g.combined_gaze_point_2d.x, 28.0f);
        EXPECT_EQ(g.left_pupil_diameter, 6.5f);
        EXPECT_EQ(g.right_validity, 13u);
        EXPECT_EQ(g.combined_gaze_point_validity, 27u);
        EXPECT_EQ(g.syncport_present, 1u);
        EXPECT_EQ(g.syncport_value, 14u);
        EXPECT_EQ(g.column17_present, 1u);
        EXPECT_EQ(g.column20, 20u);
        EXPECT_EQ(g.column21, 21u);
        EXPECT_EQ(g.column22, 22u);
        EXPECT_EQ(g.left_extra_point_present, 1u);
        EXPECT_TRUE(same(g.right_extra_point, 24, -24, 0.5f));
        EXPECT_EQ(g.left_eye_openness, 41.5f);
        EXPECT_EQ(g.right_eye_openness_validity, 44u);
        // No column fills these pairs.
        EXPECT_EQ(g.column15_present + g.column15 + g.column16_present + g.column16 + g.column18_present +
                      g.column18 + g.column19_present + g.column19,
                  0u);
    }
}

TEST_F(Records, GazeColumnPairsAndPresentFlags) {
    Wire w;
    // Column 22 before 21 in the record; 14 present even with value 0; 30 and 45
    // ignored whatever they carry; a repeated column keeps its later value.
    w.row(7).column(21).u32(5).column(22).u32(9).column(14).u32(0).column(30).blob({1, 2});
    // With the two ignored columns and the repeated column 7 the row reaches the seven it
    // declares.
    w.column(45).point3d(1, 2, 3).column(7).u32(1).column(7).u32(0);
    EXPECT_EQ(deliver(row_packet(1280, w)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(t.records().gaze.size(), 1u);
    const tracker_gaze_data_t& g = t.records().gaze[0];
    // Pins the layout: column22 lies before the column21 pair in the structure, although the ids
    // run the other way. The checks below then show that neither value landed in the other's
    // place.
    EXPECT_LT(offsetof(tracker_gaze_data_t, column22), offsetof(tracker_gaze_data_t, column21_present));
    EXPECT_EQ(g.column22_present, 1u);
    EXPECT_EQ(g.column22, 9u);
    EXPECT_EQ(g.column21_present, 1u);
    EXPECT_EQ(g.column21, 5u);
    // The present flag is what tells a received 0 from a missing column.
    EXPECT_EQ(g.syncport_present, 1u);
    EXPECT_EQ(g.syncport_value, 0u);
    // Column 7 came first with 1 and then with 0; the later value wins even when it is zero.
    EXPECT_EQ(g.left_validity, 0u);
}

// Column 1 is correct and column 3 carries a number where its table has another type.
TEST_F(Records, GazeColumnWithTheWrongValueIsRefused) {
    Wire w;
    w.row(2).column(1).s64(5).column(3).u32(1);
    // The decoder fails with an internal error, which the log shows, but tracker_process_data
    // reports it to the data thread as a failed connection.
    EXPECT_EQ(deliver(row_packet(1280, w)), TRACKER_ERROR_CONNECTION_FAILED);
    // The timestamp had been read correctly by then, yet a row is delivered whole or not at all.
    EXPECT_EQ(t.records().gaze.size(), 0u);
    EXPECT_TRUE(t.log().contains("TRACKER_ERROR_INTERNAL in tracker_dispatch.cpp("));
    // The next row decodes normally.
    EXPECT_EQ(deliver(row_packet(1280, Wire().row(0))), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.records().gaze.size(), 1u);
}

// ------------------------------------------------ decoders on parsed values

ktp_value_t row_value(std::vector<ktp_column_value_t>& columns) {
    ktp_value_t v;
    // Clears the whole value first, so that members the test does not set are zero.
    std::memset(&v, 0, sizeof v);
    v.type = KTP_VALUE_ROW;
    v.value.row.column_count = uint32_t(columns.size());
    // Points into the caller's vector, so the vector must outlive the value and must not grow or
    // shrink afterwards.
    v.value.row.columns = columns.data();
    return v;
}

// Sets only the id and the type; the content stays zero, since these tests are about the type
// check.
ktp_column_value_t column(uint32_t id, ktp_value_type_t type) {
    ktp_column_value_t c;
    std::memset(&c, 0, sizeof c);
    c.column_id = id;
    c.value.type = type;
    return c;
}

// One decoder, one column it knows, and a type that this column must not have.
struct decoder_case {
    const char* name;
    // The signature shared by the stream decoders: the tracker, the number of values and the
    // values themselves.
    tracker_error_t (*decode)(tracker_t*, int32_t, const ktp_value_t*);
    uint32_t column_id;
    ktp_value_type_t wrong;
};

// The decoders guard their contract with the parser: a column of another type
// than its table says, or a package that is not exactly one row, is refused.
TEST_F(Records, EveryDecoderRefusesAColumnOfTheWrongTypeAndAPackageThatIsNotOneRow) {
    const decoder_case cases[] = {
        {"gaze", process_gaze, 3, KTP_VALUE_U32},
        {"image", process_image, 5, KTP_VALUE_U32},
        {"clean_ir", process_clean_ir, 6, KTP_VALUE_U32},
        {"presence", process_presence, 2, KTP_VALUE_U32},
        {"wearable", process_wearable, 6, KTP_VALUE_U32},
        {"custom", process_custom_stream, 1, KTP_VALUE_U32},
        {"diagnostics_image", process_diagnostics_image, 5, KTP_VALUE_BLOB},
        {"syncport", process_digital_syncport_data, 3, KTP_VALUE_S32},
        {"image_collection", process_image_collection, 14, KTP_VALUE_U32},
    };
    for (const decoder_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid timestamp in column 1 comes before the faulty column, so the refusal is due to
        // the latter. The custom stream's tested column is 1 itself, so there the first entry gets
        // the wrong type too.
        std::vector<ktp_column_value_t> columns = {column(1, c.column_id == 1 ? c.wrong : ktp_value_type_t{KTP_VALUE_S64}),
                                                   column(c.column_id, c.wrong)};
        // For the custom stream both entries are now the same column, and one is enough. This has
        // to happen before row_value takes the count and the pointer.
        if (c.column_id == 1) columns.pop_back();
        // Two values, so that the call with a count of 2 has real memory behind it.
        ktp_value_t values[2] = {row_value(columns), row_value(columns)};
        // Without this, a message left by an earlier case would satisfy the check below.
        t.log().clear();
        EXPECT_EQ(c.decode(t.tracker(), 1, values), TRACKER_ERROR_INTERNAL);
        EXPECT_TRUE(t.log().contains(std::string("process_")));
        EXPECT_EQ(c.decode(t.tracker(), 2, values), TRACKER_ERROR_INTERNAL);
        // From here on the single value is no row at all. It comes after the calls that need one.
        values[0].type = KTP_VALUE_U32;
        EXPECT_EQ(c.decode(t.tracker(), 1, values), TRACKER_ERROR_INTERNAL);
        EXPECT_EQ(c.decode(t.tracker(), 0, nullptr), TRACKER_ERROR_INTERNAL);
    }
    const recorder& r = t.records();
    // Adds up all the stream lists: none of the refused calls may have reached a callback.
    EXPECT_EQ(r.gaze.size() + r.images.size() + r.clean_ir.size() + r.presence.size() + r.wearable.size() +
                  r.custom.size() + r.diagnostics.size() + r.syncport.size() + r.collections.size(),
              0u);
}

TEST_F(Records, ARefusingOrMissingCallbackIsAnOperationFailure) {
    std::vector<ktp_column_value_t> none;
    const ktp_value_t row = row_value(none);
    // The recorder's callbacks return this answer. Only 1 counts as accepted; 0 and also 2 make
    // the decoder report a failed operation.
    t.records().answer = 0;
    EXPECT_EQ(process_gaze(t.tracker(), 1, &row), TRACKER_ERROR_OPERATION_FAILED);
    t.records().answer = 2;
    EXPECT_EQ(process_wearable(t.tracker(), 1, &row), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(t.records().gaze.size(), 1u);  // the record was delivered all the same
    // Accepting again, so that the failures below come from the missing callback alone and the
    // marker row in deliver goes through.
    t.records().answer = 1;

    tracker_t* tr = t.tracker();
    // Kept so that the callback can be put back at the end of the test.
    const tracker_gaze_callback_t gaze = tr->config.on_gaze_data;
    tr->config.on_gaze_data = nullptr;
    EXPECT_EQ(process_gaze(tr, 1, &row), TRACKER_ERROR_OPERATION_FAILED);
    // Over the wire the drain reports it and the data thread sees a failed connection.
    EXPECT_EQ(deliver(row_packet(1280, Wire().row(0))), TRACKER_ERROR_CONNECTION_FAILED);
    tr->config.on_gaze_data = gaze;
}

// --------------------------------------------------------- notifications

struct notification_case {
    const char* name;
    uint32_t opcode;
    // The payload after the packet header; empty for kinds that carry no value.
    Bytes fields;
    tracker_notification_type_t type;
    tracker_notification_value_type_t value_type;
    // Looks at the member of value that value_type announces.
    std::function<void(const tracker_notification_t&)> check;
};

TEST_F(Records, EachNotificationGivesItsTypeAndValue) {
    // Longer than the record's text field. The expected text is the first 511 characters, which
    // leaves room for the terminating zero in 512.
    const std::string long_text(600, 'f');
    // Returns a checker that keeps its own copy of the number, since the parameter is gone when
    // the checker runs.
    const auto state = [](uint32_t s) { return [s](const tracker_notification_t& n) { EXPECT_EQ(n.value.state, s); }; };
    // Selection 2 is passed on as it is, while 0 and 7 are both expected as 3.
    const auto eye = [](uint32_t e) { return [e](const tracker_notification_t& n) { EXPECT_EQ(n.value.enabled_eye, e); }; };
    const auto none = [](const tracker_notification_t&) {};
    // Opcode and type are not one to one. 3110 means paused or resumed depending on its payload,
    // while 1640 and 1680 both report an output frequency: the first as a single number, the
    // second as a pair whose second value counts, so 60 and 120 give 120.
    const notification_case cases[] = {
        {"calibration started", 1040, {}, TRACKER_NOTIFICATION_CALIBRATION_STARTED, TRACKER_NOTIFICATION_VALUE_STATE, state(1)},
        {"calibration started, payload ignored", 1040, Wire().u32(9).b, TRACKER_NOTIFICATION_CALIBRATION_STARTED,
         TRACKER_NOTIFICATION_VALUE_STATE, state(1)},
        {"calibration stopped", 1050, {}, TRACKER_NOTIFICATION_CALIBRATION_STOPPED, TRACKER_NOTIFICATION_VALUE_STATE, state(0)},
        {"exclusive entered", 1271, {}, TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ENTERED, TRACKER_NOTIFICATION_VALUE_STATE, state(1)},
        {"exclusive left", 1272, {}, TRACKER_NOTIFICATION_EXCLUSIVE_MODE_LEFT, TRACKER_NOTIFICATION_VALUE_STATE, state(0)},
        {"track box", 1410, {}, TRACKER_NOTIFICATION_TRACK_BOX_CHANGED, TRACKER_NOTIFICATION_VALUE_NONE, none},
        {"display area", 1450, Wire().point3d(-1, 2, 3).point3d(4, 5, 6).point3d(7, 8, -9).b,
         TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED, TRACKER_NOTIFICATION_VALUE_DISPLAY_AREA,
         [](const tracker_notification_t& n) {
             // The wire order of the three corners is top left, top right, bottom left.
             EXPECT_TRUE(same(n.value.display_area.top_left, -1, 2, 3));
             EXPECT_TRUE(same(n.value.display_area.top_right, 4, 5, 6));
             EXPECT_TRUE(same(n.value.display_area.bottom_left, 7, 8, -9));
         }},
        {"output frequency", 1640, Wire().f16(119.5).b, TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED,
         TRACKER_NOTIFICATION_VALUE_FLOAT, [](const tracker_notification_t& n) { EXPECT_EQ(n.value.float_value, 119.5f); }},
        {"frequency pair", 1680, Wire().u32_pair(60, 120).b, TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED,
         TRACKER_NOTIFICATION_VALUE_FLOAT, [](const tracker_notification_t& n) { EXPECT_EQ(n.value.float_value, 120.0f); }},
        {"power save entered", 3020, {}, TRACKER_NOTIFICATION_POWER_SAVE_ENTERED, TRACKER_NOTIFICATION_VALUE_STATE, state(1)},
        {"power save left", 3030, {}, TRACKER_NOTIFICATION_POWER_SAVE_LEFT, TRACKER_NOTIFICATION_VALUE_STATE, state(0)},
        {"paused", 3110, Wire().u32(1).b, TRACKER_NOTIFICATION_DEVICE_PAUSED, TRACKER_NOTIFICATION_VALUE_STATE, state(1)},
        {"resumed", 3110, Wire().u32(0).b, TRACKER_NOTIFICATION_DEVICE_RESUMED, TRACKER_NOTIFICATION_VALUE_STATE, state(0)},
        {"calibration id", 3220, Wire().u32(77).b, TRACKER_NOTIFICATION_CALIBRATION_ID_CHANGED,
         TRACKER_NOTIFICATION_VALUE_U32, [](const tracker_notification_t& n) { EXPECT_EQ(n.value.u32_value, 77u); }},
        {"eye selection 2", 3180, Wire().u32(2).b, TRACKER_NOTIFICATION_COMBINED_GAZE_EYE_SELECTION_CHANGED,
         TRACKER_NOTIFICATION_VALUE_ENABLED_EYE, eye(2)},
        {"eye selection 0", 3180, Wire().u32(0).b, TRACKER_NOTIFICATION_COMBINED_GAZE_EYE_SELECTION_CHANGED,
         TRACKER_NOTIFICATION_VALUE_ENABLED_EYE, eye(3)},
        {"eye selection 7", 3180, Wire().u32(7).b, TRACKER_NOTIFICATION_COMBINED_GAZE_EYE_SELECTION_CHANGED,
         TRACKER_NOTIFICATION_VALUE_ENABLED_EYE, eye(3)},
        {"faults", 3200, Wire().str("fan").b, TRACKER_NOTIFICATION_FAULTS_CHANGED, TRACKER_NOTIFICATION_VALUE_STRING,
         [](const tracker_notification_t& n) { EXPECT_STREQ(n.value.text, "fan"); }},
        {"warnings, cut", 3210, Wire().str(long_text).b, TRACKER_NOTIFICATION_WARNINGS_CHANGED,
         TRACKER_NOTIFICATION_VALUE_STRING,
         [&](const tracker_notification_t& n) { EXPECT_EQ(std::string(n.value.text), long_text.substr(0, 511)); }},
        {"face type", 3330, Wire().str("adult").b, TRACKER_NOTIFICATION_FACE_TYPE_CHANGED,
         TRACKER_NOTIFICATION_VALUE_STRING, [](const tracker_notification_t& n) { EXPECT_STREQ(n.value.text, "adult"); }},
    };
    for (const notification_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly one notification, so those of the case before have to go.
        t.records().notifications.clear();
        EXPECT_EQ(deliver(packet('N', 0, c.opcode, c.fields)), TRACKER_ERROR_NO_ERROR);
        ASSERT_EQ(t.records().notifications.size(), 1u);
        const tracker_notification_t& n = t.records().notifications[0];
        EXPECT_EQ(n.type, c.type);
        EXPECT_EQ(n.value_type, c.value_type);
        c.check(n);
    }
}

TEST_F(Records, IgnoredAndBadNotifications) {
    // Kinds without a record: no callback, no error.
    EXPECT_EQ(deliver(concat({packet('N', 0, 1240, {}), packet('N', 0, 1270, {}), packet('N', 0, 4711, {})})),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.records().notifications.size(), 0u);
    // A pause state other than 0 and 1 is dropped as an internal error.
    EXPECT_EQ(deliver(packet('N', 0, 3110, Wire().u32(2).b)), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(t.records().notifications.size(), 0u);
    // Without a notification callback a calibration start is refused.
    t.tracker()->config.on_notification = nullptr;
    // The decoder is called directly and takes the parser's own number for the kind, here 1, not
    // the wire opcode 1040 used above.
    EXPECT_EQ(process_notification(t.tracker(), 1, 0, nullptr), TRACKER_ERROR_OPERATION_FAILED);
    // Values missing where the kind has some: refused, not read past.
    EXPECT_EQ(process_notification(t.tracker(), 11, 0, nullptr), TRACKER_ERROR_INTERNAL);
}

// -------------------------------------------------------------- wearable

Wire& wearable_column(Wire& w, uint32_t id) {
    w.column(id);
    // Derives each value from its column id, so a value in the wrong field is recognized: column 6
    // carries 6.25, column 16 the point 16, 0.75 and column 3 the number 3.
    switch (id) {
        case 1: return w.s64(99);
        case 2: case 4: case 8: case 10: case 18: case 20: return w.point3d_f(id, 0.5, -1);
        case 6: case 7: case 12: case 13: return w.f16(id + 0.25);
        case 16: case 17: return w.point2d(id, 0.75);
        // The remaining ids 3, 5, 9, 11, 14, 15, 19 and 21 are plain numbers, most of them
        // validities.
        default: return w.u32(id);
    }
}

TEST_F(Records, WearableRowWithEveryColumnIsDelivered) {
    Wire w;
    w.row(21);
    for (uint32_t id = 1; id <= 21; ++id) wearable_column(w, id);
    EXPECT_EQ(deliver(row_packet(1285, w)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(t.records().wearable.size(), 1u);
    const tracker_wearable_data_t& d = t.records().wearable[0];
    EXPECT_EQ(d.timestamp, 99);
    // Vector a of the left eye comes from column 2 with its validity in column 3; vector b starts
    // at column 4.
    EXPECT_TRUE(same(d.left_eye.gaze_vector_a, 2, 0.5f, -1));
    EXPECT_EQ(d.left_eye.gaze_vector_a_validity, 3u);
    EXPECT_TRUE(same(d.left_eye.gaze_vector_b, 4, 0.5f, -1));
    EXPECT_EQ(d.left_eye.pupil_diameter, 6.25f);
    EXPECT_EQ(d.left_eye.eye_openness, 7.25f);
    EXPECT_EQ(d.left_eye.pupil_position.x, 16.0f);
    EXPECT_TRUE(same(d.right_eye.gaze_vector_b, 10, 0.5f, -1));
    EXPECT_EQ(d.right_eye.gaze_vector_b_validity, 11u);
    EXPECT_EQ(d.right_eye.eye_openness, 13.25f);
    EXPECT_EQ(d.right_eye.pupil_position.y, 0.75f);
    EXPECT_EQ(d.column14_value, 14u);
    EXPECT_EQ(d.column15_value, 15u);
    // The pairs are crossed in the record: columns 18 and 19 fill combined_b, and the later 20 and
    // 21 fill combined_a.
    EXPECT_EQ(d.combined_b.vector_received, 1u);
    EXPECT_TRUE(same(d.combined_b.vector, 18, 0.5f, -1));
    EXPECT_EQ(d.combined_b.validity, 19u);
    EXPECT_EQ(d.combined_a.vector_received, 1u);
    EXPECT_TRUE(same(d.combined_a.vector, 20, 0.5f, -1));
    EXPECT_EQ(d.combined_a.validity, 21u);
}

TEST_F(Records, WearablePartialRowsRepeatsAndSkippedIds) {
    Wire only;
    // The timestamp and the vector of column 20 only, without its validity in column 21.
    only.row(2);
    wearable_column(only, 1);
    wearable_column(only, 20);
    Wire repeat;
    // Column 3 comes twice, first 1 and then 0, so the later value clears it. The ids 0, 22 and
    // 4000 lie outside the table and are skipped whatever type they carry, which leaves an
    // all-zero record.
    repeat.row(5).column(3).u32(1).column(3).u32(0).column(0).blob({1}).column(22).u32(5).column(4000).point3d(1, 1, 1);
    EXPECT_EQ(deliver(concat({row_packet(1285, Wire().row(0)), row_packet(1285, only), row_packet(1285, repeat)})),
              TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(t.records().wearable.size(), 3u);
    EXPECT_TRUE(all_zero(t.records().wearable[0]));
    const tracker_wearable_data_t& d = t.records().wearable[1];
    EXPECT_EQ(d.timestamp, 99);
    EXPECT_EQ(d.combined_a.vector_received, 1u);
    // vector_received says that the vector came, independently of the validity, which stays 0
    // because its column was missing.
    EXPECT_EQ(d.combined_a.validity, 0u);
    EXPECT_EQ(d.combined_b.vector_received, 0u);
    // Resets the two parts that were sent in a copy; if the rest is zero, nothing else was filled.
    tracker_wearable_data_t rest = d;
    rest.timestamp = 0;
    rest.combined_a = {};
    EXPECT_TRUE(all_zero(rest));
    EXPECT_TRUE(all_zero(t.records().wearable[2]));
}

// -------------------------------------------------- images and the others

TEST_F(Records, ImageRowsNeedImageData) {
    // Describes an image but has no column 5, which would hold its bytes.
    Wire header;
    header.row(4).column(1).s64(10).column(2).u32(8).column(3).u32(2).column(4).u32(2);
    Wire full;
    full.row(5).column(1).s64(11).column(2).u32(8).column(3).u32(2).column(4).u32(2).column(5).blob({1, 2, 3, 4});
    EXPECT_EQ(deliver(concat({row_packet(1281, header), row_packet(1281, full)})), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(t.records().images.size(), 1u);
    // Timestamp 11 identifies the second row; the one with timestamp 10 was dropped without an
    // error.
    EXPECT_EQ(t.records().images[0].timestamp, 11);
    EXPECT_EQ(t.records().images[0].image_size, 4u);
    EXPECT_EQ(t.records().image_bytes[0], (Bytes{1, 2, 3, 4}));
    // Without an image the row is dropped silently, even with an empty slot.
    t.tracker()->config.on_image = nullptr;
    EXPECT_EQ(deliver(row_packet(1281, header)), TRACKER_ERROR_NO_ERROR);
}

// Several streams share one write here, so each row must find its own decoder and its own callback
// by stream number.
TEST_F(Records, CleanIrDiagnosticsPresenceSyncportAndCustomRows) {
    Wire ir_flag;
    // Column 6 arrives with the value 77 but ends up as a flag of 1; the second row leaves it out
    // and gets 0.
    ir_flag.row(2).column(5).blob({7}).column(6).u32(77);
    Wire ir_plain;
    ir_plain.row(1).column(5).blob({7});
    Wire diagnostics;
    diagnostics.row(7).column(1).s64(3).column(2).u32(10).column(3).u32(4).column(4).u32(1).column(5).u32(1);
    // In this stream the image bytes are in column 7, not in column 5 as for ordinary images.
    diagnostics.column(6).u32(6).column(7).blob({1, 2, 3, 4});
    Wire presence;
    // Column 9 is unknown to the presence decoder. It is skipped, but still counts towards the
    // three columns of the row.
    presence.row(3).column(1).s64(8).column(2).s32(-5).column(9).str("ignored");
    Wire syncport;
    syncport.row(3).column(1).s64(9).column(2).u32(0xFFFFFFFF).column(3).u32(1);
    Wire custom;
    custom.row(1).column(1).blob({9, 8, 7});
    EXPECT_EQ(deliver(concat({row_packet(1282, ir_flag), row_packet(1282, ir_plain), row_packet(1286, diagnostics),
                              row_packet(1284, presence), row_packet(1284, Wire().row(0)), row_packet(1287, syncport),
                              row_packet(6000, Wire().row(0)), row_packet(6000, custom)})),
              TRACKER_ERROR_NO_ERROR);
    recorder& r = t.records();
    ASSERT_EQ(r.clean_ir.size(), 2u);
    EXPECT_EQ(r.clean_ir[0].column6_flag, 1u);
    EXPECT_EQ(r.clean_ir[1].column6_flag, 0u);
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].column5, 1u);
    EXPECT_EQ(r.diagnostics[0].column6, 6u);
    EXPECT_EQ(r.diagnostics[0].image_size, 4u);
    ASSERT_EQ(r.presence.size(), 2u);
    EXPECT_EQ(r.presence[0].timestamp, 8);
    EXPECT_EQ(r.presence[0].presence, -5);
    EXPECT_TRUE(all_zero(r.presence[1]));
    ASSERT_EQ(r.syncport.size(), 1u);
    // The 32-bit value is widened without its sign: the upper half must be zero, not filled with
    // ones.
    EXPECT_EQ(r.syncport[0].column2, 0x00000000FFFFFFFFull);
    EXPECT_EQ(r.syncport[0].value, 1u);
    ASSERT_EQ(r.custom.size(), 2u);
    // A custom row without data is still delivered, with size 0 and a null pointer, whereas an
    // image row without image data is dropped.
    EXPECT_EQ(r.custom[0].size, 0u);
    EXPECT_EQ(r.custom[0].data, nullptr);
    EXPECT_EQ(r.custom[1].size, 3u);
    EXPECT_EQ(r.custom_bytes[1], (Bytes{9, 8, 7}));
}

// ------------------------------------------------------- image collections

Wire& region_groups(Wire& w, uint32_t count) {
    w.list(count);
    // The first and the last of a group's nine fields depend on i, so the checks can tell both
    // which group they see and that it was read to its end.
    for (uint32_t i = 0; i < count; ++i)
        w.prolog(13000, 9).u32(i).f16(0.5).f16(1.5).u32(4).u32(5).u32(6).u32(7).u32(8).u32(900 + i);
    return w;
}

// Writes a list of four-field entries whose first field is the index, for the same reason as in
// region_groups.
Wire& leds(Wire& w, uint32_t count) {
    w.list(count);
    for (uint32_t i = 0; i < count; ++i) w.prolog(12000, 4).u32(i).u32(2).u32(3).f16(0.25);
    return w;
}

// Builds one collection packet with any number of groups and LEDs, beyond what the record can hold
// if wanted. Without the image the row has five columns instead of six.
Bytes collection(uint32_t groups, uint32_t led_count, bool image = true) {
    Wire w;
    w.row(image ? 6 : 5).column(1).s64(42).column(2).u32(2);
    region_groups(w.column(8), groups);
    leds(w.column(14), led_count);
    // An unknown column between the known ones; the image behind it must still be found.
    w.column(300).u32(1);
    if (image) w.column(15).blob({5, 6});
    return row_packet(1288, w);
}

TEST_F(Records, ImageCollectionsKeepAtMostTenRegionGroupsAndSixtyFourLeds) {
    // The three packets go above both limits, below one and exactly to the other, and down to
    // empty lists.
    EXPECT_EQ(deliver(concat({collection(12, 70), collection(3, 64), collection(0, 0)})), TRACKER_ERROR_NO_ERROR);
    recorder& r = t.records();
    ASSERT_EQ(r.collections.size(), 3u);
    const tracker_image_collection_t& big = r.collections[0];
    EXPECT_EQ(big.timestamp, 42);
    EXPECT_EQ(big.column2_value, 2u);
    // The count is the number received, 12, although only the first ten groups are stored. Code
    // that walks region_groups must stop at TRACKER_MAX_REGION_GROUPS as well as at the count.
    EXPECT_EQ(big.region_group_count, 12);
    EXPECT_EQ(big.region_groups[9].value1, 9u);
    EXPECT_EQ(big.region_groups[9].value2, 0.5f);
    // 900 plus index 9: the last stored slot holds the tenth group, not one of the surplus ones.
    EXPECT_EQ(big.region_groups[9].value9, 909u);
    // The same rule for the LEDs: 70 reported, 64 stored, with index 63 as the last slot in use.
    EXPECT_EQ(big.led_count, 70);
    EXPECT_EQ(big.leds[63].value1, 63u);
    EXPECT_EQ(big.leds[63].value4, 0.25f);
    // The image comes after both oversized lists, so its right size shows that the surplus entries
    // were read past and not left in the stream.
    EXPECT_EQ(big.image_size, 2u);
    const tracker_image_collection_t& small = r.collections[1];
    EXPECT_EQ(small.region_group_count, 3);
    EXPECT_EQ(small.region_groups[2].value1, 2u);
    // Slots beyond the count are zero, with nothing left over from the larger collection before.
    for (int i = 3; i < TRACKER_MAX_REGION_GROUPS; ++i) EXPECT_TRUE(all_zero(small.region_groups[i]));
    EXPECT_EQ(small.led_count, 64);
    EXPECT_EQ(small.leds[63].value1, 63u);
    EXPECT_EQ(r.collections[2].region_group_count, 0);
    EXPECT_EQ(r.collections[2].led_count, 0);
    EXPECT_TRUE(all_zero(r.collections[2].leds[0]));
}

TEST_F(Records, ImageCollectionsWithoutImageOrColumnsAreDroppedSilently) {
    Wire empty_image;
    // An image of zero bytes is still an image: what matters is that column 15 is there, not how
    // long it is.
    empty_image.row(1).column(15).blob({});
    EXPECT_EQ(deliver(concat({collection(1, 1, false), row_packet(1288, Wire().row(0)), row_packet(1288, empty_image)})),
              TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(t.records().collections.size(), 1u);  // only the one with a (zero-byte) image
    EXPECT_EQ(t.records().collections[0].image_size, 0u);
}

// ------------------------------------------------------------- the drain

TEST_F(Records, APacketSplitAcrossChunksWaitsForItsRest) {
    // The same row twice, so each delivered packet adds exactly one gaze record.
    const Bytes row = row_packet(1280, Wire().row(1).column(7).u32(3));
    const Bytes whole = concat({row, row});
    // All of the first packet and ten bytes of the second, a cut in the middle of a packet.
    const Bytes first(whole.begin(), whole.begin() + row.size() + 10);
    const Bytes rest(whole.begin() + row.size() + 10, whole.end());
    t.sim().send_raw(first);
    // The complete packet is delivered at once and does not wait for the rest of its neighbour.
    EXPECT_TRUE(t.pump_until([&] { return t.records().count(t.records().gaze) == 1; }));
    // The missing part arrives together with the marker. Both parse only if the ten bytes kept
    // from before are joined to it correctly.
    EXPECT_EQ(deliver(rest), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.records().gaze.size(), 2u);
}

// The data signal tells a data thread that waits for the tracker of records a
// command's wait delivered: once per chunk, never for a response alone, and
// never for what tracker_process_data, on the data thread itself, delivered.
TEST_F(Records, TheDataSignalTellsOfRecordsThatACommandsWaitDelivered) {
    tracker_transports_t w;
    ASSERT_EQ(tracker_acquire_transports(t.tracker(), &w), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(w.acquired);
    // The acquire serves only to get at the data_dispatched wait object, so the tracker is
    // released at once.
    tracker_release_transports(t.tracker());
    transport_wait_object_t* dispatched[] = {w.data_dispatched};
    transport_wait(dispatched, 1, 0, nullptr);  // clear what came before
    char name[TRACKER_NAME_SIZE];
    ASSERT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);
    // A wait with timeout 0 only asks whether the signal is set. The name query delivered no
    // records, so it is not.
    EXPECT_EQ(transport_wait(dispatched, 1, 0, nullptr), TRANSPORT_ERROR_TIMED_OUT);

    // Rows, an ignored notification and presence rows drained by tracker_process_data.
    EXPECT_EQ(deliver(concat({row_packet(1280, Wire().row(0)), packet('N', 0, 1240, {})})), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.records().gaze.size(), 1u);
    // The row was delivered by the pump itself, which needs no telling, so the signal stays clear.
    EXPECT_EQ(transport_wait(dispatched, 1, 0, nullptr), TRANSPORT_ERROR_TIMED_OUT);

    // Rows and a notification around the response, in one write, reach the
    // callbacks on the command's thread.
    t.sim().set_pack_around(1700, 2, 2, true);
    ASSERT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);
    // One gaze row is left from the delivery above, and at least two come with the response. More
    // may follow, hence the lower bound.
    EXPECT_GE(t.records().count(t.records().gaze), 3u);
    // Succeeds at once with timeout 0, so the signal was already set when the command returned.
    EXPECT_EQ(transport_wait(dispatched, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR);
}

}  // namespace
}  // namespace tracker_test
