// What a module's device report becomes in PRP numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "pris/device_state.h"
#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

// Feeds hand-built module reports through device_state_connect and checks the PRP lists, flags and
// texts that end up in the state's report. A fixture holds the zeroed input report and the state
// under test; a table case edits the input in its script, the shared test body connects once, and
// the case's check reads the result. Separate tests pin the translation tables, the shutdown and
// reset sequence, and a state whose creation failed. Edits to the input count only if made before
// connect, since the checks read the translated report and not the input.
struct state_fixture {
    log_capture log;
    pris_log_t sink = log.sink();
    // The context lives inside this buffer, so the three counts given to SIF_CONTEXT_SIZE must
    // match those given to sif_context_create. The buffer, log and sink are declared ahead of what
    // uses them because members are initialised in declaration order.
    alignas(8) unsigned char area[SIF_CONTEXT_SIZE(1, 0, 0)];
    sif_ctx* sif = sif_context_create(1, 0, 0, area, sizeof area);
    device_state_t state;
    std::unique_ptr<device_list_change_data_t> change = std::make_unique<device_list_change_data_t>();

    state_fixture() {
        EXPECT_TRUE(device_state_create(sif, &state, &sink, "device-s"));
        // Every count starts at zero, so a script sets just the entries it cares about and can use
        // a count as its next free index.
        std::memset(change.get(), 0, sizeof *change);
        change->device_handle = 0;
        // Marks the lists as usable by default; without it each case would fall back to the
        // DEVICE_CONNECT-only result of the first case.
        change->record.capability_lists_valid = 1;
    }
    ~state_fixture() {
        // The state was created on the context, so it is taken down first, while the context still
        // exists.
        device_state_destroy(&state);
        sif_context_destroy(sif);
    }
    platmod_device_list_changed_data_t& record() { return change->record; }
    void connect() { device_state_connect(&state, change.get()); }
    // Widens report entries to plain numbers so that differently typed lists can be compared with
    // one vector type. A zero or negative count gives an empty vector; the count is otherwise
    // trusted to fit the array.
    template <typename T>
    static std::vector<uint32_t> list(const T* entries, int32_t count) {
        std::vector<uint32_t> out;
        for (int32_t i = 0; i < count; ++i) out.push_back(uint32_t(entries[i]));
        return out;
    }
    std::vector<uint32_t> commands() { return list(state.report.commands, state.report.command_count); }
    std::vector<uint32_t> streams() { return list(state.report.streams, state.report.stream_count); }
    std::vector<uint32_t> readable() {
        return list(state.report.readable_properties, state.report.readable_property_count);
    }
    std::vector<uint32_t> writable() {
        return list(state.report.writable_properties, state.report.writable_property_count);
    }
    std::vector<uint32_t> enumerable() {
        return list(state.report.enumerable_properties, state.report.enumerable_property_count);
    }
    // Unlike the packed readable and writable lists, this table is indexed by property number:
    // slot p holds p when the property notifies. Property 11, for example, is looked up in slot
    // 11. Asking about 0 would tell nothing, as an empty slot also holds 0.
    bool notifies(prp_property_enum_t p) { return state.report.notifying_properties[p] == p; }
};

