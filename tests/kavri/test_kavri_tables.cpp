// The fixed tables of the streaming client, written from its definitions: result
// texts and conversions, stream and state numbering, the clock-offset rule and
// the initial-values buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kavri/kavri.h"
#include "kavri/kavri_device.h"

namespace {

// Each row is run through both text functions: one gives the sentence meant for people, the other
// the constant's own spelling. A value without a constant gets a text built around its number in
// hexadecimal.
TEST(kavri_tables, error_names_and_messages) {
    struct row {
        int value;
        const char* name;
        const char* message;
    };
    // The rows go one past each end of the numbering, to 21 and -1, and include 2, a gap in the
    // middle that is treated as undefined too. The number is printed as unsigned hex: 21 becomes
    // 0x15 and -1 becomes 0xffffffff.
    const row rows[] = {
        {0, "KAVRI_ERROR_NO_ERROR", "No error."},
        {1, "KAVRI_ERROR_INTERNAL", "Internal error. Not recoverable. Please contact support."},
        {2, "Undefined kavri error (0x2).", "Undefined error (0x2). Please contact support."},
        {3, "KAVRI_ERROR_NOT_SUPPORTED", "Attempt to use a feature which is not supported."},
        {4, "KAVRI_ERROR_NOT_AVAILABLE", "No device is available."},
        {5, "KAVRI_ERROR_CONNECTION_FAILED", "Connection to the eye tracker was lost or could not be established."},
        {6, "KAVRI_ERROR_TIMED_OUT", "The wait timed out after the specified time period."},
        {7, "KAVRI_ERROR_ALLOCATION_FAILED", "Memory could not be allocated."},
        {8, "KAVRI_ERROR_INVALID_PARAMETER", "API usage error: Invalid parameter."},
        {9, "KAVRI_ERROR_CALIBRATION_ALREADY_STARTED", "API usage error: Calibration already started."},
        {10, "KAVRI_ERROR_CALIBRATION_NOT_STARTED", "API usage error: Calibration not started."},
        {11, "KAVRI_ERROR_ALREADY_SUBSCRIBED", "API usage error: Already subscribed."},
        {12, "KAVRI_ERROR_NOT_SUBSCRIBED", "API usage error: Not subscribed."},
        {13, "KAVRI_ERROR_OPERATION_FAILED", "Operation failed."},
        {14, "KAVRI_ERROR_CONFLICTING_API_INSTANCES", "API usage error: Conflicting API instances."},
        {15, "KAVRI_ERROR_CALIBRATION_BUSY", "Another client is currently calibrating the device."},
        {16, "KAVRI_ERROR_CALLBACK_IN_PROGRESS",
         "API usage error: An API function was called from within an API callback."},
        {17, "KAVRI_ERROR_TOO_MANY_SUBSCRIBERS", "Too many subscribers for requested stream."},
        {18, "KAVRI_ERROR_CONNECTION_FAILED_DRIVER", "A connection failure occurred in the platform runtime driver."},
        {19, "KAVRI_ERROR_UNAUTHORIZED", "Insufficient permissions when using a restricted feature."},
        {20, "KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS", "Tracker firmware upgrade is in progress."},
        {21, "Undefined kavri error (0x15).", "Undefined error (0x15). Please contact support."},
        {-1, "Undefined kavri error (0xffffffff).", "Undefined error (0xffffffff). Please contact support."},
    };
    for (const row& r : rows) {
        // Adds the numeric value to a failure report, since the expectations below would otherwise
        // show only the two texts.
        SCOPED_TRACE(r.value);
        EXPECT_STREQ(kavri_error_message(kavri_error_t(r.value)), r.message);
        EXPECT_STREQ(string_from_kavri_error(kavri_error_t(r.value)), r.name);
    }
    EXPECT_STREQ(string_from_device_error(DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS),
                 "DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS");
    // 12 is 0xc; the device numbering builds its fallback text in the same way as the kavri one,
    // with its own wording.
    EXPECT_STREQ(string_from_device_error(device_error_t(12)), "Undefined device error (0xc).");
}

TEST(kavri_tables, prp_errors_and_property_results) {
    // The index is the prp error number, so the order of entries is the data: inserting or
    // dropping one shifts each later expectation. Numbers without a counterpart of their own, such
    // as 6, 9 and 20, come out as the internal error.
    const kavri_error_t from_prp[] = {
        KAVRI_ERROR_NO_ERROR,          KAVRI_ERROR_INTERNAL,
        KAVRI_ERROR_NOT_SUPPORTED,     KAVRI_ERROR_CONNECTION_FAILED,
        KAVRI_ERROR_ALREADY_SUBSCRIBED, KAVRI_ERROR_NOT_SUBSCRIBED,
        KAVRI_ERROR_INTERNAL,          KAVRI_ERROR_OPERATION_FAILED,
        KAVRI_ERROR_INVALID_PARAMETER, KAVRI_ERROR_INTERNAL,
        KAVRI_ERROR_ALLOCATION_FAILED, KAVRI_ERROR_NOT_AVAILABLE,
        KAVRI_ERROR_INTERNAL,          KAVRI_ERROR_INTERNAL,
        KAVRI_ERROR_CALIBRATION_BUSY,  KAVRI_ERROR_CALIBRATION_NOT_STARTED,
        KAVRI_ERROR_TOO_MANY_SUBSCRIBERS, KAVRI_ERROR_INTERNAL,
        KAVRI_ERROR_CONNECTION_FAILED_DRIVER, KAVRI_ERROR_UNAUTHORIZED,
        KAVRI_ERROR_INTERNAL,  // 20
    };
    for (uint32_t v = 0; v < sizeof from_prp / sizeof from_prp[0]; ++v)
        EXPECT_EQ(kavri_error_from_prp_error_enum(prp_error_enum_t(v)), from_prp[v]) << v;
    // The largest 32-bit value must take the same fallback as the unknown numbers inside the
    // range, so the conversion may not index a table without a bounds check.
    EXPECT_EQ(kavri_error_from_prp_error_enum(prp_error_enum_t(0xFFFFFFFFu)), KAVRI_ERROR_INTERNAL);

    // Indexed by the kavri error number, this narrows the full set to the results a property call
    // may report. For example 4 (not available) turns into operation failed, 18 (driver connection
    // failure) into the plain connection failure, and 6 (timed out) into internal.
    const kavri_error_t mapped[] = {
        KAVRI_ERROR_NO_ERROR,          KAVRI_ERROR_INTERNAL,          KAVRI_ERROR_INTERNAL,
        KAVRI_ERROR_NOT_SUPPORTED,     KAVRI_ERROR_OPERATION_FAILED,  KAVRI_ERROR_CONNECTION_FAILED,
        KAVRI_ERROR_INTERNAL,          KAVRI_ERROR_INTERNAL,          KAVRI_ERROR_INVALID_PARAMETER,
        KAVRI_ERROR_INTERNAL,          KAVRI_ERROR_INTERNAL,          KAVRI_ERROR_INTERNAL,
        KAVRI_ERROR_INTERNAL,          KAVRI_ERROR_OPERATION_FAILED,  KAVRI_ERROR_INTERNAL,
        KAVRI_ERROR_CALIBRATION_BUSY,  KAVRI_ERROR_CALLBACK_IN_PROGRESS, KAVRI_ERROR_INTERNAL,
        KAVRI_ERROR_CONNECTION_FAILED, KAVRI_ERROR_UNAUTHORIZED,      KAVRI_ERROR_INTERNAL,
    };
    for (int v = 0; v <= 20; ++v) EXPECT_EQ(kavri_property_map_error(kavri_error_t(v)), mapped[v]) << v;
}

// The same device error reads differently depending on which exported call met it, so there are
// three conversions and one expected column for each.
TEST(kavri_tables, device_results_of_the_exported_calls) {
    struct row {
        // The input, followed by the results expected from the create, process and timesync
        // conversions in that order.
        device_error_t device;
        kavri_error_t create, process, timesync;
    };
    // The columns differ where an error has a meaning for one call only: invalid parameter and not
    // available survive just for create, not supported just for timesync, and allocation failed
    // for create and process but not timesync. The last row, 12, has no constant and must be
    // internal in each column.
    const row rows[] = {
        {DEVICE_ERROR_NO_ERROR, KAVRI_ERROR_NO_ERROR, KAVRI_ERROR_NO_ERROR, KAVRI_ERROR_NO_ERROR},
        {DEVICE_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL},
        {DEVICE_ERROR_NOT_SUPPORTED, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_NOT_SUPPORTED},
        {DEVICE_ERROR_INVALID_PARAMETER, KAVRI_ERROR_INVALID_PARAMETER, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL},
        {DEVICE_ERROR_CONNECTION_FAILED, KAVRI_ERROR_CONNECTION_FAILED, KAVRI_ERROR_CONNECTION_FAILED,
         KAVRI_ERROR_CONNECTION_FAILED},
        {DEVICE_ERROR_BUFFER_TOO_SMALL, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL},
        {DEVICE_ERROR_ALLOCATION_FAILED, KAVRI_ERROR_ALLOCATION_FAILED, KAVRI_ERROR_ALLOCATION_FAILED,
         KAVRI_ERROR_INTERNAL},
        {DEVICE_ERROR_OPERATION_FAILED, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL},
        {DEVICE_ERROR_CONNECTION_FAILED_DRIVER, KAVRI_ERROR_CONNECTION_FAILED_DRIVER,
         KAVRI_ERROR_CONNECTION_FAILED_DRIVER, KAVRI_ERROR_CONNECTION_FAILED_DRIVER},
        {DEVICE_ERROR_TIMED_OUT, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL},
        {DEVICE_ERROR_NOT_AVAILABLE, KAVRI_ERROR_NOT_AVAILABLE, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL},
        {DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS,
         KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS},
        {device_error_t(12), KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL, KAVRI_ERROR_INTERNAL},
    };
    for (const row& r : rows) {
        // Device errors share no numbering with the kavri results, so the trace names the input
        // row.
        SCOPED_TRACE(r.device);
        EXPECT_EQ(kavri_error_from_create_result(r.device), r.create);
        EXPECT_EQ(kavri_error_from_process_result(r.device), r.process);
        EXPECT_EQ(kavri_error_from_timesync_result(r.device), r.timesync);
    }

    // Indexed by the prp error number, but giving device errors. It is narrower than the kavri
    // conversion above: 4 and 5, the subscription errors there, and 19, unauthorized there, are
    // all internal here.
    const device_error_t clock[] = {
        DEVICE_ERROR_NO_ERROR,          DEVICE_ERROR_INTERNAL,          DEVICE_ERROR_NOT_SUPPORTED,
        DEVICE_ERROR_CONNECTION_FAILED, DEVICE_ERROR_INTERNAL,          DEVICE_ERROR_INTERNAL,
        DEVICE_ERROR_INTERNAL,          DEVICE_ERROR_OPERATION_FAILED,  DEVICE_ERROR_INVALID_PARAMETER,
        DEVICE_ERROR_INTERNAL,          DEVICE_ERROR_ALLOCATION_FAILED, DEVICE_ERROR_NOT_AVAILABLE,
        DEVICE_ERROR_INTERNAL,          DEVICE_ERROR_INTERNAL,          DEVICE_ERROR_INTERNAL,
        DEVICE_ERROR_INTERNAL,          DEVICE_ERROR_INTERNAL,          DEVICE_ERROR_INTERNAL,
        DEVICE_ERROR_CONNECTION_FAILED_DRIVER, DEVICE_ERROR_INTERNAL,
    };
    // The loop starts at 1; entry 0 is there to keep each index equal to its error number.
    for (uint32_t v = 1; v < sizeof clock / sizeof clock[0]; ++v)
        EXPECT_EQ(device_error_from_prp_timesync_error(prp_error_enum_t(v)), clock[v]) << v;

    EXPECT_EQ(prp_field_of_use_from_kavri_field_of_use(1), 1u);
    EXPECT_EQ(prp_field_of_use_from_kavri_field_of_use(2), 2u);
    // Values other than 1 and 2 map to 0, including one on each side of the accepted pair.
    for (int other : {0, 3, -1}) EXPECT_EQ(prp_field_of_use_from_kavri_field_of_use(other), 0u);
}

TEST(kavri_tables, stream_and_state_numbering) {
    // The index is the public stream number and the entry the prp number expected for it, with 0
    // where there is no plain prp stream. Public 0 becomes 3, for instance, and public 7 becomes
    // 22.
    const uint32_t streams[] = {3, 4, 5, 0, 2, 6, 0, 22, 0, 0, 0, 19, 29, 0};
    for (int s = 0; s < 14; ++s) EXPECT_EQ(uint32_t(prp_stream_enum_from_stream(s)), streams[s]) << s;
    // A negative number has to be caught before any lookup.
    EXPECT_EQ(prp_stream_enum_from_stream(-1), PRP_STREAM_ENUM_INVALID);

    // Streams 8, 9 and 10, which give 0 in the plain table, are the ones found here, as compounds
    // 2, 3 and 4. A stream number therefore resolves through one of the two tables at most.
    const uint32_t compounds[] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 4, 0, 0};
    for (int s = 0; s < 13; ++s) EXPECT_EQ(uint32_t(prp_compound_stream_enum_from_stream(s)), compounds[s]) << s;

