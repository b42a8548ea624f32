// Calibration, the calibration blob parser, the display-area calculation, the
// geometry mounting and the output frequencies.
#include <cmath>
#include <sstream>

#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

using calibration = device_test;

// A blob in the parser's layout: int32 L, L bytes, int32 N, N 40-byte records.
struct blob_point {
    // Holds only the eight fields that the parser reports, 32 bytes in all. A record in the blob
    // has two more 4-byte words, one after each status, so this struct cannot be copied into the
    // blob in one piece.
    float x, y, left_x, left_y;
    // The status as stored in the blob, which the parser does not pass on unchanged: the expected
    // texts below show 0 becoming 1 and 1 becoming 2, while the out-of-range values -1 and 2 both
    // become 0.
    int32_t left_status;
    float right_x, right_y;
    int32_t right_status;
};

// Writes the two length fields exactly as given, whether or not they agree with what follows, so
// that broken blobs can be built too. The default for leading_bytes means as many filler bytes as
// leading claims; another value makes the claim and the content differ.
std::vector<uint8_t> blob(int32_t leading, int32_t count, const std::vector<blob_point>& points,
                          size_t leading_bytes = SIZE_MAX) {
    std::vector<uint8_t> out;
    // Appends the value's bytes as they lie in memory, so the numbers in the blob have the byte
    // order of the machine running the test.
    auto put = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    put(&leading, 4);
    // A negative length is raised to 0 before the cast, since -1 as size_t would ask for an
    // enormous vector. The filler is not zero, so a parser that failed to skip it would read a
    // wrong count. For blob(5, 2, {a, b}) the size is 4 + 5 + 4 + 80 = 93 bytes, with the count at
    // the unaligned offset 9.
    out.resize(out.size() + (leading_bytes == SIZE_MAX ? size_t(std::max(leading, 0)) : leading_bytes), 0xcc);
    put(&count, 4);
    for (const blob_point& p : points) {
        // Fills the words the parser should pass over with a conspicuous value, which would show
        // up in the text of a point if it were taken for a coordinate.
        const uint32_t unread = 0xdeadbeef;
        put(&p.x, 4);
        put(&p.y, 4);
        put(&p.left_x, 4);
        put(&p.left_y, 4);
        put(&p.left_status, 4);
        put(&unread, 4);
        put(&p.right_x, 4);
        put(&p.right_y, 4);
        put(&p.right_status, 4);
        put(&unread, 4);
    }
    return out;
}

// Collects points as text, so that a whole run of callbacks, with its order and its number, can be
// compared with a list of strings.
struct parsed {
    std::vector<std::string> points;
    // Static, so that it fits a plain C callback; the object comes back through the context
    // pointer. The stream's default six digits print 0.1f as 0.1, which lets the expected strings
    // stay short.
    static void receive(const kavri_calibration_point_t* p, void* context) {
        std::ostringstream out;
        out << p->point.x << "," << p->point.y << " L" << p->left_status << "(" << p->left_position.x << ","
            << p->left_position.y << ") R" << p->right_status << "(" << p->right_position.x << ","
            << p->right_position.y << ")";
        static_cast<parsed*>(context)->points.push_back(out.str());
    }
};