// One row of the table: script alters the input before the connect, check inspects the state after
// it. The name is free text and serves for display.
struct state_case {
    const char* name;
    std::function<void(state_fixture&)> script;
    std::function<void(state_fixture&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise a
// failure would show the struct as raw bytes.
void PrintTo(const state_case& c, std::ostream* out) { *out << c.name; }

class device_state_cases : public ::testing::TestWithParam<state_case> {};

TEST_P(device_state_cases, translate) {
    state_fixture f;
    GetParam().script(f);
    f.connect();
    GetParam().check(f);
}

using V = std::vector<uint32_t>;

// Each row gets a fresh fixture, so rows do not depend on one another or on their order. Expected
// lists are compared element by element, which makes the order of the output part of the contract.
const state_case state_cases[] = {
    {"lists not marked valid: DEVICE_CONNECT alone",
     [](state_fixture& f) {
         // 2 is non-zero yet does not count as valid, so the flag is compared with 1 and not just
         // tested for truth. The stream and property entered below must then be ignored, and even
         // the field of use property is left out of the readable list.
         f.record().capability_lists_valid = 2;
         f.record().streams[0] = PLATMOD_STREAM_GAZE_POINT;
         f.record().stream_count = 1;
         f.record().property_get_count = 1;
     },
     [](state_fixture& f) {
         EXPECT_EQ(f.commands(), V{PRP_COMMAND_ENUM_DEVICE_CONNECT});
         EXPECT_TRUE(f.streams().empty());
         EXPECT_TRUE(f.readable().empty());
         EXPECT_EQ(f.state.report.compound_stream_count, 0);
         EXPECT_TRUE(device_state_command_supported(&f.state, PRP_COMMAND_ENUM_DEVICE_CONNECT));
         EXPECT_FALSE(device_state_command_supported(&f.state, PRP_COMMAND_ENUM_STREAM_START));
     }},
    {"no module commands: 1, 3 to 8, 23, 24",
     [](state_fixture&) {},
     [](state_fixture& f) { EXPECT_EQ(f.commands(), (V{1, 3, 4, 5, 6, 7, 8, 23, 24})); }},
    {"module commands in order, translated, then the nine",
     [](state_fixture& f) {
         // 12 and 13 have no PRP counterpart, while 99 and -4 lie outside the table on either side
         // and must be rejected before any lookup. The four others become 25, 17, 2 and 32 in the
         // order given, placed after command 1 and before 3 to 8, 23 and 24.
         const int32_t commands[] = {PLATMOD_COMMAND_LOG_FILES_RETRIEVE, 12, PLATMOD_COMMAND_CALIBRATION_RETRIEVE,
                                     13, PLATMOD_COMMAND_CUSTOM_COMMAND, 99, -4, PLATMOD_COMMAND_SET_ALGO_BOX_MODE};
         for (int32_t c : commands) f.record().commands[f.record().command_count++] = c;
     },
     [](state_fixture& f) { EXPECT_EQ(f.commands(), (V{1, 25, 17, 2, 32, 3, 4, 5, 6, 7, 8, 23, 24})); }},
    {"user presence is no stream but makes property 11 notify",
     [](state_fixture& f) {
         // User presence translates to 0 and so drops out of the stream list, but it switches on
         // the matching property notification. The remaining four keep their order as 3, 7, 22 and
         // 33.
         const int32_t streams[] = {PLATMOD_STREAM_USER_PRESENCE, PLATMOD_STREAM_GAZE_POINT,
                                    PLATMOD_STREAM_IMAGE_COLLECTION, PLATMOD_STREAM_DIAGNOSTICS_IMAGE,
                                    PLATMOD_STREAM_ABSOLUTE_EYE_OPENNESS};
         for (int32_t s : streams) f.record().streams[f.record().stream_count++] = s;
     },
     [](state_fixture& f) {
         EXPECT_EQ(f.streams(), (V{3, 7, 22, 33}));
         EXPECT_TRUE(f.notifies(PRP_PROPERTY_ENUM_USER_PRESENCE));
     }},
    {"field of use: always readable and notifying, never writable; property 15 nowhere",
     [](state_fixture& f) {
         // Module property 15 translates to 0, whereas PRP number 15 is the track box. Passing the
         // number through untranslated would therefore announce the wrong property, so 15 is tried
         // in the get, set and subscribe lists.
         f.record().property_get[0] = 15;
         f.record().property_get[1] = PLATMOD_PROPERTY_FACE_ID_STATUS;
         f.record().property_get_count = 2;
         f.record().property_set[0] = 15;
         f.record().property_set[1] = PLATMOD_PROPERTY_DISPLAY_AREA;
         f.record().property_set_count = 2;
         f.record().property_subscribe[0] = PLATMOD_PROPERTY_TRACK_BOX;
         f.record().property_subscribe[1] = 15;
         f.record().property_subscribe_count = 2;
         f.record().property_enumerate[0] = PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY;
         f.record().property_enumerate_count = 1;
     },
     [](state_fixture& f) {
         // Field of use comes after the translated module properties, although the module did not
         // list it.
         EXPECT_EQ(f.readable(), (V{PRP_PROPERTY_ENUM_FACE_ID_STATE, PRP_PROPERTY_ENUM_FIELD_OF_USE}));
         EXPECT_EQ(f.writable(), V{PRP_PROPERTY_ENUM_DISPLAY_AREA});
         EXPECT_EQ(f.enumerable(), V{PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY});
         EXPECT_TRUE(f.notifies(PRP_PROPERTY_ENUM_FIELD_OF_USE));
         EXPECT_TRUE(f.notifies(PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE));
         EXPECT_FALSE(f.notifies(PRP_PROPERTY_ENUM_USER_PRESENCE));
         // One translatable subscription was made, yet the count is 25: it gives the length of the
         // number-indexed table, not how many properties notify. Readers have to test the slots
         // themselves.
         EXPECT_EQ(f.state.report.notifying_property_count, 25);
         EXPECT_TRUE(device_state_property_get_supported(&f.state, PRP_PROPERTY_ENUM_FIELD_OF_USE));
         EXPECT_FALSE(device_state_property_set_supported(&f.state, PRP_PROPERTY_ENUM_FIELD_OF_USE));
         EXPECT_TRUE(device_state_property_enumeration_supported(&f.state,
                                                                 PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY));
     }},
    {"compound streams: kinds and members translated, untranslatable ones skipped",
     [](state_fixture& f) {
         platmod_compound_stream_description_t& a = f.record().compound_streams[0];
         a.compound_stream = PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE;
         a.streams[0] = PLATMOD_STREAM_USER_POSITION_GUIDE_XY;
         // Placed between two valid members to show that the gap closes: three members go in and
         // two come out, next to each other.
         a.streams[1] = PLATMOD_STREAM_USER_PRESENCE;
         a.streams[2] = PLATMOD_STREAM_USER_POSITION_GUIDE_Z;
         a.stream_count = 3;
         // An unknown kind drops the whole entry, so the module's entry 2 moves up to index 1 in
         // the report.
         f.record().compound_streams[1].compound_stream = 9;
         f.record().compound_streams[2].compound_stream = PLATMOD_COMPOUND_STREAM_WEARABLE_CONSUMER;
         f.record().compound_stream_count = 3;
     },
     [](state_fixture& f) {
         const prp_command_device_connect_response_t& c = f.state.report;
         // Ends the check here on a wrong count, since the entries below would then not be the
         // ones meant.
         ASSERT_EQ(c.compound_stream_count, 2);
         EXPECT_EQ(c.compound_streams[0].compound_stream, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ);
         EXPECT_EQ(state_fixture::list(c.compound_streams[0].streams, c.compound_streams[0].stream_count),
                   (V{PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY, PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z}));
         EXPECT_EQ(c.compound_streams[1].compound_stream, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER);
         // A known kind without members is still reported, with an empty stream list.
         EXPECT_EQ(c.compound_streams[1].stream_count, 0);
     }},
    {"over capacity: 300 entries, duplicates, counts -1 and 1000, 33 members",
     [](state_fixture& f) {
         platmod_device_list_changed_data_t& r = f.record();
         // The remainders make the values wrap around, so each list repeats its whole range of
         // numbers and the translation has to drop duplicates. Compound kinds alternate between 0
         // and 1, which leaves two distinct ones.
         for (int i = 0; i < PLATMOD_CAPABILITY_LIST_SIZE; ++i) {
             r.streams[i] = i % PLATMOD_STREAM_COUNT;
             r.commands[i] = i % PLATMOD_COMMAND_COUNT;
             r.property_get[i] = i % PLATMOD_PROPERTY_COUNT;
             r.property_subscribe[i] = i % PLATMOD_PROPERTY_COUNT;
             r.compound_streams[i].compound_stream = i % 2;
             r.compound_streams[i].stream_count = 33;
             for (int m = 0; m < PLATMOD_COMPOUND_STREAM_MEMBERS_MAX; ++m) r.compound_streams[i].streams[m] = m;
         }
         r.stream_count = 300;
         // 1000 asks for more than the list holds and must be cut to its capacity, while the -1
         // counts below must act as empty lists.
         r.command_count = 1000;
         r.property_get_count = 300;
         r.property_set_count = -1;
         r.property_enumerate_count = -1;
         r.property_subscribe_count = 1000;
         r.compound_stream_count = 300;
     },
     [](state_fixture& f) {
         const prp_command_device_connect_response_t& c = f.state.report;
         EXPECT_EQ(c.stream_count, 33);  // 34 module streams but user presence
         // 21 distinct translatable module commands plus the nine added on every connect with
         // valid lists; repeats add nothing.
         EXPECT_EQ(c.command_count, 21 + 9);
         // 22 translated properties plus field of use.
         EXPECT_EQ(c.readable_property_count, 22 + 1);
         EXPECT_EQ(c.writable_property_count, 0);
         EXPECT_EQ(c.enumerable_property_count, 0);
         EXPECT_EQ(c.compound_stream_count, 2);
         // 32 members read at most; user presence (8) and none-such skipped.
         EXPECT_EQ(c.compound_streams[0].stream_count, 31);
         const auto streams = f.streams();
         // A set drops repeats, so equal sizes mean that no stream was reported twice.
         EXPECT_EQ(std::set<uint32_t>(streams.begin(), streams.end()).size(), streams.size());
     }},
    {"device information copied terminated, also when the module's is not",
     [](state_fixture& f) {
         platmod_device_info_t& info = f.record().device_info;
         f.record().device_info_valid = 1;
         // Fills the field to its last byte with no terminator, so a copy that looked for one
         // would run on into the next field. The check expects 255 characters, leaving the final
         // byte for the terminator.
         std::memset(info.serial_number, 'S', sizeof info.serial_number);
         std::snprintf(info.model, sizeof info.model, "model M");
         std::memset(info.text5, 'X', sizeof info.text5);
         std::snprintf(info.platform_type, sizeof info.platform_type, "platform P");
         std::memset(info.texts[3], 'T', sizeof info.texts[3]);
         std::snprintf(info.device_text2, sizeof info.device_text2, "inner");
         f.record().geometry_mounting_valid = 1;
         // Gives the nine values 100 to 108, so the check on index 8 expects 108 and would notice
         // a copy that stops short or is shifted.
         for (int i = 0; i < 9; ++i) f.record().geometry_mounting[i] = uint32_t(100 + i);
         f.record().firmware_upgrading = 1;
         f.change->device_handle = 0;
     },
     [](state_fixture& f) {
         prp_command_device_connect_response_t response;
         // Starts from non-zero bytes, so a field or terminator that the copy does not write
         // cannot pass for a zero.
         std::memset(&response, 0xee, sizeof response);
         // Reads through the copy function instead of the state's own report, which covers the
         // route by which a caller gets the response.
         device_state_copy_state(&f.state, &response);
         EXPECT_EQ(std::string(response.device_info.serial_number), std::string(255, 'S'));
         EXPECT_STREQ(response.device_info.model, "model M");
         EXPECT_STREQ(response.device_info.platform_type, "platform P");
         EXPECT_EQ(std::string(response.device_info.text9), std::string(127, 'T'));
         EXPECT_STREQ(response.device_info_internal.text2, "inner");
         EXPECT_EQ(response.geometry_mounting[8], 108u);
         EXPECT_TRUE(response.firmware_upgrade_in_progress);
         EXPECT_EQ(response.command_count, 9);
         // With no module commands the nine occupy indexes 0 to 8, so the last of them, number 24,
         // sits at 8.
         EXPECT_EQ(response.commands[8], PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP);
     }},
};

// GoogleTest accepts only letters, digits and underscores in these names, which rules out the
// descriptive ones. The index is used instead, so inserting a row renumbers the tests after it.
INSTANTIATE_TEST_SUITE_P(pris, device_state_cases, ::testing::ValuesIn(state_cases),
                         [](const ::testing::TestParamInfo<state_case>& info) { return "case_" + std::to_string(info.index); });

// The expected values are mostly written as literal numbers, so a change in the PRP numbering
// shows up here even if the enums and tables move together. 0 means that a module number has no
// PRP counterpart, and the list translation relies on that to skip entries.
TEST(device_state, translation_tables_by_hand) {
    EXPECT_EQ(prp_property_from_platmod_property[PLATMOD_PROPERTY_DISPLAY_AREA], PRP_PROPERTY_ENUM_DISPLAY_AREA);
    EXPECT_EQ(prp_property_from_platmod_property[PLATMOD_PROPERTY_TRACK_BOX], 15u);
    EXPECT_EQ(prp_property_from_platmod_property[PLATMOD_PROPERTY_FACE_ID_STATUS], 13u);
    EXPECT_EQ(prp_property_from_platmod_property[PLATMOD_PROPERTY_EXCLUSIVE_MODE], 5u);
    EXPECT_EQ(prp_property_from_platmod_property[15], 0u);
    EXPECT_EQ(prp_property_from_platmod_property[PLATMOD_PROPERTY_AMBIENT_LIGHT_LEVEL], 24u);
    EXPECT_EQ(prp_command_enum_from_platmod_command[PLATMOD_COMMAND_CUSTOM_COMMAND], 2u);
    EXPECT_EQ(prp_command_enum_from_platmod_command[PLATMOD_COMMAND_TIMESTAMP_GET], 22u);
    EXPECT_EQ(prp_command_enum_from_platmod_command[12], 0u);
    EXPECT_EQ(prp_command_enum_from_platmod_command[PLATMOD_COMMAND_LOG_FILES_RETRIEVE], 25u);
    EXPECT_EQ(prp_stream_enum_from_platmod_stream[PLATMOD_STREAM_HEAD_POSE], 2u);
    EXPECT_EQ(prp_stream_enum_from_platmod_stream[PLATMOD_STREAM_GAZE_POINT], 3u);
    EXPECT_EQ(prp_stream_enum_from_platmod_stream[PLATMOD_STREAM_IMAGE_COLLECTION], 7u);
    EXPECT_EQ(prp_stream_enum_from_platmod_stream[PLATMOD_STREAM_WEARABLE_LIMITED_IMAGE], 11u);
    EXPECT_EQ(prp_stream_enum_from_platmod_stream[PLATMOD_STREAM_WEARABLE_FOVEATED_GAZE], 19u);
    EXPECT_EQ(prp_stream_enum_from_platmod_stream[PLATMOD_STREAM_USER_PRESENCE], 0u);
    // Module streams 23 to 33 have the same number in both numberings; the lower ones checked
    // above need the table.
    for (int s = 23; s <= 33; ++s) EXPECT_EQ(prp_stream_enum_from_platmod_stream[s], uint8_t(s));
    EXPECT_EQ(prp_compound_stream_enum_from_platmod_compound_stream[PLATMOD_COMPOUND_STREAM_WEARABLE], 1u);
    EXPECT_EQ(prp_compound_stream_enum_from_platmod_compound_stream[PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE], 2u);
}

// Follows one device through connect, reset and two further polls. The order matters because
// polling changes the state: it uses up the pending shutdown.
TEST(device_state, pending_shutdown_is_reported_once_and_reset_clears_the_report) {
    state_fixture f;
    f.record().device_info_valid = 1;
    std::snprintf(f.record().device_info.model, sizeof f.record().device_info.model, "kept?");
    std::snprintf(f.record().device_info.device_text1, sizeof f.record().device_info.device_text1, "inner");
    f.connect();
    // Both start at the opposite of what is expected, so the call has to write each of them.
    bool listen = false, shutdown = true;
    // The state holds device 0 while the caller passes the invalid handle, and listen comes back
    // true. After the reset below both sides are invalid and it comes back false.
    device_state_check_states(&f.state, PLATMOD_INVALID_DEVICE_HANDLE, &listen, &shutdown);
    EXPECT_TRUE(listen);
    EXPECT_FALSE(shutdown);

    device_state_reset(&f.state, PLATMOD_INVALID_DEVICE_HANDLE);
    // This getter leaves the pending shutdown in place, as the next poll still reports it.
    EXPECT_TRUE(device_state_get_pending_shutdown(&f.state));
    device_state_check_states(&f.state, PLATMOD_INVALID_DEVICE_HANDLE, &listen, &shutdown);
    EXPECT_FALSE(listen);
    EXPECT_TRUE(shutdown);
    // The previous poll consumed the shutdown, so the same call now gives false.
    device_state_check_states(&f.state, PLATMOD_INVALID_DEVICE_HANDLE, &listen, &shutdown);
    EXPECT_FALSE(shutdown);
    // Even the nine added commands are gone after a reset; they return with the next connect that
    // has valid lists.
    EXPECT_EQ(f.state.report.command_count, 0);
    EXPECT_STREQ(f.state.report.device_info.model, "");
    EXPECT_STREQ(f.state.report.device_info_internal.text1, "inner");  // not cleared
    EXPECT_EQ(device_state_get_device_handle(&f.state), PLATMOD_INVALID_DEVICE_HANDLE);
}

// Creation without a context reports failure but must still leave an initialised state, since
// connect, the handle getter and destroy are then called on it. A caller may thus carry on after a
// false result.
TEST(device_state, works_without_its_mutex) {
    device_state_t state;
    ASSERT_FALSE(device_state_create(nullptr, &state));
    auto change = std::make_unique<device_list_change_data_t>();
    std::memset(change.get(), 0, sizeof *change);
    // A non-zero handle shows that connect stored it, which 0 could not tell apart from cleared
    // memory.
    change->device_handle = 5;
    device_state_connect(&state, change.get());
    EXPECT_EQ(device_state_get_device_handle(&state), 5u);
    device_state_destroy(&state);
}

}  // namespace
}  // namespace pris_test
