// Commands given missing pointers, replies of the wrong shape and caller data
// larger than the send buffer.
#include <cstdlib>
#include <functional>

#include "tracker_command_cases.h"

namespace tracker_test {
namespace {

// Feeds the commands bad input from both sides: null pointers and large data from the caller,
// malformed replies from the simulated tracker. The tests compare the returned error, the output,
// the log and the requests the simulator received. Replies are scripted by opcode before the
// command is called. The last test brings its own allocator, so that it can make the growth of the
// send buffer fail and count the allocations.
INSTANTIATE_TEST_SUITE_P(Transports, Commands, ::testing::ValuesIn(kUrls), transport_name);

// ------------------------------------------------------------ arguments

TEST_P(Commands, MissingPointersAreRefusedBeforeAnythingIsSent) {
    // Each row passes at least one null pointer and names the error it must give. The error
    // differs between commands, INTERNAL for some and INVALID_PARAMETER for others, and callers
    // can see it, so a change to a shared check must keep both. The logged flag says whether the
    // refusal leaves one log entry.
    const struct {
        const char* name;
        std::function<tracker_error_t(tracker_t*)> call;
        tracker_error_t error;
        bool logged;
    } cases[] = {
        {"device info", [](tracker_t* tr) { return tracker_get_device_info(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"stream types", [](tracker_t* tr) { return tracker_enumerate_stream_types(tr, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"columns", [](tracker_t* tr) { return tracker_enumerate_stream_type_columns(tr, 1, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"display area", [](tracker_t* tr) { return tracker_get_display_area(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"set display area", [](tracker_t* tr) { return tracker_set_display_area(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"writable", [](tracker_t* tr) { return tracker_display_area_writable(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"lens", [](tracker_t* tr) { return tracker_get_lens_configuration(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"set lens", [](tracker_t* tr) { return tracker_set_lens_configuration(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"lens writable", [](tracker_t* tr) { return tracker_lens_configuration_writable(tr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        // Left unchecked elsewhere: refused rather than written through.
        {"collected eye", [](tracker_t* tr) { return tracker_calibration_add_point_per_eye(tr, 0.5f, 0.5f, 1, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"computed eye", [](tracker_t* tr) { return tracker_calibration_compute_and_apply_per_eye(tr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"status", [](tracker_t* tr) { return tracker_get_status(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"apply", [](tracker_t* tr) { return tracker_calibration_apply(tr, nullptr, 4); }, TRACKER_ERROR_INTERNAL, true},
        {"retrieve", [](tracker_t* tr) { return tracker_calibration_retrieve(tr, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"frequencies", [](tracker_t* tr) { return tracker_enumerate_frequencies(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"first frequency",
         [](tracker_t* tr) {
             // The other pointer is valid here, so the refusal can come from the null one alone.
             // The next case swaps the two.
             uint32_t second;
             return tracker_get_frequencies(tr, nullptr, &second);
         },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"second frequency",
         [](tracker_t* tr) {
             uint32_t first;
             return tracker_get_frequencies(tr, &first, nullptr);
         },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"output frequencies", [](tracker_t* tr) { return tracker_enumerate_output_frequencies(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"output frequency", [](tracker_t* tr) { return tracker_get_output_frequency(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"track box", [](tracker_t* tr) { return tracker_get_track_box(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"name", [](tracker_t* tr) { return tracker_get_device_name(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"set name", [](tracker_t* tr) { return tracker_set_device_name(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"illumination", [](tracker_t* tr) { return tracker_get_illumination_mode(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"set illumination", [](tracker_t* tr) { return tracker_set_illumination_mode(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"illuminations", [](tracker_t* tr) { return tracker_enumerate_illumination_modes(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"face type", [](tracker_t* tr) { return tracker_get_face_type(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"set face type", [](tracker_t* tr) { return tracker_set_face_type(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"face types", [](tracker_t* tr) { return tracker_enumerate_face_types(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"mounting", [](tracker_t* tr) { return tracker_get_geometry_mounting(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"enabled eye", [](tracker_t* tr) { return tracker_get_enabled_eye(tr, nullptr); }, TRACKER_ERROR_INVALID_PARAMETER, true},
        {"extensions", [](tracker_t* tr) { return tracker_enumerate_extensions(tr, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"enabled extensions", [](tracker_t* tr) { return tracker_enumerate_enabled_extensions(tr, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"low blink", [](tracker_t* tr) { return tracker_get_lowblinkmode(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"custom data", [](tracker_t* tr) { return tracker_send_custom_command(tr, nullptr, 0, on_bytes, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"custom callback",
         [](tracker_t* tr) {
             // One byte of good data leaves the missing callback as the sole reason to refuse.
             const uint8_t d = 1;
             return tracker_send_custom_command(tr, &d, 1, nullptr, nullptr);
         },
         TRACKER_ERROR_INTERNAL, true},
        {"diagnostics", [](tracker_t* tr) { return tracker_diagnostics_get_data(tr, 0, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"properties", [](tracker_t* tr) { return tracker_get_properties(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"capabilities", [](tracker_t* tr) { return tracker_get_capabilities(tr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, false},
        {"key value", [](tracker_t* tr) { return tracker_get_configuration_key(tr, nullptr, "k"); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"key name",
         [](tracker_t* tr) {
             // The value buffer is good here, so this case tests the name alone, as the case
             // before it tests the buffer.
             unsigned char v[TRACKER_CONFIGURATION_KEY_SIZE];
             return tracker_get_configuration_key(tr, v, nullptr);
         },
         TRACKER_ERROR_INVALID_PARAMETER, true},
    };
    // Taken after the fixture has connected, so the requests of the connection are not counted.
    const size_t before = sent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the size below counts the entries of one refusal.
        t.log().clear();
        EXPECT_EQ(c.call(t.tracker()), c.error);
        EXPECT_EQ(t.log().size(), c.logged ? 1u : 0u);
        // The tracker pointer is checked before the arguments: without a tracker the answer is
        // INTERNAL, even for the cases that otherwise give INVALID_PARAMETER.
        EXPECT_EQ(c.call(nullptr), TRACKER_ERROR_INTERNAL);
    }
    char name[TRACKER_NAME_SIZE];
    // One good command closes the count: exactly one new request means that none of the refused
    // calls sent anything. It also shows that the tracker still works after them.
    ASSERT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sent(), before + 1);
}

TEST_P(Commands, SomeNullChecksComeBeforeTheGate) {
    t.close();  // this test's device speaks an older protocol
    kavri_sim::sim_options options;
    options.protocol_version = 0x10001;
    connected_tracker old(GetParam(), options);
    ASSERT_TRUE(old.open());
    // For these three commands the gate is checked first, so a null pointer on an old device gives
    // NOT_SUPPORTED and not the pointer error of the table above.
    EXPECT_EQ(tracker_get_geometry_mounting(old.tracker(), nullptr), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_send_custom_command(old.tracker(), nullptr, 0, nullptr, nullptr), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_get_properties(old.tracker(), nullptr), TRACKER_ERROR_NOT_SUPPORTED);
    // Here the order is the other way round: the pointer is checked before the gate. Moving either
    // check would change the error a caller sees on an old device.
    EXPECT_EQ(tracker_get_enabled_eye(old.tracker(), nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    // The log is emptied first, because this refusal must leave no entry of its own.
    old.log().clear();
    EXPECT_EQ(tracker_get_capabilities(old.tracker(), nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(old.log().size(), 0u);
    EXPECT_EQ(old.sim().requests().size(), 1u);  // the negotiation only
}

// ------------------------------------------------------------ conversions

TEST_P(Commands, PropertyAndStatusTextsFollowTheTrueFalseRule) {
    // Starts out filled instead of zeroed, so a flag that reads 0 afterwards was cleared by the
    // call.
    tracker_device_properties_t props = filled<tracker_device_properties_t>();
    // Pairs are handled in order, and the first bad one ends the work. Pair 0 is stored, pair 1
    // fails because "yes" is neither true nor false, and pair 3 is never reached, so its flag
    // stays 0.
    t.sim().set_reply_fields(1330, Wire().keyvalue(0, "Screen").keyvalue(1, "yes").keyvalue(3, "late").b);
    EXPECT_EQ(tracker_get_properties(t.tracker(), &props), TRACKER_ERROR_INTERNAL);
    EXPECT_STREQ(props.platform_type, "Screen");  // stored before the bad pair
    EXPECT_EQ(props.platform_type_valid, 1);
    EXPECT_EQ(props.property_1_valid, 0);
    EXPECT_EQ(props.property_3_valid, 0);
    EXPECT_TRUE(t.log().contains("tracker_get_properties"));

    // A long text arrives as the 119 characters the parser keeps.
    t.sim().set_reply_fields(1330, Wire().keyvalue(11, std::string(200, 'p')).keyvalue(8, std::string(100, 'q')).b);
    ASSERT_EQ(tracker_get_properties(t.tracker(), &props), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(props.property_11), std::string(119, 'p'));
    // A second limit belongs to the field: 100 characters pass the parser's 119, yet this field
    // keeps 64.
    EXPECT_EQ(std::string(props.property_8), std::string(64, 'q'));
    // The flag was 1 after the call before. This reply has no pair 0, so each call must clear the
    // flags before it stores anything.
    EXPECT_EQ(props.platform_type_valid, 0);

    tracker_device_status_t status = filled<tracker_device_status_t>();
    // Numbers and truth values are treated differently. "abc" is no number, but it is stored as 0
    // and marked valid without an error. "true" is accepted and "TRUE" is not, as the match is
    // case-sensitive, and that last pair makes the call fail.
    t.sim().set_reply_fields(1490, Wire().keyvalue(7, "abc").keyvalue(1, "true").keyvalue(8, "TRUE").b);
    EXPECT_EQ(tracker_get_status(t.tracker(), &status), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(status.calibration_id, 0u);
    EXPECT_EQ(status.calibration_id_valid, 1);
    EXPECT_EQ(status.power_save_active, 1);
    EXPECT_EQ(status.calibration_active_valid, 0);

    // The leading zero selects base eight: "010" is 1 * 8 + 0 = 8, where decimal would give 10.
    // The 20 characters of the other pair fit and arrive whole.
    t.sim().set_reply_fields(1490, Wire().keyvalue(7, "010").keyvalue(6, std::string(20, 'w')).b);
    ASSERT_EQ(tracker_get_status(t.tracker(), &status), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(status.calibration_id, 8u);  // octal
    EXPECT_EQ(std::string(status.warnings), std::string(20, 'w'));
    EXPECT_EQ(status.power_save_active_valid, 0);

    // No pairs: success, every flag cleared.
    t.sim().set_reply_fields(1490, {});
    ASSERT_EQ(tracker_get_status(t.tracker(), &status), TRACKER_ERROR_NO_ERROR);
    // The call before set both of these flags, so a sum of 0 shows that an empty reply clears them
    // too.
    EXPECT_EQ(status.calibration_id_valid + status.warnings_valid, 0);
}

TEST_P(Commands, AReplyOfTheWrongShapeFailsAndLeavesTheOutputAlone) {
    // Each case stores in its bool whether the output was left alone. A reply must be parsed
    // completely before anything is handed to the caller.
    const struct {
        uint32_t opcode;
        Bytes reply;
        std::function<tracker_error_t(tracker_t*, bool*)> call;
    } cases[] = {
        {1420, Wire().str("a").str("b").str("c").b,
         [](tracker_t* tr, bool* same) {
             auto v = filled<tracker_device_info_t>();
             const tracker_error_t e = tracker_get_device_info(tr, &v);
             *same = untouched(v);
             return e;
         }},
        {1400, Wire().point3d(1, 2, 3).point3d(1, 2, 3).point3d(1, 2, 3).point3d(1, 2, 3).point3d(1, 2, 3)
                   .point3d(1, 2, 3).point3d(1, 2, 3).point2d(1, 2).b,
         [](tracker_t* tr, bool* same) {
             // Seven good points come before the bad last field, so a parser that wrote each point
             // straight into the caller's struct would be caught here.
             auto v = filled<tracker_track_box_t>();
             const tracker_error_t e = tracker_get_track_box(tr, &v);
             *same = untouched(v);
             return e;
         }},
        {1100, Wire().u32(3).b,
         [](tracker_t* tr, bool* same) {
             // on_bytes adds a ";" even for an empty blob, so an empty string means that the
             // receiver was not called at all.
             std::string s;
             const tracker_error_t e = tracker_calibration_retrieve(tr, on_bytes, &s);
             *same = s.empty();
             return e;
         }},
        {3170, Wire().str("left").b,
         [](tracker_t* tr, bool* same) {
             auto v = filled<tracker_enabled_eye_t>();
             const tracker_error_t e = tracker_get_enabled_eye(tr, &v);
             *same = untouched(v);
             return e;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcode);
        // The opcodes in the table differ, so a reply left in place does not reach the next case.
        t.sim().set_reply_fields(c.opcode, c.reply);
        bool same = false;
        EXPECT_EQ(c.call(t.tracker(), &same), TRACKER_ERROR_INTERNAL);
        EXPECT_TRUE(same);
    }
}

// ------------------------------------------------------------ send buffer

struct failing_alloc {
    size_t refuse_size = 0;  // 0: refuse nothing
    size_t allocations = 0;
    // The context pointer carries the object, so the counters belong to one tracker's allocator
    // and not to the whole process.
    static void* alloc(void* c, size_t size) {
        auto* self = static_cast<failing_alloc*>(c);
        // Compares for the exact size, so one chosen allocation fails while those of other sizes
        // go through. The return comes before the count: a refused request is not counted.
        if (size == self->refuse_size) return nullptr;
        // Releases are not subtracted, so an unchanged number means that nothing was allocated in
        // between, not even for a short time.
        ++self->allocations;
        return std::malloc(size);
    }
    static void release(void*, void* block) { std::free(block); }
};

TEST_P(Commands, CallerDataGrowsTheSendBufferOnce) {
    t.close();  // this test's tracker allocates through its own allocator
    connected_tracker own(GetParam());
    // The simulator is started on its own, so that create() can then be given the allocator.
    ASSERT_TRUE(own.start_sim());
    failing_alloc counter;
    const tracker_custom_alloc_t alloc = {&counter, failing_alloc::alloc, failing_alloc::release};
    ASSERT_EQ(own.create(nullptr, nullptr, &alloc), TRACKER_ERROR_NO_ERROR);
    tracker_t* tr = own.tracker();

    // A send buffer that cannot grow: nothing sent, no transaction id taken.
    counter.refuse_size = 6024;
    const Bytes big(5000, 0x5a);
    // The counter is read from the tracker itself, since a transaction id taken and then dropped
    // would not show in the requests.
    const uint32_t id = tr->transaction_counter;
    const size_t before = own.sim().requests().size();
    EXPECT_EQ(tracker_calibration_apply(tr, big.data(), big.size()), TRACKER_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(tracker_send_custom_command(tr, big.data(), big.size(), on_bytes, nullptr), TRACKER_ERROR_ALLOCATION_FAILED);
    // After the failure the tracker must still point at its inline buffer, or a later command
    // would write through a bad pointer.
    EXPECT_EQ(tr->send_buffer, tr->inline_send_buffer);
    // The buffer has to grow before an id is taken. In the other order the two failed calls would
    // each use one up.
    EXPECT_EQ(tr->transaction_counter, id);
    EXPECT_EQ(own.sim().requests().size(), before);

    // The same call with the same data now succeeds, so the failures above left nothing broken
    // behind.
    counter.refuse_size = 0;
    ASSERT_EQ(tracker_calibration_apply(tr, big.data(), big.size()), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tr->send_buffer_size, 6024u);
    // The simulated device holds the full 5000 bytes, so nothing was cut on the way through the
    // larger buffer.
    EXPECT_EQ(own.sim().device().snapshot().calibration_data, big);
    // Taken after the growth. The grown buffer is kept, so the 100 bytes sent next must fit in it
    // without another allocation.
    const size_t allocations = counter.allocations;
    std::string echoed;
    const Bytes small(100, 0x11);
    ASSERT_EQ(tracker_send_custom_command(tr, small.data(), small.size(), on_bytes, &echoed), TRACKER_ERROR_NO_ERROR);
    // The simulator echoes the data, and on_bytes writes it as hex with a ";" after each call, so
    // one ";" also means one call.
    EXPECT_EQ(echoed, bytes_hex(small.data(), small.size()) + ";");
    EXPECT_EQ(tr->send_buffer_size, 6024u);
    EXPECT_EQ(counter.allocations, allocations);

    // An empty blob from a non-null pointer.
    const uint8_t nothing = 0;
    // on_bytes appends, so the text of the earlier echo has to go first.
    echoed.clear();
    // A size of 0 is allowed as long as the pointer is not null. With a null pointer the same size
    // is refused, as the table of missing pointers checks.
    ASSERT_EQ(tracker_send_custom_command(tr, &nothing, 0, on_bytes, &echoed), TRACKER_ERROR_NO_ERROR);
    // The empty data still travels as a blob field of length 0; the field is not left out of the
    // request.
    EXPECT_EQ(own.sim().requests().back().packet,
              packet('Q', tr->transaction_counter, 5000, Wire().blob({}).b));
    // A lone ";" means that the receiver was called once, with zero bytes.
    EXPECT_EQ(echoed, ";");
}

}  // namespace
}  // namespace tracker_test