    // The internal streams have a numbering of their own, and it does not keep the prp order: 3
    // gives 9 while 4 gives 8. An offset added to the number could not replace the table.
    const uint32_t internal[] = {0, 0, 1, 9, 8, 10, 7, 11, 23, 26, 27, 28, 0, 30, 31, 32, 33, 0};
    for (int s = 0; s < 18; ++s) EXPECT_EQ(uint32_t(prp_stream_enum_from_internal_stream(s)), internal[s]) << s;

    // States 4 and 5 have no property, so the run is broken: 3 gives 5, and the next one with a
    // property, 6, gives 6.
    const uint32_t states[] = {2, 3, 4, 5, 0, 0, 6, 7, 0};
    for (int s = 0; s < 9; ++s) EXPECT_EQ(uint32_t(prp_property_from_kavri_state(s)), states[s]) << s;

    // The complete list of numbers below 26 for which the answer is yes; the loop checks the
    // others for no, so adding a property-backed notification in that range means adding it here.
    const std::vector<uint32_t> as_property = {11, 13, 14, 17, 18, 20, 24};
    for (uint32_t p = 0; p < 26; ++p) {
        const bool expected = std::find(as_property.begin(), as_property.end(), p) != as_property.end();
        EXPECT_EQ(kavri_notification_is_implemented_as_property(p), expected) << p;
    }
}

