// Creating, reconnecting and destroying devices over a platform runtime.
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

using device_creation = device_test;

// Matches on exact size, so the size stands for the kind of block. The answer covers the requests
// recorded since the last forget(), which is why the tests call forget() right before the call
// they examine.
bool allocated(const counting_allocator& a, size_t size) {
    for (size_t s : a.sizes())
        if (s == size) return true;
    return false;
}

TEST_F(device_creation, urls_and_what_they_build) {
    start_runtime();
    struct row {
        std::string url;
        kavri_error_t result;
    };
    const std::string long_name(255 - 12, 'n');
    const row rows[] = {
        {"kavri-prp://fake", KAVRI_ERROR_NO_ERROR},
        {"kavri-prp://" + long_name, KAVRI_ERROR_CONNECTION_FAILED},  // passes the length check; nobody there
        {"kprp-tcp://127.0.0.1", KAVRI_ERROR_CONNECTION_FAILED},      // no transport for the scheme
        {"kavri-qvr-prp://fake", KAVRI_ERROR_CONNECTION_FAILED},
        {"kavri-binders-prp://fake", KAVRI_ERROR_CONNECTION_FAILED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        // Drops the recorded sizes but not the count of live blocks: live() below still includes
        // the context, which was allocated before the loop.
        allocator.forget();
        // A non-null start value that is not a device. The NULL check in the failing rows then
        // proves that the call wrote the pointer, where starting from NULL would prove nothing.
        kavri_device_t* made = reinterpret_cast<kavri_device_t*>(this);
        EXPECT_EQ(kavri_device_create(api, r.url.c_str(), KAVRI_FIELD_OF_USE_ANALYTICAL, &made), r.result);
        // Holds for the failing rows too: the device block is requested before the connection is
        // tried, so a failed connect has to give it back. The live() check at the end of the loop
        // body catches it if it does not.
        EXPECT_TRUE(allocated(allocator, sizeof(kavri_device_t)));
        EXPECT_FALSE(allocated(allocator, KAVRI_MODULE_STORAGE_SIZE));  // remote schemes build no module
        if (r.result == KAVRI_ERROR_NO_ERROR) {
            // An ASSERT, because the calls below use the pointer.
            ASSERT_NE(made, nullptr);
            kavri_device_info_t info;
            ASSERT_EQ(kavri_get_device_info(made, &info), KAVRI_ERROR_NO_ERROR);
            EXPECT_STREQ(info.serial_number, "FAKE-0001");
            EXPECT_STREQ(info.runtime_build_version, "fake runtime 2.7");
            EXPECT_EQ(kavri_device_destroy(made), KAVRI_ERROR_NO_ERROR);
        } else {
            EXPECT_EQ(made, nullptr);
        }
        EXPECT_EQ(allocator.live(), 1) << "only the context is left";  // the API context itself
    }
}

TEST_F(device_creation, arguments_refused_before_anything_is_built) {
    start_runtime();
    const std::string too_long = "kavri-prp://" + std::string(256 - 12, 'n');
    struct row {
        const char* what;
        std::function<kavri_error_t()> call;
        // Error lines expected from the exported call. The row with a NULL context expects 0, as
        // it passes no context whose log could take the line.
        size_t logged;
    };
    const row rows[] = {
        {"URL of 256 characters", [&] { return create(too_long); }, 1},
        {"empty URL", [&] { return create(""); }, 1},
        {"NULL URL", [&] { return kavri_device_create(api, nullptr, KAVRI_FIELD_OF_USE_ANALYTICAL, &device); }, 1},
        {"field of use 0", [&] { return create("kavri-prp://fake", kavri_field_of_use_t(0)); }, 1},
        {"field of use 3", [&] { return create("kavri-prp://fake", kavri_field_of_use_t(3)); }, 1},
        {"NULL out", [&] { return kavri_device_create(api, "kavri-prp://fake", KAVRI_FIELD_OF_USE_ANALYTICAL, nullptr); },
         1},
        {"NULL context", [&] { return kavri_device_create(nullptr, "kavri-prp://fake", KAVRI_FIELD_OF_USE_ANALYTICAL, &device); },
         0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Both records are emptied for each row, so the checks below see the effect of this one
        // call and not a sum over the rows.
        allocator.forget();
        logs.clear();
        EXPECT_EQ(r.call(), KAVRI_ERROR_INVALID_PARAMETER);
        // Stronger than checking for leaks: no block was requested at all, so the arguments are
        // examined before the device block is allocated.
        EXPECT_TRUE(allocator.sizes().empty());
        EXPECT_EQ(logs.errors("kavri", "KAVRI_ERROR_INVALID_PARAMETER"), r.logged);
        EXPECT_EQ(device, nullptr);
    }
    // Checked once after the loop, because the count covers all rows: a single connection on the
    // command channel from any of them would show here.
    EXPECT_EQ(runtime->accepted(fake::COMMAND), 0);
}

// Whatever the caller's pointer held, a refusal leaves it NULL: early
// refusals of the arguments and of a call from inside a callback included.
TEST_F(device_creation, every_refusal_sets_the_out_pointer_to_null) {
    const std::string too_long = "kavri-prp://" + std::string(256 - 12, 'n');
    // The field of use is taken as int and cast here, so that the table can hold 0 and 3, the
    // values just outside the accepted 1 and 2.
    auto create_into = [&](kavri_api_t* context, const char* url, int field, kavri_device_t** out) {
        return kavri_device_create(context, url, kavri_field_of_use_t(field), out);
    };
    struct row {
        const char* what;
        kavri_api_t* context;
        const char* url;
        int field;
        bool in_callback;
        kavri_error_t result;
    };
    // No runtime is started in this test. The last row is the one whose arguments pass and whose
    // call is made outside a callback, so it gets as far as trying to connect. The callback row
    // has a valid URL and field of use, which leaves the guard as the cause of its refusal.
    const row rows[] = {
        {"NULL context", nullptr, "kavri-prp://fake", KAVRI_FIELD_OF_USE_ANALYTICAL, false,
         KAVRI_ERROR_INVALID_PARAMETER},
        {"NULL URL", api, nullptr, KAVRI_FIELD_OF_USE_ANALYTICAL, false, KAVRI_ERROR_INVALID_PARAMETER},
        {"empty URL", api, "", KAVRI_FIELD_OF_USE_ANALYTICAL, false, KAVRI_ERROR_INVALID_PARAMETER},
        {"URL of 256 characters", api, too_long.c_str(), KAVRI_FIELD_OF_USE_ANALYTICAL, false,
         KAVRI_ERROR_INVALID_PARAMETER},
        {"field of use 0", api, "kavri-prp://fake", 0, false, KAVRI_ERROR_INVALID_PARAMETER},
        {"field of use 3", api, "kavri-prp://fake", 3, false, KAVRI_ERROR_INVALID_PARAMETER},
        {"inside a callback", api, "kavri-prp://fake", KAVRI_FIELD_OF_USE_ANALYTICAL, true,
         KAVRI_ERROR_CALLBACK_IN_PROGRESS},
        {"nobody listening", api, "kavri-prp://nobody", KAVRI_FIELD_OF_USE_ANALYTICAL, false,
         KAVRI_ERROR_CONNECTION_FAILED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Set again for each row. A NULL left by the row before would hide a refusal that forgets
        // to write the pointer.
        kavri_device_t* made = reinterpret_cast<kavri_device_t*>(this);
        kavri_error_t result;
        if (r.in_callback) {
            // The guard must end with this block. If it lived on, the following "nobody listening"
            // row would answer CALLBACK_IN_PROGRESS instead of CONNECTION_FAILED.
            callback_guard inside(api);
            result = create_into(r.context, r.url, r.field, &made);
        } else {
            result = create_into(r.context, r.url, r.field, &made);
        }
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(made, nullptr);
    }
    EXPECT_EQ(allocator.live(), 1) << "only the context is left";
}

TEST_F(device_creation, device_connect_carries_the_version_and_the_field_of_use) {
    start_runtime();
    // The order of this list matters: the check below expects the first connect to carry 1
    // (interactive) and the second 2 (analytical).
    for (kavri_field_of_use_t field : {KAVRI_FIELD_OF_USE_INTERACTIVE, KAVRI_FIELD_OF_USE_ANALYTICAL}) {
        ASSERT_EQ(create("kavri-prp://fake", field), KAVRI_ERROR_NO_ERROR);
        ASSERT_EQ(kavri_device_destroy(device), KAVRI_ERROR_NO_ERROR);
        // Destroy receives the pointer by value, so the fixture's member has to be cleared by hand
        // or it would go on naming a freed device.
        device = nullptr;
    }
    // The fake keeps its requests after the devices are gone, so both connects can be read here in
    // the order they were made.
    std::vector<prp_command_device_connect_request_t> connects;
    for (const fake::request_t& r : runtime->requests_on(fake::COMMAND))
        if (r.command() == PRP_COMMAND_ENUM_DEVICE_CONNECT)
            connects.push_back(r.message.payload.command_request.request.device_connect);
    // An ASSERT, since the loop below indexes both elements.
    ASSERT_EQ(connects.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(std::vector<uint32_t>(connects[i].client_api_version, connects[i].client_api_version + 4),
                  (std::vector<uint32_t>{4, 19, 0, 3}));
        // Index 0 must hold field of use 1 and index 1 must hold 2, matching the order of creation
        // above.
        EXPECT_EQ(connects[i].field_of_use, i + 1);
    }
    // The exported version call must give the same four numbers as the connect request, so a
    // version change has to reach both places and both expectations here.
    kavri_version_t version;
    ASSERT_EQ(kavri_get_api_version(&version), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(std::vector<int32_t>({version.major, version.minor, version.revision, version.build}),
              (std::vector<int32_t>{4, 19, 0, 3}));
}

TEST_F(device_creation, firmware_upgrade_in_progress_is_logged_as_information) {
    capabilities caps = capabilities::everything();
    caps.firmware_upgrade = true;
    start_runtime(caps);
    // The connection itself works, as the "Connected to platform module" line below confirms. It
    // is the flag in the connect response that turns the result into a refusal.
    EXPECT_EQ(create(), KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS);
    EXPECT_EQ(device, nullptr);
    // Counted by hand because the level is part of the check: each line naming the code must be
    // information, and a line at another level fails with its text shown.
    size_t information = 0;
    for (const log_line& l : logs.lines())
        if (l.text.find("FIRMWARE_UPGRADE_IN_PROGRESS") != std::string::npos) {
            EXPECT_EQ(l.level, KAVRI_LOG_LEVEL_INFORMATION) << l.text;
            ++information;
        }
    EXPECT_EQ(information, 2u);  // the device layer's line and the exported call's
    // The call returned an error code, yet nothing may be logged as an error: an upgrade in
    // progress is a state to wait out, not a fault.
    EXPECT_EQ(logs.error_lines(), 0u);
    EXPECT_EQ(logs.count("Connected to platform module with build version \"fake runtime 2.7\""), 1u);
}

// A legacy URL nobody serves builds the module and the service, fails to
// connect and leaves nothing behind.
TEST_F(device_creation, a_legacy_url_nobody_serves_fails_and_frees_everything) {
    start_runtime();
    for (const char* url : {"kavri-ktp://absent", "qet-tcp://127.0.0.2"}) {
        SCOPED_TRACE(url);
        logs.clear();
        allocator.forget();
        EXPECT_EQ(create(url), KAVRI_ERROR_CONNECTION_FAILED);
        EXPECT_EQ(device, nullptr);
        // The counterpart of the first test, where the remote schemes must not request this block.
        // Without this check a URL rejected early would pass as well, since its result and live
        // count could be the same.
        EXPECT_TRUE(allocated(allocator, KAVRI_MODULE_STORAGE_SIZE));
        EXPECT_EQ(allocator.live(), 1);  // the context
        // One failure gives two lines, one from each layer and each under that layer's own name
        // for the error.
        EXPECT_EQ(logs.errors("internal_device", "DEVICE_ERROR_CONNECTION_FAILED"), 1u);
        EXPECT_EQ(logs.errors("kavri", "KAVRI_ERROR_CONNECTION_FAILED"), 1u);
    }
}

// An allocator whose module block the module refuses (here: not 16-byte
// aligned): the block goes back at once and the result is unchanged.
class misaligning_allocator {
public:
    static void* alloc(void* context, size_t size) {
        auto* self = static_cast<misaligning_allocator*>(context);
        // The 16 extra bytes make room for the shift: a block handed out at raw + 8 ends at raw +
        // 8 + size, still inside the size + 16 bytes obtained.
        auto* raw = static_cast<unsigned char*>(std::malloc(size + 16));
        if (raw == nullptr) return nullptr;
        ++self->live;
        // Other sizes pass through unshifted, so the context and the device get normally aligned
        // blocks and the module block alone is spoiled.
        if (size != KAVRI_MODULE_STORAGE_SIZE) return raw;
        // One address is remembered, so at most one module block may be out at a time. Where
        // malloc returns 16-byte aligned memory, raw + 8 lies 8 bytes past a boundary and so
        // misses the alignment.
        self->shifted = raw + 8;
        return raw + 8;
    }
    static void free(void* context, void* block) {
        auto* self = static_cast<misaligning_allocator*>(context);
        // Returns before the count is touched: a NULL was not counted by alloc, and counting it
        // here would push live below the true number.
        if (block == nullptr) return;
        --self->live;
        // The block is recognised by address, as free is not told the size.
        if (block == self->shifted) {
            self->shifted = nullptr;
            ++self->module_blocks_freed;
            // Undoes the shift, because std::free must get the very address that malloc returned.
            block = static_cast<unsigned char*>(block) - 8;
        }
        std::free(block);
    }
    // Blocks handed out and not yet given back. A failed malloc is not counted.
    int live = 0;
    int module_blocks_freed = 0;
    unsigned char* shifted = nullptr;
};

// Builds its own context instead of using the fixture, because the allocator has to be in place
// when the context is created.
TEST(device_legacy, a_module_block_the_module_refuses_is_freed) {
    misaligning_allocator a;
    const kavri_custom_alloc_t custom = {&a, misaligning_allocator::alloc, misaligning_allocator::free};
    kavri_api_t* api = nullptr;
    ASSERT_EQ(kavri_api_create(&api, &custom, nullptr), KAVRI_ERROR_NO_ERROR);
    kavri_device_t* device = nullptr;
    EXPECT_EQ(kavri_device_create(api, "kavri-ktp://absent", KAVRI_FIELD_OF_USE_ANALYTICAL, &device),
              KAVRI_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(device, nullptr);
    // Checked before the context is destroyed, so the block must have been returned during the
    // failed create and not in the final cleanup.
    EXPECT_EQ(a.module_blocks_freed, 1);
    EXPECT_EQ(a.live, 1);  // the context
    EXPECT_EQ(kavri_api_destroy(api), KAVRI_ERROR_NO_ERROR);
    // The context came from this allocator as well, so its release brings the count to zero.
    EXPECT_EQ(a.live, 0);
}

TEST_F(device_creation, allocation_refused) {
    start_runtime();
    allocator.refuse = true;
    EXPECT_EQ(create(), KAVRI_ERROR_ALLOCATION_FAILED);
    // Switched off at once, so the refusal covers this one create and not the work that follows
    // it.
    allocator.refuse = false;
    EXPECT_EQ(logs.errors("internal_device", "DEVICE_ERROR_ALLOCATION_FAILED"), 1u);
}

// A running total, not a count per call: the clock test below reads 4 after create and 5 after one
// more update.
size_t clock_requests(const fake& runtime) { return runtime.requests_on(fake::TIMESYNC).size(); }

TEST_F(device_creation, clock_offset_without_and_with_timestamp_get) {
    // The connect response leaves the command out. Create still succeeds but asks for no time and
    // leaves the offset at 0, while an explicit update says NOT_SUPPORTED.
    start_runtime(capabilities::everything().without_command(PRP_COMMAND_ENUM_TIMESTAMP_GET));
    ASSERT_EQ(create(), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(device->timesync.clock_offset_us.load(), 0);
    EXPECT_EQ(clock_requests(*runtime), 0u);
    EXPECT_EQ(kavri_update_timesync(device), KAVRI_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(kavri_device_destroy(device), KAVRI_ERROR_NO_ERROR);
    device = nullptr;

    start_runtime();
    // The offset is system time minus device time. With readings of 5'000'000 before and 5'000'400
    // after, an accepted exchange must give an offset from 4'000'000 to 4'000'400.
    runtime->set_device_time(1'000'000);
    int64_t before = 0, after = 0;
    ASSERT_EQ(kavri_system_clock(api, &before), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(create(), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_system_clock(api, &after), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(clock_requests(*runtime), 4u);
    // Every exchange may be slow on a loaded machine; an accepted one puts the
    // offset between the two readings, less the device's time.
    const int64_t offset = device->timesync.clock_offset_us.load();
    // An offset of 0 means that no exchange was accepted, which leaves nothing to bound.
    if (offset != 0) {
        EXPECT_GE(offset, before - 1'000'000);
        EXPECT_LE(offset, after - 1'000'000);
    }
    EXPECT_EQ(kavri_update_timesync(device), KAVRI_ERROR_NO_ERROR);
    // Create makes four exchanges, an explicit update makes one.
    EXPECT_EQ(clock_requests(*runtime), 5u);
}

TEST_F(device_creation, clock_exchanges_stop_at_the_first_failure) {
    start_runtime();
    fake::rule_t refuse;
    refuse.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    refuse.error = PRP_ERROR_ENUM_OPERATION_FAILED;
    runtime->add_rule(refuse);
    // A failed clock exchange does not fail the creation. The device comes up with offset 0 and
    // one error line in the log.
    ASSERT_EQ(create(), KAVRI_ERROR_NO_ERROR);
    // One request instead of the usual four: the first failure ends the series.
    EXPECT_EQ(clock_requests(*runtime), 1u);
    EXPECT_EQ(device->timesync.clock_offset_us.load(), 0);
    EXPECT_EQ(logs.errors("internal_device", "DEVICE_ERROR_OPERATION_FAILED"), 1u);
    // A failed exchange asked for by the caller answers INTERNAL.
    EXPECT_EQ(kavri_update_timesync(device), KAVRI_ERROR_INTERNAL);
}

// The peer's lists are held to their room before anything reads them.
TEST_F(device_creation, connect_response_counts_are_clamped) {
    capabilities caps = capabilities::everything();
    create_on(caps);
    // The decoder refuses such lists on a framed connection; an in-process peer
    // hands them over as they are.
    prp_command_device_connect_response_t wild = caps.response();
    // Each count below is set outside its range, some under zero and some above the room of the
    // array, so that both ends of the clamp are tried at both levels of nesting.
    wild.stream_count = -3;
    wild.readable_property_count = 99;
    wild.command_count = 1 << 30;
    wild.compound_stream_count = 7;
    wild.compound_streams[0].stream_count = 1000;
    wild.compound_streams[1].stream_count = -1;
    // Calls the connect handler directly, past the transport and its decoder, so the clamping seen
    // below is the handler's own work.
    device_receive_on_connected(device->prp, &wild, device);
    const prp_command_device_connect_response_t& r = device->connect_response;
    // A negative count becomes 0, a count that is too large becomes the size of its array. A loop
    // over the list then stays inside it whatever the peer sent.
    EXPECT_EQ(r.stream_count, 0);
    EXPECT_EQ(r.readable_property_count, PRP_PROPERTYCOUNT);
    EXPECT_EQ(r.command_count, PRP_COMMANDCOUNT);
    EXPECT_EQ(r.compound_stream_count, PRP_COMPOUNDSTREAMCOUNT);
    EXPECT_EQ(r.compound_streams[0].stream_count, PRP_STREAMCOUNT);
    EXPECT_EQ(r.compound_streams[1].stream_count, 0);
    kavri_supported_t supported;
    EXPECT_EQ(kavri_stream_supported(device, KAVRI_STREAM_GAZE_POINT, &supported), KAVRI_ERROR_NO_ERROR);
    // The stream count was clamped from -3 to 0, so the lookup finds an empty list and answers
    // "not supported" without an error.
    EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);
    EXPECT_EQ(kavri_capability_supported(device, KAVRI_CAPABILITY_WEARABLE_PUPIL_DIAMETER, &supported),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(supported, KAVRI_SUPPORTED);
}

// ------------------------------------------------------------ reconnection

struct values_seen {
    // Guards both lists. A test that reads or clears them directly has to take it as well, and
    // must not hold it while calling count(), which locks it again.
    std::mutex mutex;
    std::vector<std::string> faults;
    std::vector<kavri_notification_t> notifications;
    static void on_faults(const char* text, void* context) {
        auto* self = static_cast<values_seen*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Stored as a std::string copy, so the record does not depend on how long the caller's
        // text lives.
        self->faults.push_back(text);
    }
    static void on_notification(const kavri_notification_t* n, void* context) {
        auto* self = static_cast<values_seen*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->notifications.push_back(*n);
    }
    // Adds both lists under one lock, so a wait can be for the total number of deliveries
    // regardless of which callback got them first.
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return faults.size() + notifications.size();
    }
};

struct compound_seen {
    std::atomic<int> calls{0};
    static void receive(const kavri_user_position_guide_t*, void* context) {
        static_cast<compound_seen*>(context)->calls.fetch_add(1);
    }
};

struct custom_seen {
    std::atomic<int> calls{0};
    static void receive(const kavri_custom_stream_data_t*, void* context) {
        static_cast<custom_seen*>(context)->calls.fetch_add(1);
    }
};

using device_reconnection = device_test;

TEST_F(device_reconnection, every_recorded_subscription_comes_back) {
    create_on();
    prp_property_union_t faults;
    // Zeroes the whole union first, so the bytes outside the member set below have a known value
    // when the property is handed to the runtime.
    std::memset(&faults, 0, sizeof faults);
    std::snprintf(faults.faults.text, sizeof faults.faults.text, "fan");
    runtime->set_property(PRP_PROPERTY_ENUM_FAULTS, faults);
    prp_property_union_t paused;
    std::memset(&paused, 0, sizeof paused);
    paused.device_paused.paused = true;
    runtime->set_property(PRP_PROPERTY_ENUM_DEVICE_PAUSED, paused);
    // Refuse the start of one property only.
    runtime->add_rule(notification_start_answer(PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, PRP_ERROR_ENUM_NOT_SUPPORTED));

    gaze_points gaze;
    compound_seen guide;
    custom_seen custom;
    values_seen values;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_compound_stream_subscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE,
                                              any(compound_seen::receive), &guide),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_property_subscribe(device, PRP_PROPERTY_ENUM_FAULTS, any(values_seen::on_faults), &values),
              KAVRI_ERROR_NO_ERROR);
    // Placed straight into the device's state, with the starts made through
    // start_notification_side. Faults now have two receivers, the property callback above and this
    // one, so each delivery of the faults value counts twice.
    device->callbacks.notification = {any(values_seen::on_notification), &values};
    ASSERT_EQ(start_notification_side(device, PRP_PROPERTY_ENUM_FAULTS, false), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(start_notification_side(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, false), KAVRI_ERROR_NO_ERROR);
    // The refused start must not be recorded. This property is therefore absent from the list of
    // restored commands below.
    EXPECT_EQ(start_notification_side(device, PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, false), KAVRI_ERROR_NOT_SUPPORTED);
    // A custom stream, recorded as the custom-stream subscription records it.
    device->callbacks.custom_streams[0] = {77, any(custom_seen::receive), &custom};
    // The count brings slot 0 into use. Its id 77 must come back both in the restored start
    // command and in the package pushed at the end.
    device->callbacks.custom_stream_count = 1;
    ASSERT_TRUE(process_until([&] { return values.count() == 3; }));  // initial values: faults twice, paused once

    runtime->drop_connections();
    // Waits until the device itself has noticed the loss, so the reconnect below starts from a
    // connection known to be dead.
    EXPECT_TRUE(eventually([&] { return kavri_device_process_callbacks(device) == KAVRI_ERROR_CONNECTION_FAILED; }));
    // Marks where the reconnect begins. If 10 commands had been sent so far, the slice below would
    // start at index 10 and hold just the restoring ones.
    const size_t before = commands_sent().size();
    {
        std::lock_guard<std::mutex> lock(values.mutex);
        // The initial values are removed so that a count of 3 after the reconnect can come from
        // fresh deliveries alone.
        values.faults.clear();
        values.notifications.clear();
    }
    ASSERT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_NO_ERROR);

    const std::vector<request_seen> all = commands_sent();
    const std::vector<request_seen> restored(all.begin() + long(before), all.end());
    // The comparison is exact in order and number. Property notifications come first, then
    // streams, compound streams and custom streams. Faults have two receivers but are started
    // once, and paused precedes faults although it was subscribed later.
    EXPECT_EQ(restored, (std::vector<request_seen>{
                            command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_PROPERTY_ENUM_DEVICE_PAUSED),
                            command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_PROPERTY_ENUM_FAULTS),
                            command(PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_GAZE_POINT),
                            command(PRP_COMMAND_ENUM_COMPOUND_STREAM_START,
                                    PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ),
                            command(PRP_COMMAND_ENUM_CUSTOM_STREAM_START, 77),
                        }));

    // The current values reach each callback that asked for them once more.
    ASSERT_TRUE(process_until([&] { return values.count() == 3; }));
    {
        std::lock_guard<std::mutex> lock(values.mutex);
        EXPECT_EQ(values.faults, (std::vector<std::string>{"fan"}));
        // One for faults and one for paused. Together with the single text above they make up the
        // 3 waited for.
        ASSERT_EQ(values.notifications.size(), 2u);
    }
    ASSERT_TRUE(runtime->push(gaze_point(5, 0.5f)));
    prp_message_t guide_package = compound_package(PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ);
    ASSERT_TRUE(runtime->push(guide_package));
    prp_message_t custom_package = stream_package(PRP_STREAM_ENUM_CUSTOM);
    // The id inside the record ties the package to the custom callback, as the stream number is
    // the same for custom streams in general.
    custom_package.payload.stream_package.record.custom.custom_stream_id = 77;
    ASSERT_TRUE(runtime->push(custom_package));
    EXPECT_TRUE(process_until([&] { return gaze.size() == 1 && guide.calls == 1 && custom.calls == 1; }));
}

TEST_F(device_reconnection, a_failed_restore_stops_and_reports_connection_failed) {
    create_on();
    gaze_points gaze;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    fake::rule_t refuse;
    refuse.command = PRP_COMMAND_ENUM_STREAM_START;
    refuse.error = PRP_ERROR_ENUM_INTERNAL;
    runtime->add_rule(refuse);
    runtime->drop_connections();
    // The runtime is still running, so connecting works and it is the refused stream start that
    // fails. The caller sees CONNECTION_FAILED, not the internal error the peer gave.
    EXPECT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(logs.errors("internal_device", "DEVICE_ERROR_CONNECTION_FAILED"), 1u);
    // Still recorded: the next reconnect tries again.
    runtime->clear_rules();
    EXPECT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_NO_ERROR);
    // There was no second subscribe call, so a delivered point proves that the failed attempt kept
    // the callback and its context.
    ASSERT_TRUE(runtime->push(gaze_point(9, 0.1f)));
    EXPECT_TRUE(process_until([&] { return gaze.size() == 1; }));
}

TEST_F(device_reconnection, nobody_there) {
    create_on();
    // Stopped after a successful create, so the device is valid and the reconnect fails for want
    // of a peer.
    runtime->stop();
    EXPECT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(kavri_device_reconnect(nullptr), KAVRI_ERROR_INVALID_PARAMETER);
}

TEST_F(device_reconnection, clears_the_calibration_flag_and_refreshes_the_lists) {
    create_on();
    ASSERT_EQ(kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
              KAVRI_ERROR_NO_ERROR);
    // Shows that the flag is set before the reconnect. Otherwise the successful start further down
    // would say nothing about its being cleared.
    EXPECT_EQ(kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
              KAVRI_ERROR_CALIBRATION_ALREADY_STARTED);
    capabilities fewer = capabilities::everything();
    fewer.streams = {PRP_STREAM_ENUM_GAZE_ORIGIN};
    // Takes effect at the next connect. The changed serial number and the shorter stream list let
    // the checks below tell the new response from the old one.
    runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, fewer.response("FAKE-0002"));
    ASSERT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
              KAVRI_ERROR_NO_ERROR);
    kavri_supported_t supported;
    ASSERT_EQ(kavri_stream_supported(device, KAVRI_STREAM_GAZE_POINT, &supported), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);
    kavri_device_info_t info;
    ASSERT_EQ(kavri_get_device_info(device, &info), KAVRI_ERROR_NO_ERROR);
    EXPECT_STREQ(info.serial_number, "FAKE-0002");

    capabilities upgrading = capabilities::everything();
    upgrading.firmware_upgrade = true;
    runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, upgrading.response());
    // The same refusal as at creation, but here the caller keeps the device, and the next
    // reconnect must work with it.
    EXPECT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS);
    runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, capabilities::everything().response());
    EXPECT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_NO_ERROR);  // usable for another try
}

