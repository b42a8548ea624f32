// Reconnection against the simulated tracker and the services stand-in: what
// the new connection reads again, which subscriptions survive and restart,
// what velmo services hear, and the reconnections that fail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platmod_connected.h"
#include "platmod_status_words.h"

namespace platmod_test {
namespace {

using kavri_sim::sim_fields;
using kavri_sim::sim_tracker;

// Gives the recorder's static receive function as a plain function pointer, which is what the
// subscribe calls take. The user pointer passed next to it must be the address of a recorder of
// the same Record type, since the compiler cannot check that pairing through a void pointer.
template <typename Record>
auto cb() {
    return recorder<Record>::receive;
}

// The simulator closes its connections in its own time, so the wait keeps a test from reconnecting
// while an old command connection still counts as open. An ASSERT in a helper returns from the
// helper alone: after a timeout the test is marked failed but its body goes on.
void drop(connected_module& t) {
    t.sim().drop_connections();
    ASSERT_TRUE(sim_tracker::wait_until([&] { return t.sim().open_command_connections() == 0; }, 3000));
}

// Subscribe and unsubscribe requests for a stream on the newest command connection.
size_t on_last_connection(connected_module& t, uint32_t opcode, uint32_t wire) {
    // The newest connection is taken to be the one that carried the last logged request, so the
    // log must not be empty here. Requests from before the drop carry another connection number
    // and are left out, which is how a restarted stream is told from its first subscription.
    const auto requests = t.sim().requests();
    const int last = requests.back().connection;
    size_t n = 0;
    for (const auto& r : requests) n += r.connection == last && r.opcode == opcode && requested_stream(r) == wire;
    return n;
}

// Walks from the read to the write index with the ring's own next(), so wrap-around is handled,
// and consumes nothing. The data lock keeps receivers from moving the indices during the copy.
std::vector<platmod_presence_entry> queued_presence(platmod_t* m) {
    platmod_lock lock(m->data_lock);
    std::vector<platmod_presence_entry> out;
    for (int32_t i = m->presence.read; i != m->presence.write; i = m->presence.next(i))
        out.push_back(m->presence.slots[i]);
    return out;
}

TEST(Reconnect, ContractStreamsEndLegacyOnlyAndPropertySubscriptionsStay) {
    connected_module t;
    t.start_velmo(velmo_flags());
    // Set before the module opens, because the list is read while connecting.
    t.sim().set_stream_types({1280, 1281, 1282, 1284, 1287});
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    recorder<platmod_stream_gaze_point_t> points;
    recorder<kavri_gaze_raw_t> raw;
    recorder<kavri_foveated_rendering_gaze_point_t> foveated;
    recorder<kavri_image_t> images;
    recorder<kavri_clean_ir_image_t> clean;
    recorder<platmod_display_area_t> areas;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(m, 0, cb<platmod_stream_gaze_point_t>(), &points), 0);
    ASSERT_EQ(platmod_ktp_gaze_raw_subscribe(m, cb<kavri_gaze_raw_t>(), &raw), 0);
    ASSERT_EQ(platmod_ktp_foveated_rendering_gaze_point_subscribe(m, cb<kavri_foveated_rendering_gaze_point_t>(),
                                                                 &foveated),
              0);
    ASSERT_EQ(platmod_ktp_digital_syncport_subscribe(m, [](uint32_t, int64_t, int64_t, void*) {}, nullptr), 0);
    ASSERT_EQ(platmod_ktp_image_subscribe(m, cb<kavri_image_t>(), &images), 0);
    ASSERT_EQ(platmod_ktp_clean_ir_subscribe(m, cb<kavri_clean_ir_image_t>(), &clean), 0);
    ASSERT_EQ(platmod_property_display_area_subscribe(m, 0, cb<platmod_display_area_t>(), &areas), 0);
    // Gaze point, raw gaze and foveated point each hold one reference on the gaze stream. Losing
    // the gaze point in the reconnection is what brings this to 2 further down.
    EXPECT_EQ(m->gaze_references.load(), 3);
    // Proves that points flowed before the drop, so that an unchanged count after the reconnection
    // means something.
    ASSERT_TRUE(t.process_until([&] { return points.size() > 0; }));
    const size_t announced = announcements(t.velmo()).size();

    drop(t);
    ASSERT_EQ(platmod_reconnect(m), PLATMOD_ERROR_NO_ERROR);

