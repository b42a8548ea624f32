// The device clock: a device time that runs apart from the host's, and the
// clock exchange over UDP and over a local socket in clock mode.
#include <sys/socket.h>

#include <cstring>

#include "ktp/ktp_requests.h"
#include "sim/tracker/sim_tracker_internal.h"

namespace kavri_sim {

// Maps host monotonic time to device time and answers clock requests from it. serve_udp drains the
// socket, clock_reply builds each answer, and an empty answer means nothing is sent. Device time
// starts at an offset from start_us, and drift stretches only the time elapsed since: at 100 ppm,
// 10,000,000 us on the host become 10,001,000.
int64_t sim_tracker::impl::device_time(int64_t now_us) const {
    const double elapsed = double(now_us - start_us);
    return start_us + options.clock_offset_us + int64_t(elapsed * (1.0 + options.clock_drift_ppm * 1e-6));
}

bytes_t sim_tracker::impl::clock_reply(const uint8_t* request) {
    uint32_t kind, sequence;
    std::memcpy(&kind, request, 4);
    std::memcpy(&sequence, request + 4, 4);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before the kind is looked at, so requests that get no answer count too.
        ++clock_count;
    }
    bytes_t reply(KTP_TIMESYNC_PACKET_SIZE, 0);
    std::memcpy(reply.data(), &kind, 4);
    std::memcpy(reply.data() + 4, &sequence, 4);
    if (kind == KTP_TIMESYNC_TIMESTAMP) {
        const int64_t device = device_time(monotonic_us());
        const uint32_t seconds = uint32_t(device / 1000000), micros = uint32_t(device % 1000000);
        std::memcpy(reply.data() + 8, &seconds, 4);
        std::memcpy(reply.data() + 12, &micros, 4);
    } else if (kind == KTP_TIMESYNC_VERSION) {
        const uint8_t version[4] = {1, 0, 0, 0};
        std::memcpy(reply.data() + 8, version, 4);
    } else {
        return {};
    }
    if (!clock.shape(request, KTP_TIMESYNC_PACKET_SIZE, &reply)) return {};
    return reply;
}

void sim_tracker::impl::serve_udp(uint8_t* buffer, size_t size) {
    for (;;) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t r = recvfrom(udp_fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (r < 0) return;
        // recvfrom cuts a longer datagram to the buffer's size, so the buffer must be larger than
        // one packet for an oversized one to be told apart here.
        if (size_t(r) != KTP_TIMESYNC_PACKET_SIZE) continue;
        last_clock_peer = from;
        has_clock_peer = true;
        const bytes_t reply = clock_reply(buffer);
        if (!reply.empty())
            sendto(udp_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
}

}  // namespace kavri_sim