// Feeds the parser sound and damaged blobs and checks the code, the points delivered and the log
// for each. The lengths in a blob must be tested against its size before the records are read.
TEST_F(calibration, the_parser_reads_only_what_the_blob_holds) {
    // The coordinates of the two points run from 1 to 8 without a repeat, so a swapped eye or axis
    // changes the text.
    const blob_point a = {0.1f, 0.2f, 1, 2, 0, 3, 4, 1};
    const blob_point b = {0.5f, 0.5f, 5, 6, -1, 7, 8, 2};
    struct row {
        const char* name;
        std::vector<uint8_t> bytes;
        // A smaller value passes a complete vector but announces fewer bytes: 7 of the 8 in an
        // empty blob, or 47 of the 48 that one record needs.
        size_t size;  // SIZE_MAX: the whole vector
        kavri_error_t expected;
        std::vector<std::string> points;
    };
    // A negative count has an error code of its own, unlike the other damage. The two huge values
    // aim at 32-bit arithmetic: INT32_MAX times 40 would wrap to -40, and INT32_MAX - 3 plus the 4
    // bytes of its own field is already one past INT32_MAX, so either sum could appear to fit if
    // it were done in int32.
    const std::vector<row> rows = {
        {"two points behind a leading section", blob(5, 2, {a, b}), SIZE_MAX, KAVRI_ERROR_NO_ERROR,
         {"0.1,0.2 L1(1,2) R2(3,4)", "0.5,0.5 L0(5,6) R0(7,8)"}},
        {"no points", blob(0, 0, {}), SIZE_MAX, KAVRI_ERROR_NO_ERROR, {}},
        {"7 bytes", blob(0, 0, {}), 7, KAVRI_ERROR_INVALID_PARAMETER, {}},
        {"negative count", blob(0, -1, {a}), SIZE_MAX, KAVRI_ERROR_OPERATION_FAILED, {}},
        {"negative leading length", blob(-1, 1, {a}, 0), SIZE_MAX, KAVRI_ERROR_INVALID_PARAMETER, {}},
        {"leading section past the end", blob(100, 0, {}, 4), SIZE_MAX, KAVRI_ERROR_INVALID_PARAMETER, {}},
        {"records past the end", blob(0, 2, {a}), SIZE_MAX, KAVRI_ERROR_INVALID_PARAMETER, {}},
        {"a record cut short", blob(0, 1, {a}), 8 + 39, KAVRI_ERROR_INVALID_PARAMETER, {}},
        {"count near 2^31", blob(0, INT32_MAX, {a}), SIZE_MAX, KAVRI_ERROR_INVALID_PARAMETER, {}},
        {"leading length near 2^31", blob(INT32_MAX - 3, 0, {}, 0), SIZE_MAX, KAVRI_ERROR_INVALID_PARAMETER, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        logs.clear();
        parsed seen;
        const size_t size = r.size == SIZE_MAX ? r.bytes.size() : r.size;
        EXPECT_EQ(kavri_calibration_parse(api, r.bytes.data(), size, parsed::receive, &seen), r.expected);
        // Damaged blobs must deliver nothing at all. The row "records past the end" holds one
        // complete record and claims two, yet no point is expected, so the size check has to
        // precede the first callback.
        EXPECT_EQ(seen.points, r.points);
        EXPECT_EQ(logs.error_lines(), r.expected == KAVRI_ERROR_NO_ERROR ? 0u : 1u);
        if (r.expected == KAVRI_ERROR_OPERATION_FAILED) {
            EXPECT_EQ(logs.errors("kavri_config", "KAVRI_ERROR_OPERATION_FAILED"), 1u);
        }
        if (r.expected == KAVRI_ERROR_INVALID_PARAMETER) {
            EXPECT_EQ(logs.errors("kavri_config", "KAVRI_ERROR_INVALID_PARAMETER"), 1u);
        }
    }
    parsed seen;
    const std::vector<uint8_t> good = blob(0, 1, {a});
    // A plausible size goes with the null data, so the pointer alone is the reason for the
    // refusal. All three calls share one receiver, which must still be empty afterwards.
    EXPECT_EQ(kavri_calibration_parse(api, nullptr, 100, parsed::receive, &seen), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_calibration_parse(api, good.data(), good.size(), nullptr, &seen), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_calibration_parse(nullptr, good.data(), good.size(), parsed::receive, &seen),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(seen.points.empty());
}

// Works the three returned corners through by hand: first with a zeroed mounting, then with a tilt
// alone, then with offsets alone, so that a wrong sign can be traced to one term.
TEST_F(calibration, the_basic_display_area_follows_tilt_and_offset) {
    kavri_geometry_mounting_t mounting;
    std::memset(&mounting, 0, sizeof mounting);
    kavri_display_area_t area;
    ASSERT_EQ(kavri_calculate_display_area_basic(api, 400, 300, 0, &mounting, &area), KAVRI_ERROR_NO_ERROR);
    // The tolerance is needed for the tilted case, where the cosine of 90 degrees comes out near
    // zero and not exactly zero.
    auto near3 = [](const kavri_point3d_t& p, float x, float y, float z) {
        return std::fabs(p.x - x) < 1e-3f && std::fabs(p.y - y) < 1e-3f && std::fabs(p.z - z) < 1e-3f;
    };
    // The width of 400 is centred on x = 0, giving -200 and 200, and the height of 300 rises from
    // y = 0.
    EXPECT_TRUE(near3(area.top_left, -200, 300, 0));
    EXPECT_TRUE(near3(area.top_right, 200, 300, 0));
    EXPECT_TRUE(near3(area.bottom_left, -200, 0, 0));

    mounting.tilt_deg = 90;
    ASSERT_EQ(kavri_calculate_display_area_basic(api, 400, 300, 0, &mounting, &area), KAVRI_ERROR_NO_ERROR);
    // At 90 degrees the height turns from y into z: 300 * cos 90 = 0 and 300 * sin 90 = 300. The
    // lower edge lies on the axis of the turn and stays where it was.
    EXPECT_TRUE(near3(area.top_left, -200, 0, 300));
    EXPECT_TRUE(near3(area.bottom_left, -200, 0, 0));

    mounting.tilt_deg = 0;
    // The horizontal offset argument and the display pivot are subtracted and the device pivot is
    // added. For the top left corner x is -200 - 10 + 1 = -209, y is 300 - 10 + 2 = 292 and z is 0
    // - 0 + 3 = 3; the bottom edge has y = 0 - 10 + 2 = -8.
    mounting.display_pivot_offset = {0, 10, 0};
    mounting.device_pivot_offset = {1, 2, 3};
    ASSERT_EQ(kavri_calculate_display_area_basic(api, 400, 300, 10, &mounting, &area), KAVRI_ERROR_NO_ERROR);
    EXPECT_TRUE(near3(area.top_left, -209, 292, 3));
    EXPECT_TRUE(near3(area.top_right, 191, 292, 3));
    EXPECT_TRUE(near3(area.bottom_left, -209, -8, 3));

    EXPECT_EQ(kavri_calculate_display_area_basic(api, 400, 300, 0, nullptr, &area), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_calculate_display_area_basic(api, 400, 300, 0, &mounting, nullptr),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri_config", "KAVRI_ERROR_INVALID_PARAMETER"), 2u);
}

// Puts known values into the connect response and reads them back through the getter, which must
// answer without sending a command.
TEST_F(calibration, the_geometry_mounting_is_the_one_cached_at_connect) {
    prp_command_device_connect_response_t response = capabilities::everything().response();
    // Slot 1 goes to value2, slot 2 to the tilt, slots 3 to 5 to the display pivot and 6 to 8 to
    // the device pivot. The values of slots 1 to 8 all differ, so a shifted index is noticed. Slot
    // 0 gets its value separately below, as value1 is compared with an unsigned 7.
    const float values[9] = {0, 2.5f, 20, 1, 2, 3, 4, 5, 6};
    std::memcpy(response.geometry_mounting, values, sizeof values);
    response.geometry_mounting[0] = 7;
    // Done by hand in place of create_on, because the response must be in place before the runtime
    // starts and the device connects.
    runtime = std::make_unique<fake>("kavri-prp://fake");
    runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, response);
    ASSERT_TRUE(runtime->start());
    runtime->start_thread();
    ASSERT_EQ(create(), KAVRI_ERROR_NO_ERROR);
    kavri_geometry_mounting_t mounting;
    ASSERT_EQ(kavri_get_geometry_mounting(device, &mounting), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(mounting.value1, 7u);
    EXPECT_EQ(mounting.value2, 2.5f);
    EXPECT_EQ(mounting.tilt_deg, 20);
    EXPECT_EQ(mounting.display_pivot_offset.z, 3);
    EXPECT_EQ(mounting.device_pivot_offset.x, 4);
    EXPECT_EQ(mounting.device_pivot_offset.z, 6);
    EXPECT_EQ(kavri_get_geometry_mounting(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(commands_sent().empty());
}

// The calibration blob the fake retrieves: one point.
const std::vector<uint8_t> device_blob = blob(3, 1, {{0.25f, 0.75f, 1, 1, 1, 2, 2, 0}});

// Makes the fake answer a retrieval with device_blob. The response only points at the bytes, so
// they must outlive the rule; a vector local to this function would be gone by the time the
// request arrives.
fake::rule_t retrieve_answer() {
    fake::rule_t rule;
    rule.command = PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE;
    rule.edit = [](const prp_message_t&, prp_message_t& response) {
        response.payload.command_response.response.calibration_retrieve.data = {device_blob.data(),
                                                                                device_blob.size()};
    };
    return rule;
}

// Serves the two commands whose response names an eye. The eye is given in PRP numbering, where 0
// is both, 1 is left and 2 is right, and may be out of range on purpose.
fake::rule_t eye_answer(prp_command_enum_t command, uint32_t eye) {
    fake::rule_t rule;
    rule.command = command;
    // Captures by value, since the lambda runs long after this function has returned.
    rule.edit = [command, eye](const prp_message_t&, prp_message_t& response) {
        prp_command_response_union_t& r = response.payload.command_response.response;
        // The two answers are separate members of the response union, so the eye has to be written
        // through the member that belongs to the command. Any command other than the first is
        // treated as compute-and-apply.
        if (command == PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D)
            r.calibration_collect_data_per_eye_2d.eye = eye;
        else
            r.calibration_compute_and_apply_per_eye.eye = eye;
    };
    return rule;
}

// Copies the bytes during the callback, so the test can compare, parse and apply them after the
// retrieval has returned.
struct retrieved {
    std::vector<uint8_t> bytes;
    static void receive(const void* data, size_t size, void* context) {
        auto* self = static_cast<retrieved*>(context);
        const auto* b = static_cast<const uint8_t*>(data);
        self->bytes.assign(b, b + size);
    }
};

// Goes from start to stop once and then compares the complete list of commands. The device's blob
// makes a round trip: retrieved, parsed, applied and found unchanged in the request.
TEST_F(calibration, a_whole_calibration_against_the_runtime) {
    create_on();
    runtime->add_rule(retrieve_answer());
    runtime->add_rule(eye_answer(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, 1));
    runtime->add_rule(eye_answer(PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, 0));

    ASSERT_EQ(kavri_calibration_start(device, KAVRI_ENABLED_EYE_BOTH), KAVRI_ERROR_NO_ERROR);
    // Refused by the client itself: the list of commands below has a single start, and the log has
    // one line from the core.
    EXPECT_EQ(kavri_calibration_start(device, KAVRI_ENABLED_EYE_BOTH), KAVRI_ERROR_CALIBRATION_ALREADY_STARTED);
    EXPECT_EQ(kavri_calibration_collect_data_2d(device, 0.5f, 0.5f), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_calibration_collect_data_3d(device, 1, 2, 600), KAVRI_ERROR_NO_ERROR);
    // 3 is no valid eye, so the value would give away an output that was left unwritten.
    kavri_enabled_eye_t collected = kavri_enabled_eye_t(3);
    // Asks for the right eye while the rule answers 1, the left one, which proves that the output
    // comes from the response and is not an echo of the request.
    EXPECT_EQ(kavri_calibration_collect_data_per_eye_2d(device, 0.1f, 0.9f, KAVRI_ENABLED_EYE_RIGHT, &collected),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(collected, KAVRI_ENABLED_EYE_LEFT);  // PRP 1
    EXPECT_EQ(kavri_calibration_discard_data_2d(device, 0.5f, 0.5f), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_calibration_discard_data_3d(device, 1, 2, 600), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_calibration_discard_data_per_eye_2d(device, 0.1f, 0.9f, KAVRI_ENABLED_EYE_LEFT),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_calibration_clear(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_calibration_compute_and_apply(device), KAVRI_ERROR_NO_ERROR);
    kavri_enabled_eye_t calibrated = kavri_enabled_eye_t(3);
    EXPECT_EQ(kavri_calibration_compute_and_apply_per_eye(device, &calibrated), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(calibrated, KAVRI_ENABLED_EYE_BOTH);  // PRP 0
    retrieved got;
    ASSERT_EQ(kavri_calibration_retrieve(device, retrieved::receive, &got), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(got.bytes, device_blob);
    parsed points;
    ASSERT_EQ(kavri_calibration_parse(api, got.bytes.data(), got.bytes.size(), parsed::receive, &points),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(points.points, std::vector<std::string>{"0.25,0.75 L2(1,1) R1(2,2)"});
    ASSERT_EQ(kavri_calibration_apply(device, got.bytes.data(), got.bytes.size()), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_calibration_stop(device), KAVRI_ERROR_NO_ERROR);

    // Per-eye requests carry the eye in PRP numbering first.
    const std::vector<request_seen> expected = {
        command(PRP_COMMAND_ENUM_CALIBRATION_START),
        command(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, 0x3f000000),
        command(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D, 0x3f800000),
        command(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, 2),
        command(PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D, 0x3f000000),
        command(PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D, 0x3f800000),
        command(PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_PER_EYE_2D, 1),
        command(PRP_COMMAND_ENUM_CALIBRATION_CLEAR),
        command(PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY),
        command(PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE),
        command(PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE),
        command(PRP_COMMAND_ENUM_CALIBRATION_APPLY),
        command(PRP_COMMAND_ENUM_CALIBRATION_STOP),
    };
    // Copied because entries are changed before the comparison. The second field holds the first
    // word of the request: 0x3f000000 is 0.5f and 0x3f800000 is 1.0f as float bits, and the
    // per-eye commands show 2 for right and 1 for left.
    std::vector<request_seen> sent = commands_sent();
    for (request_seen& r : sent)
        if (r.id == PRP_COMMAND_ENUM_CALIBRATION_APPLY || r.id == PRP_COMMAND_ENUM_CALIBRATION_START ||
            r.id == PRP_COMMAND_ENUM_CALIBRATION_STOP || r.id == PRP_COMMAND_ENUM_CALIBRATION_CLEAR ||
            r.id == PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE || r.id == PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY ||
            r.id == PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE)
            r.second = 0;  // no request, or a pointer
    EXPECT_EQ(sent, expected);
    // The applied blob is the device's own.
    std::vector<uint8_t> applied;
    // Picks out the apply request among the other traffic on the command channel; if there were
    // several, the last one would be kept.
    for (const fake::request_t& r : runtime->requests_on(fake::COMMAND))
        if (r.message.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
            r.command() == PRP_COMMAND_ENUM_CALIBRATION_APPLY)
            applied = r.blob;
    EXPECT_EQ(applied, device_blob);
    EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_CALIBRATION_ALREADY_STARTED"), 1u);
}

// Goes through the calls that depend on a running calibration and expects each to be refused
// before anything is sent. Retrieval is not among them: later tests retrieve without starting one.
TEST_F(calibration, commands_that_need_a_started_calibration_send_nothing_without_one) {
    create_on();
    kavri_enabled_eye_t eye = KAVRI_ENABLED_EYE_BOTH;
    // The arguments are valid throughout, so the missing start is the only ground for refusal.
    const std::vector<std::pair<const char*, std::function<kavri_error_t()>>> calls = {
        {"stop", [&] { return kavri_calibration_stop(device); }},
        {"collect 2d", [&] { return kavri_calibration_collect_data_2d(device, 0, 0); }},
        {"collect 3d", [&] { return kavri_calibration_collect_data_3d(device, 0, 0, 0); }},
        {"collect per eye", [&] { return kavri_calibration_collect_data_per_eye_2d(device, 0, 0, eye, &eye); }},
        {"discard 2d", [&] { return kavri_calibration_discard_data_2d(device, 0, 0); }},
        {"discard 3d", [&] { return kavri_calibration_discard_data_3d(device, 0, 0, 0); }},
        {"discard per eye", [&] { return kavri_calibration_discard_data_per_eye_2d(device, 0, 0, eye); }},
        {"clear", [&] { return kavri_calibration_clear(device); }},
        {"compute", [&] { return kavri_calibration_compute_and_apply(device); }},
        {"compute per eye", [&] { return kavri_calibration_compute_and_apply_per_eye(device, &eye); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), KAVRI_ERROR_CALIBRATION_NOT_STARTED) << name;
    EXPECT_TRUE(commands_sent().empty());
    // A stopped calibration counts as none.
    ASSERT_EQ(kavri_calibration_start(device, KAVRI_ENABLED_EYE_BOTH), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_calibration_stop(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_calibration_collect_data_2d(device, 0, 0), KAVRI_ERROR_CALIBRATION_NOT_STARTED);
    // The two commands are the start and the stop; the collection refused after them added none.
    EXPECT_EQ(commands_sent().size(), 2u);
}

// Checks the eye on its way out, where a bad value is the caller's error, and on its way back,
// where a bad value from the runtime is an internal one.
TEST_F(calibration, per_eye_eyes_are_checked_both_ways) {
    create_on();
    ASSERT_EQ(kavri_calibration_start(device, KAVRI_ENABLED_EYE_BOTH), KAVRI_ERROR_NO_ERROR);
    // The start has already been sent, so the refused calls are measured against this number and
    // not against an empty list.
    const size_t started = commands_sent().size();
    kavri_enabled_eye_t collected = kavri_enabled_eye_t(3);
    logs.clear();
    EXPECT_EQ(kavri_calibration_collect_data_per_eye_2d(device, 0, 0, kavri_enabled_eye_t(3), &collected),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_calibration_collect_data_per_eye_2d(device, 0, 0, KAVRI_ENABLED_EYE_LEFT, nullptr),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri_config", "KAVRI_ERROR_INVALID_PARAMETER"), 2u);
    // Refused without a line.
    EXPECT_EQ(kavri_calibration_discard_data_per_eye_2d(device, 0, 0, kavri_enabled_eye_t(3)),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.error_lines(), 2u);
    EXPECT_EQ(commands_sent().size(), started);

    const std::vector<std::pair<uint32_t, kavri_enabled_eye_t>> answers = {
        {0, KAVRI_ENABLED_EYE_BOTH}, {1, KAVRI_ENABLED_EYE_LEFT}, {2, KAVRI_ENABLED_EYE_RIGHT}};
    for (const auto& [answer, expected] : answers) {
        // Rules are added again for each answer while the earlier ones stay registered, so the
        // expectations depend on the newest rule being the one that replies.
        runtime->add_rule(eye_answer(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, answer));
        runtime->add_rule(eye_answer(PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, answer));
        // Reset before each call, as the eye left by the previous call would otherwise match and
        // hide an output that was not written.
        collected = kavri_enabled_eye_t(3);
        EXPECT_EQ(kavri_calibration_collect_data_per_eye_2d(device, 0, 0, KAVRI_ENABLED_EYE_LEFT, &collected),
                  KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(collected, expected) << answer;
        collected = kavri_enabled_eye_t(3);
        EXPECT_EQ(kavri_calibration_compute_and_apply_per_eye(device, &collected), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(collected, expected) << answer;
    }
    // 7 lies outside the three PRP eyes, and the client must report it instead of casting it into
    // its own enum.
    runtime->add_rule(eye_answer(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, 7));
    runtime->add_rule(eye_answer(PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, 7));
    logs.clear();
    collected = kavri_enabled_eye_t(3);
    EXPECT_EQ(kavri_calibration_collect_data_per_eye_2d(device, 0, 0, KAVRI_ENABLED_EYE_LEFT, &collected),
              KAVRI_ERROR_INTERNAL);
    EXPECT_EQ(kavri_calibration_compute_and_apply_per_eye(device, &collected), KAVRI_ERROR_INTERNAL);
    // On failure the caller's variable keeps the value it had.
    EXPECT_EQ(collected, kavri_enabled_eye_t(3));
    EXPECT_EQ(logs.errors("kavri_config", "KAVRI_ERROR_INTERNAL"), 2u);
}

TEST_F(calibration, apply_and_retrieve_refuse_missing_arguments_unsent) {
    create_on();
    const uint8_t byte = 1;
    EXPECT_EQ(kavri_calibration_apply(device, nullptr, 4), KAVRI_ERROR_INVALID_PARAMETER);
    // The pointer is valid and the size is zero, which counts as a missing blob just as a null
    // pointer does.
    EXPECT_EQ(kavri_calibration_apply(device, &byte, 0), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_calibration_retrieve(device, nullptr, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri_config", "KAVRI_ERROR_INVALID_PARAMETER"), 3u);
    EXPECT_TRUE(commands_sent().empty());
}

// ------------------------------------------------------ output frequencies

struct frequencies {
    // Needed by the callback, which receives only a frequency and a context, to call back into the
    // same device.
    kavri_device_t* device = nullptr;
    std::vector<float> seen;
    // Starts as success, a value the test does not expect, so a callback that did not run cannot
    // pass. Each call overwrites it, leaving the result of the last attempt.
    kavri_error_t reentered = KAVRI_ERROR_NO_ERROR;
    static void receive(float frequency, void* context) {
        auto* self = static_cast<frequencies*>(context);
        self->seen.push_back(frequency);
        // Coming back into the device whose mutex the enumeration holds.
        float current = 0;
        self->reentered = kavri_get_output_frequency(self->device, &current);
    }
};

TEST_F(calibration, output_frequencies_arrive_in_order_and_a_callback_cannot_reenter) {
    create_on();
    runtime->set_frequencies({30, 60, 120, 600});
    frequencies got;
    got.device = device;
    ASSERT_EQ(kavri_enumerate_output_frequencies(device, frequencies::receive, &got), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(got.seen, (std::vector<float>{30, 60, 120, 600}));
    EXPECT_EQ(got.reentered, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // The guard is given back: the device takes calls again.
    float current = 0;
    EXPECT_EQ(kavri_set_output_frequency(device, 60), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_get_output_frequency(device, &current), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_enumerate_output_frequencies(device, nullptr, nullptr), KAVRI_ERROR_INVALID_PARAMETER);

    // The second half repeats the call on a device that lacks the capability. The old device is
    // destroyed before its runtime, and the pointer is cleared so that the fixture does not keep a
    // dangling one.
    capabilities caps = capabilities::everything();
    caps.enumerable.clear();
    kavri_device_destroy(device);
    device = nullptr;
    runtime.reset();
    create_on(caps);
    logs.clear();
    EXPECT_EQ(kavri_enumerate_output_frequencies(device, frequencies::receive, &got), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(logs.errors("kavri_config", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    // The refusal rests on what the device reported when it connected, so no request is sent.
    EXPECT_TRUE(commands_sent().empty());
}

// A retrieve callback runs with the device mutex held: a custom-stream
// unsubscription from inside it is refused instead of deadlocking.
struct unsubscribing_receiver {
    kavri_device_t* device;
    // Begins as success, so the expected refusal can only come from the callback having run.
    kavri_error_t unsubscribed = KAVRI_ERROR_NO_ERROR;
    static void receive(const void*, size_t, void* context) {
        auto* self = static_cast<unsubscribing_receiver*>(context);
        // 5 is the stream id that the test subscribes beforehand, so there is a real subscription
        // to remove.
        self->unsubscribed = kavri_custom_stream_unsubscribe(self->device, 5);
    }
};

// The parser touches no device: a retrieve callback may parse the blob it got.
struct parsing_receiver {
    kavri_api_t* api = nullptr;
    // Begins as an error, so the test fails if the callback is not called.
    kavri_error_t parsed_result = KAVRI_ERROR_INTERNAL;
    parsed points;
    static void receive(const void* data, size_t size, void* context) {
        auto* self = static_cast<parsing_receiver*>(context);
        self->parsed_result = kavri_calibration_parse(self->api, data, size, parsed::receive, &self->points);
    }
};

// The counterpart of the refused re-entry: parsing takes the api and not the device, so it works
// while the retrieval is still in progress.
TEST_F(calibration, a_retrieve_callback_may_parse_its_blob) {
    create_on();
    runtime->add_rule(retrieve_answer());
    parsing_receiver receiver;
    receiver.api = api;
    ASSERT_EQ(kavri_calibration_retrieve(device, parsing_receiver::receive, &receiver), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(receiver.parsed_result, KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(receiver.points.points.size(), 1u);
}

// Tries the same unsubscription twice, during the retrieval and after it, to show that the
// callback is what stands in the way.
TEST_F(calibration, a_custom_unsubscription_from_a_retrieve_callback_is_refused) {
    create_on();
    runtime->add_rule(retrieve_answer());
    ASSERT_EQ(kavri_custom_stream_subscribe(
                  device, [](const kavri_custom_stream_data_t*, void*) {}, 5, nullptr),
              KAVRI_ERROR_NO_ERROR);
    unsubscribing_receiver receiver{device};
    ASSERT_EQ(kavri_calibration_retrieve(device, unsubscribing_receiver::receive, &receiver), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(receiver.unsubscribed, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // Succeeds once the retrieval has returned, which also shows that the refused attempt left the
    // subscription in place.
    EXPECT_EQ(kavri_custom_stream_unsubscribe(device, 5), KAVRI_ERROR_NO_ERROR);
}

}  // namespace
}  // namespace kavri_core_test
