// The device's clock offset: a window of recent clock exchanges and the offset of
// the one whose round trip, weighted by its age, is the shortest.
#include <cstring>
#include <limits>

#include "kavri/kavri_device.h"

namespace {

constexpr const char* source_file = "internal_device";
// Exchanges slower than this say too little about the offset; one of exactly 6000 us is still
// used.
constexpr int64_t slowest_round_trip_us = 6000;
constexpr int64_t oldest_age_us = 30'000'000;
// Each full step of age adds the round trip once more to an exchange's weight.
constexpr int64_t age_step_us = 30'000;
constexpr int exchanges_after_connect = 4;

int64_t saturate(__int128 value) {
    if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return int64_t(value);
}

bool fits(__int128 value) {
    return value >= std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max();
}

}  // namespace

// Adds in 128 bits and clamps, so an extreme device time gives the nearest limit and not a wrapped
// value.
int64_t system_time_from_device_time(int64_t device_time_us, int64_t offset_us) {
    return saturate(__int128(device_time_us) + offset_us);
}

// Equal indices mean an empty window. The old samples stay in memory but are no longer reached.
void device_timesync_reset(device_timesync_t* window) {
    window->next = window->oldest;
    window->clock_offset_us.store(0);
}

// Stores the exchange and chooses the offset anew. The offset is local time minus device time:
// sent at 1000, received at 1400 and device time 200 give a midpoint of 1200 and an offset of
// 1000.
device_error_t device_timesync_add_sample(device_timesync_t* window, const prp_client_timesync_data_t& data) {
    // The two local times come from this computer's clock, the device time from
    // the peer: an exchange whose figures do not fit 64 bits is ignored like a
    // slow one rather than wrapped into a wild offset.
    const __int128 round_trip = __int128(data.receive_time_us) - data.send_time_us;
    if (!fits(round_trip) || round_trip > slowest_round_trip_us) return DEVICE_ERROR_NO_ERROR;
    const __int128 midpoint = (__int128(data.send_time_us) + data.receive_time_us) / 2;  // toward zero
    const __int128 offset = midpoint - data.device_time_us;
    if (!fits(offset)) return DEVICE_ERROR_NO_ERROR;

    device_timesync_sample_t& sample = window->samples[window->next];
    sample.request_time_us = data.send_time_us;
    sample.response_time_us = data.receive_time_us;
    sample.round_trip_us = int64_t(round_trip);
    sample.device_time_us = data.device_time_us;
    sample.offset_us = int64_t(offset);
    window->next = (window->next + 1) % KAVRI_TIMESYNC_PLACES;
    // One place stays free to tell full from empty. With 4 places, the fourth sample moves oldest
    // on and 3 samples remain.
    if (window->next == window->oldest) window->oldest = (window->next + 1) % KAVRI_TIMESYNC_PLACES;

    __int128 best_weight = sample.round_trip_us;
    int64_t best_offset = sample.offset_us;
    for (int place = window->next; place != window->oldest;) {
        place = (place + KAVRI_TIMESYNC_PLACES - 1) % KAVRI_TIMESYNC_PLACES;
        const device_timesync_sample_t& candidate = window->samples[place];
        const __int128 age = __int128(data.receive_time_us) - candidate.response_time_us;
        // Walking from new to old, the remaining samples are taken to be older still.
        if (age > oldest_age_us) break;
        // A round trip of 400 us aged 90,000 us weighs (3 + 1) * 400 = 1600 and loses to a new one
        // of 1500. Aged 30,000 us it weighs 800 and wins.
        const __int128 weight = (age / age_step_us + 1) * candidate.round_trip_us;
        // On a tie the newer exchange stays.
        if (weight < best_weight) {
            best_weight = weight;
            best_offset = candidate.offset_us;
        }
    }
    window->clock_offset_us.store(best_offset);
    return DEVICE_ERROR_NO_ERROR;
}

device_error_t device_timesync(kavri_api_t* api, device_timesync_t* window, prp_client_t* client,
                               prp_client_timesync_data_t* out) {
    prp_client_timesync_data_t data;
    std::memset(&data, 0, sizeof data);
    const prp_error_enum_t exchanged = prp_client_timesync(client, &data);
    // A failed exchange leaves the window and the caller's output as they were.
    if (exchanged != PRP_ERROR_ENUM_NO_ERROR) {
        const device_error_t error = device_error_from_prp_timesync_error(exchanged);
        DEVICE_LOG_ERROR(api, error);
        return error;
    }
    if (out != nullptr) *out = data;
    return device_timesync_add_sample(window, data);
}

void device_timesync_after_connect(kavri_device_t* device) {
    device_timesync_reset(&device->timesync);
    if (!command_supported(device, PRP_COMMAND_ENUM_TIMESTAMP_GET)) return;
    // A slow exchange uses up a try without ending the loop.
    for (int i = 0; i < exchanges_after_connect; ++i)
        if (device_timesync(device->api, &device->timesync, device->prp, nullptr) != DEVICE_ERROR_NO_ERROR) break;
}