TEST_F(device_creation, device_info_texts_in_order_and_a_text_that_fills_its_field) {
    create_on();
    kavri_device_info_t info;
    // A visible filler: a text left unwritten or without its terminator would show up as 0x55
    // bytes in the comparisons below.
    std::memset(&info, 0x55, sizeof info);
    ASSERT_EQ(kavri_get_device_info(device, &info), KAVRI_ERROR_NO_ERROR);
    const std::vector<std::string> texts = {info.serial_number, info.model, info.generation, info.firmware_version,
                                            info.text5,         info.text6, info.text7,      info.text8,
                                            info.platform_type, info.runtime_build_version};
    EXPECT_EQ(texts, (std::vector<std::string>{"FAKE-0001", "Fake Model", "FG1", "1.2.3", "six", "seven", "eight",
                                                "nine", "fake-platform", "fake runtime 2.7"}));
    // "six" takes 4 bytes with its terminator, so a zero at byte 127, over the filler, shows that
    // the rest of the field is cleared too.
    EXPECT_EQ(info.text5[127], 0);
    // A text as long as its field is refused whole.
    std::memset(device->connect_response.device_info.text8, 'x', sizeof device->connect_response.device_info.text8);
    std::memset(&info, 0x55, sizeof info);
    // The text now has no terminator inside its field, so it cannot be copied as a string, and the
    // whole query fails instead of cutting it short.
    EXPECT_EQ(kavri_get_device_info(device, &info), KAVRI_ERROR_INTERNAL);
    // The serial number was fine and comes before the bad text, yet the filler is still there: a
    // failed query leaves the caller's first field untouched.
    EXPECT_EQ(uint8_t(info.serial_number[0]), 0x55);
    EXPECT_EQ(kavri_get_device_info(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_get_device_info(nullptr, &info), KAVRI_ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kavri_core_test