    // One unknown presence record, just after the last one.
    const auto presence = queued_presence(m);
    ASSERT_EQ(presence.size(), 1u);
    EXPECT_EQ(presence[0].status, PLATMOD_USER_PRESENCE_UNKNOWN);
    EXPECT_EQ(presence[0].timestamp, 1);
    // The contract stream is gone, the legacy-only ones restarted on the new connection.
    EXPECT_EQ(m->slots[SLOT_GAZE_POINT].callback, nullptr);
    EXPECT_EQ(m->gaze_references.load(), 2);
    // Raw gaze and foveated point both live on stream 1280, yet it is requested once: the
    // references are shared and the wire subscription is not repeated for each consumer.
    EXPECT_EQ(on_last_connection(t, 1220, 1280), 1u);
    EXPECT_EQ(on_last_connection(t, 1220, 1281), 1u);
    EXPECT_EQ(on_last_connection(t, 1220, 1282), 1u);
    EXPECT_EQ(on_last_connection(t, 1220, 1287), 1u);
    // velmo services hear the legacy-only streams, in order.
    const auto sent = announcements(t.velmo());
    ASSERT_EQ(sent.size(), announced + 1);
    EXPECT_EQ(sent.back().first, (std::vector<int32_t>{VLSP_STREAM_DIGITAL_SYNCPORT, VLSP_STREAM_GAZE_RAW,
                                                       VLSP_STREAM_FOVEATED_GAZE_POINT, VLSP_STREAM_IMAGE,
                                                       VLSP_STREAM_CLEAN_IR}));
    EXPECT_TRUE(sent.back().second.empty());

    // Gaze flows again for the legacy-only consumers, not for the gaze point.
    const size_t points_before = points.size(), raw_before = raw.size();
    // The display area subscription was not renewed by the test, so a second record in areas shows
    // that it survived. The third point sent is the bottom left corner, hence z = 9. Waiting for
    // more than ten further raw samples gives a wrongly kept gaze point subscription time to show
    // itself.
    t.sim().send_notification(1450, sim_fields().point3d(-1, 2, 3).point3d(4, 5, 6).point3d(7, 8, 9));
    ASSERT_TRUE(t.process_until([&] { return raw.size() > raw_before + 10 && areas.size() > 1; }));
    EXPECT_EQ(points.size(), points_before);
    EXPECT_GT(foveated.size(), 0u);
    EXPECT_FLOAT_EQ(areas.copy().back().bottom_left.z, 9.0f);

    // The service's unsubscribe of the dropped stream does nothing.
    const size_t stops = t.sim().requests(1230).size();
    EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(m, 0), 0);
    EXPECT_EQ(t.sim().requests(1230).size(), stops);
    EXPECT_EQ(m->gaze_references.load(), 2);
}