// ------------------------------------------------------------ clock offset

struct clock_window {
    // A ring of exchanges: oldest is the index of the first one kept and next the place the coming
    // one is written to. The current estimate is held beside them as an atomic.
    device_timesync_t window;
    // Equal indices mean an empty window. The atomic offset is set through store rather than being
    // covered by the memset, which is limited to the samples.
    clock_window() {
        std::memset(&window.samples, 0, sizeof window.samples);
        window.oldest = window.next = 0;
        window.clock_offset_us.store(0);
    }
    // Feeds one exchange and returns the estimate that stands after it. The add must report no
    // error even for an exchange it ignores, so a caller learns of a rejection only from an
    // unchanged offset and window.
    int64_t exchange(int64_t request, int64_t response, int64_t device) {
        EXPECT_EQ(device_timesync_add_sample(&window, {request, response, device}), DEVICE_ERROR_NO_ERROR);
        return window.clock_offset_us.load();
    }
    // Adding the number of places before the remainder keeps the value from going negative once
    // next has wrapped below oldest: with oldest 3 and next 2 the result is one less than the
    // number of places. That is also the most this scheme can count, because a full turn would
    // look empty.
    int size() const { return (window.next - window.oldest + KAVRI_TIMESYNC_PLACES) % KAVRI_TIMESYNC_PLACES; }
};

// An exchange yields the midpoint of request and response minus the device time. Among those kept,
// the one with the lowest weight sets the offset, the weight being the round trip multiplied by a
// factor that grows with age.
TEST(kavri_clock_offset, the_estimate_from_the_window) {
    struct exchange {
        int64_t request, response, device;
    };
    struct row {
        const char* what;
        // Fed in order into a fresh window; the expected offset is the one standing after the
        // last.
        std::vector<exchange> exchanges;
        int64_t offset;
        // How many exchanges remain in the window, which tells an ignored exchange from one that
        // was kept but not chosen.
        int window;
    };
    // A base time in microseconds, large enough to keep the ordinary rows positive.
    const int64_t T = 1'000'000;
    // First row: (T + T + 2000) / 2 - 500,000 = 501,000. After 20 ms its 2000 us trip weighs at
    // most 1.67 x 2000 = 3333, still below the newer 4000; after 61 ms it weighs at least 3 x 2000
    // = 6000 and loses, giving 361,000. Halving drops the fraction toward zero, so -3 becomes -1.
    // In the last row request plus response exceeds 64 bits although the midpoint, INT64_MAX - 5,
    // and the offset, -5, both fit.
    const row rows[] = {
        {"first exchange", {{T, T + 2000, 500'000}}, 501'000, 1},
        {"a slower later one 20 ms on keeps the first",
         {{T, T + 2000, 500'000}, {T + 18'000, T + 22'000, 700'000}}, 501'000, 2},
        {"61 ms on the newer one wins", {{T, T + 2000, 500'000}, {T + 59'000, T + 63'000, 700'000}},
         (2 * T + 122'000) / 2 - 700'000, 2},
        {"6000 us is accepted", {{T, T + 6000, 0}}, T + 3000, 1},
        {"6001 us is ignored", {{T, T + 6001, 0}}, 0, 0},
        {"odd sums halve toward zero", {{T + 1, T + 2, 0}}, T + 1, 1},
        {"negative odd sums too", {{-2, -1, 0}}, -1, 1},
        {"an offset beyond 64 bits is ignored", {{T, T + 10, INT64_MIN}}, 0, 0},
        {"times near the end of the clock", {{INT64_MAX - 10, INT64_MAX, INT64_MAX}}, -5, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new window for each row, so no exchange from an earlier row can win.
        clock_window w;
        int64_t offset = 0;
        for (const exchange& e : r.exchanges) offset = w.exchange(e.request, e.response, e.device);
        EXPECT_EQ(offset, r.offset);
        EXPECT_EQ(w.size(), r.window);
    }
}

// Ages are counted from response to response. At the last exchange the first two are 30,001,990
// and 30,000,980 us old, both past the limit of 30,000,000.
TEST(kavri_clock_offset, a_sample_older_than_30_s_is_never_chosen_nor_anything_before_it) {
    clock_window w;
    const int64_t T = 1'000'000;
    w.exchange(T, T + 10, 0);                 // very fast, very old
    w.exchange(T + 1'000, T + 1'020, 0);      // fast, old
    w.exchange(T + 5'000'000, T + 5'005'000, 100);  // slow, 25 s before the last
    // The extra 2,000 us are needed to push the second exchange over the limit as well, as its
    // response came at T + 1,020.
    const int64_t last = T + 30'000'000 + 2'000;
    // The first two are over 30 s old by now; the slow one, 25 s old, weighs
    // (24,997,000 / 30,000 + 1) x 5000, far above the new one's 5990.
    EXPECT_EQ(w.exchange(last - 5'990, last, 200), (2 * last - 5'990) / 2 - 200);
}

// The exchanges span about four seconds, so none drops out for age and the count alone limits the
// window.
TEST(kavri_clock_offset, the_window_keeps_the_newest_ten) {
    clock_window w;
    // Eleven exchanges, one more than is kept: the last has to push out the first.
    for (int i = 0; i < 11; ++i) w.exchange(1'000'000 + i * 100'000, 1'000'000 + i * 100'000 + 1000, i);
    EXPECT_EQ(w.size(), 10);
    // A twelfth shows that the size holds while the indices move on around the ring.
    w.exchange(5'000'000, 5'001'000, 0);
    EXPECT_EQ(w.size(), 10);
    // A reset clears the estimate along with the window; an offset left behind would still be
    // applied to later device times.
    device_timesync_reset(&w.window);
    EXPECT_EQ(w.size(), 0);
    EXPECT_EQ(w.window.clock_offset_us.load(), 0);
}

// The sum is clamped to the 64-bit range at either end. A plain signed addition would overflow
// there, which C++ leaves undefined.
TEST(kavri_clock_offset, system_time_saturates) {
    EXPECT_EQ(system_time_from_device_time(1'000'000, 250), 1'000'250);
    EXPECT_EQ(system_time_from_device_time(INT64_MAX - 1, 10), INT64_MAX);
    EXPECT_EQ(system_time_from_device_time(INT64_MIN + 1, -10), INT64_MIN);
}

// -------------------------------------------------------- initial values

struct buffer_fixture : ::testing::Test {
    // Storage for the context, owned by the fixture. Its size is computed from the same three
    // counts that are passed to the create call, so the two must be changed together.
    alignas(8) unsigned char area[SIF_CONTEXT_SIZE(1, 0, 0)];
    // Points to the context built for this test; the buffer is created from it and so must not
    // outlive it.
    sif_ctx* sif = nullptr;
    notification_initial_values_buffer_t buffer;
    void SetUp() override {
        sif = sif_context_create(1, 0, 0, area, sizeof area);
        ASSERT_NE(sif, nullptr);
        ASSERT_TRUE(notification_initial_values_buffer_create(&buffer, sif));
    }
    // Reverse order of creation: the buffer goes first, while the context it was made from still
    // exists.
    void TearDown() override {
        notification_initial_values_buffer_destroy(&buffer);
        sif_context_destroy(sif);
    }
    // Makes a value that can be recognised later by its id. The whole union is zeroed first, so
    // that copying it never reads bytes that were not set.
    static prp_property_union_t value(uint32_t id) {
        prp_property_union_t v;
        std::memset(&v, 0, sizeof v);
        v.calibration_id.id = id;
        return v;
    }
};

// The last argument of add and remove picks the side: true for the property callback, false for
// the notification callback. An entry lives as long as one side still wants it.
TEST_F(buffer_fixture, one_entry_per_property_with_both_flags) {
    const prp_property_union_t first = value(1), newer = value(2);
    EXPECT_TRUE(notification_initial_values_buffer_add(&buffer, 6, &first, false));
    // The same property again, for the other side: the entry gains the second flag and takes the
    // newer value, and the count stays at 1.
    EXPECT_TRUE(notification_initial_values_buffer_add(&buffer, 6, &newer, true));
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 1);
    // Stopping one side keeps the entry for the other.
    EXPECT_TRUE(notification_initial_values_buffer_remove(&buffer, 6, false));
    // That side's flag is already clear, so there is nothing to remove, although the entry itself
    // is still present.
    EXPECT_FALSE(notification_initial_values_buffer_remove(&buffer, 6, false));
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 1);
    notification_initial_values_buffer_entry_t entry;
    ASSERT_TRUE(notification_initial_values_buffer_pop(&buffer, &entry));
    EXPECT_EQ(entry.property, 6u);
    // The id is 2, not 1: the older value was overwritten when the second side was added.
    EXPECT_EQ(entry.value.calibration_id.id, 2u);
    EXPECT_TRUE(entry.for_property_callback);
    EXPECT_FALSE(entry.for_notification_callback);
    // The pop above took the only entry out, and popping an empty buffer reports false.
    EXPECT_FALSE(notification_initial_values_buffer_pop(&buffer, &entry));
    // Creation needs both a buffer and a context, and refuses a null in either place by returning
    // false.
    EXPECT_FALSE(notification_initial_values_buffer_create(nullptr, sif));
    notification_initial_values_buffer_t other;
    EXPECT_FALSE(notification_initial_values_buffer_create(&other, nullptr));
}

// Entries sit in an array without gaps, filled and popped at its end. That makes the order
// observable after a removal from the middle or the front.
TEST_F(buffer_fixture, full_at_25_and_last_in_first_out) {
    for (uint32_t p = 0; p < 25; ++p) {
        const prp_property_union_t v = value(p);
        EXPECT_TRUE(notification_initial_values_buffer_add(&buffer, p, &v, true));
    }
    const prp_property_union_t late = value(99);
    // Property 3 already has an entry, yet the add is refused: a full buffer turns down even an
    // addition that would need no new place.
    EXPECT_FALSE(notification_initial_values_buffer_add(&buffer, 3, &late, false));
    // Removing the first entry moves the last into its place.
    EXPECT_TRUE(notification_initial_values_buffer_remove(&buffer, 0, true));
    notification_initial_values_buffer_entry_t entry;
    std::vector<uint32_t> order;
    while (notification_initial_values_buffer_pop(&buffer, &entry)) order.push_back(entry.property);
    // 25 added and one removed; the refused addition left nothing behind.
    ASSERT_EQ(order.size(), 24u);
    // After the removal the array reads 24, 1, 2, ... 23. Popping from the end therefore gives 23
    // first and 24, now in the first place, last.
    EXPECT_EQ(order.front(), 23u);
    EXPECT_EQ(order.back(), 24u);
    // The pops emptied the buffer, so it is filled again to give the clear something to discard.
    for (uint32_t p = 0; p < 3; ++p) {
        const prp_property_union_t v = value(p);
        notification_initial_values_buffer_add(&buffer, p, &v, false);
    }
    notification_initial_values_buffer_clear(&buffer);
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 0);
}

// ------------------------------------------------------------------ layout

TEST(kavri_tables, records_copy_the_prp_values_they_mirror) {
    // These checks are made at compile time, so a record that drifts from its prp counterpart
    // stops the build. Equal sizes are a condition for copying one over the other as a block.
    static_assert(sizeof(kavri_display_area_t) == sizeof(prp_property_display_area_t));
    static_assert(sizeof(kavri_display_area_t) == 9 * sizeof(float));
    static_assert(sizeof(kavri_track_box_t) == sizeof(prp_property_track_box_combined_gaze_t));
    static_assert(sizeof(kavri_track_box_t) == 24 * sizeof(float));
    // Eight bytes ahead of the value and 512 for the value itself, 520 in all. The offset check
    // that follows makes sure the eight are in front and not padding at the end.
    static_assert(sizeof(kavri_notification_t) == 8 + 512);
    static_assert(offsetof(kavri_notification_t, value) == 8);
    // Six texts' worth of 256 bytes and four of 128 give 2048, which leaves no room for padding.
    static_assert(sizeof(kavri_device_info_t) == 6 * 256 + 4 * 128);
    static_assert(sizeof(kavri_supported_t) == 4 && sizeof(kavri_stream_t) == 4);
    static_assert(sizeof(kavri_lens_configuration_t) == sizeof(prp_property_lens_configuration_t));
    static_assert(sizeof(kavri_lens_configuration_t) == 6 * sizeof(float));
    static_assert(sizeof(kavri_lens_configuration_extended_t) == sizeof(prp_property_lens_configuration_extended_t));
    static_assert(sizeof(kavri_lens_configuration_extended_t) == 12 * sizeof(float));
    // The operand of sizeof is not evaluated, so the temporary merely names the member's type and
    // no response is built.
    static_assert(sizeof(kavri_geometry_mounting_t) == sizeof(prp_command_device_connect_response_t{}.geometry_mounting));
    static_assert(sizeof(kavri_calibration_point_t) == 8 * 4);
    static_assert(sizeof(kavri_calibration_stimulus_point_t) == sizeof(prp_calibration_stimulus_point_t));
    static_assert(sizeof(kavri_calibration_stimulus_points_t) == sizeof(prp_property_calibration_stimulus_points_t));
    static_assert(sizeof(kavri_hardware_configuration_entry_t) == sizeof(prp_hardware_unit_t));
    // Equal sizes alone would not notice fields that had changed places, so the start of the list
    // is compared as well.
    static_assert(offsetof(kavri_hardware_configuration_entry_t, value_list) == offsetof(prp_hardware_unit_t, list));
    static_assert(offsetof(kavri_hardware_configuration_t, kind) ==
                  offsetof(prp_property_hardware_configuration_t, kind));
    static_assert(sizeof(kavri_face_id_state_t) == sizeof(prp_property_face_id_state_t));
    static_assert(sizeof(kavri_device_info_internal_t) == sizeof(prp_type_device_info_internal_t));
    static_assert(sizeof(kavri_timesync_data_t) == 3 * 8);
    // Nothing is left to check at run time; reaching this line means that the assertions held when
    // the file was compiled.
    SUCCEED();
}

}  // namespace