TEST(Reconnect, WithoutVelmoServicesNothingIsAnnounced) {
    connected_module t;
    ASSERT_TRUE(t.open());
    recorder<kavri_gaze_raw_t> raw;
    ASSERT_EQ(platmod_ktp_gaze_raw_subscribe(t.module(), cb<kavri_gaze_raw_t>(), &raw), 0);
    drop(t);
    EXPECT_EQ(platmod_reconnect(t.module()), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(on_last_connection(t, 1220, 1280), 1u);
    EXPECT_FALSE(t.module()->services_up.load());
}

TEST(Reconnect, ARefusingTrackerFailsAndALaterCallSucceeds) {
    connected_module t;
    ASSERT_TRUE(t.open());
    // No drop() here: the wait below relies on the refusal also ending the connections that are
    // open.
    t.sim().refuse_for(300);
    ASSERT_TRUE(sim_tracker::wait_until([&] { return t.sim().open_command_connections() == 0; }, 3000));
    EXPECT_EQ(platmod_reconnect(t.module()), PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(t.log().contains("platmod_reconnect"));
    char name[PLATMOD_DEVICE_NAME_SIZE];
    // After a failed reconnection the module has no tracker connection, so a property read reports
    // that instead of an earlier name. The module still accepts further reconnect calls.
    EXPECT_EQ(platmod_property_device_name_get(t.module(), 0, name), PLATMOD_ERROR_CONNECTION_FAILED);
    // Each poll is a complete reconnection attempt; the loop ends with the first one made after
    // the refusal is over.
    EXPECT_TRUE(sim_tracker::wait_until([&] { return platmod_reconnect(t.module()) == PLATMOD_ERROR_NO_ERROR; }, 5000));
    EXPECT_EQ(platmod_property_device_name_get(t.module(), 0, name), 0);
    EXPECT_STREQ(name, "Simulated tracker");
}

TEST(Reconnect, ANewIdentityAndStreamListAreReadAgain) {
    connected_module t;
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    EXPECT_EQ(m->presence_source.load(), PLATMOD_SOURCE_TRACKER);
    EXPECT_EQ(m->port_source.load(), PLATMOD_SOURCE_TRACKER);
    EXPECT_TRUE(platmod_ktp_supports_stream(m, KAVRI_STREAM_ID_EYE_IMAGE));
    // Swapped behind the same address: a model with presence and port in its gaze rows.
    t.sim().set_identity_at_next_connection("QRM05-000042", "QG3");
    t.sim().set_stream_types_at_next_connection({1280});
    drop(t);
    ASSERT_EQ(platmod_reconnect(m), PLATMOD_ERROR_NO_ERROR);
    {
        platmod_lock lock(m->status_lock);
        EXPECT_STREQ(m->serial_number, "QRM05-000042");
        EXPECT_STREQ(m->generation, "QG3");
        EXPECT_EQ(m->stream_type_count, 1);
    }
    EXPECT_EQ(m->presence_source.load(), PLATMOD_SOURCE_GAZE);
    EXPECT_EQ(m->port_source.load(), PLATMOD_SOURCE_GAZE);
    EXPECT_FALSE(platmod_ktp_supports_stream(m, KAVRI_STREAM_ID_EYE_IMAGE));
    // The new list holds just 1280, yet the sync port stays supported, in line with its source now
    // being the gaze rows.
    EXPECT_TRUE(platmod_ktp_supports_stream(m, KAVRI_STREAM_ID_DIGITAL_SYNCPORT));
    char value[KAVRI_CONFIGURATION_VALUE_SIZE];
    EXPECT_EQ(platmod_ktp_get_configuration_key(m, value, "gain"), KAVRI_ERROR_NOT_SUPPORTED);
}

TEST(Reconnect, AServicesLinkThatCannotComeBackFails) {
    connected_module t;
    t.start_velmo(velmo_flags());
    ASSERT_TRUE(t.open());
    // Needed as a precondition: a module whose services were never up reconnects without them and
    // reports success.
    ASSERT_TRUE(t.module()->services_up.load());
    t.velmo().stop();
    drop(t);
    EXPECT_EQ(platmod_reconnect(t.module()), PLATMOD_ERROR_CONNECTION_FAILED);
    // The tracker itself is back.
    char name[PLATMOD_DEVICE_NAME_SIZE];
    EXPECT_EQ(platmod_property_device_name_get(t.module(), 0, name), 0);
}

TEST(Reconnect, AFailingPostConnectReadEndsTheAttempt) {
    connected_module t;
    ASSERT_TRUE(t.open());
    t.sim().set_status(1430, kInternal);  // the display area
    drop(t);
    EXPECT_EQ(platmod_reconnect(t.module()), PLATMOD_ERROR_INTERNAL);
    t.sim().clear_faults();
    // The tracker answers "not supported" this time, but the caller still gets the internal error:
    // a failed read is not passed on with the tracker's own status. There is no drop between the
    // attempts, so each also shows that reconnecting can start from a failed attempt.
    t.sim().set_status(1200, kNotSupported);  // the stream types
    EXPECT_EQ(platmod_reconnect(t.module()), PLATMOD_ERROR_INTERNAL);
    t.sim().clear_faults();
    EXPECT_EQ(platmod_reconnect(t.module()), PLATMOD_ERROR_NO_ERROR);
}

TEST(Reconnect, RefusedWithoutAStartedModule) {
    EXPECT_EQ(platmod_reconnect(nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    connected_module t;  // no tracker listening: the start fails
    ASSERT_EQ(t.start(), PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(platmod_reconnect(t.module()), PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(t.log().contains("platmod_reconnect"));
    // With a tracker now listening, the last refusal comes from the module never having started
    // and not from the network. Reconnecting does not stand in for a start.
    ASSERT_TRUE(t.start_sim());
    EXPECT_EQ(platmod_reconnect(t.module()), PLATMOD_ERROR_CONNECTION_FAILED);
}

TEST(Reconnect, NotFromInsideACallback) {
    connected_module t;
    ASSERT_TRUE(t.open());
    struct inside {
        platmod_t* module;
        platmod_error_t answer;
        bool called;
    } in = {t.module(), PLATMOD_ERROR_NO_ERROR, false};
    ASSERT_EQ(platmod_ktp_gaze_raw_subscribe(
                  t.module(),
                  [](const kavri_gaze_raw_t*, void* u) {
                      auto* self = static_cast<inside*>(u);
                      // Samples keep coming while the test processes, so only the first call asks
                      // and its answer is not overwritten.
                      if (self->called) return;
                      self->called = true;
                      self->answer = platmod_reconnect(self->module);
                  },
                  &in),
              0);
    ASSERT_TRUE(t.process_until([&] { return in.called; }));
    EXPECT_EQ(in.answer, PLATMOD_ERROR_INTERNAL);
}

}  // namespace
}  // namespace platmod_test
