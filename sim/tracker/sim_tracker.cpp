// The public face of the simulated tracker: start and stop, the fault knobs,
// observation, and the fields writer. The device itself is in the parts named
// in sim_tracker_internal.h.
#include "sim/tracker/sim_tracker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "sim/tracker/sim_tracker_internal.h"

namespace kavri_sim {

// The thread that start launches works on *impl_ by reference, so impl_ stays the same object for
// the tracker's whole life.
sim_tracker::sim_tracker(sim_options options) : impl_(std::make_unique<impl>(std::move(options))) {
    // The options parameter has been moved from by now, so the layout is read from the copy kept
    // in impl_.
    impl_->device.set_calibration_blob(impl_->options.calibration_blob);
}

// The I/O thread must be joined before impl_ is destroyed, because it still uses that object.
// After an explicit stop, or with no start at all, this call does nothing.
sim_tracker::~sim_tracker() { stop(); }

const sim_options& sim_tracker::options() const { return impl_->options; }
int64_t sim_tracker::clock_epoch_us() const { return impl_->start_us; }

// Acquires the wake pipe, the timer and the listeners in that order, and each failing step closes
// what the earlier ones opened. A call while running returns true and leaves error untouched.
bool sim_tracker::start(std::string* error) {
    impl& m = *impl_;
    if (m.running.load()) return true;
    if (!m.parse_listen(error)) return false;
    if (pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) return impl::fail(error, "no pipe");
    m.timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (m.timer_fd < 0) {
        m.close_wake_and_timer();
        return impl::fail(error, "no timer");
    }
    // Done on the caller's thread, so that a bad address or a taken port is reported through error
    // before any thread exists.
    if (!m.open_listeners(error)) {
        m.close_wake_and_timer();
        return false;
    }
    // Set before the thread is created, so the new thread cannot find the flag still false.
    m.running.store(true);
    m.thread = std::thread([&m] { m.run(); });
    return true;
}

void sim_tracker::stop() {
    impl& m = *impl_;
    // The exchange lets only one caller go on to the join; another call returns at once, perhaps
    // before the thread has ended.
    if (!m.running.exchange(false)) return;
    // The byte wakes the I/O thread from its wait. The result of the write can be ignored: the
    // pipe does not block, and if it is full, unread bytes already keep its other end readable.
    const char byte = 1;
    (void)!write(m.wake[1], &byte, 1);
    m.thread.join();
    // Must follow the join, or the thread could still use descriptors that are closed or whose
    // numbers have been given out again.
    m.close_wake_and_timer();
}

void sim_tracker::set_status(uint32_t opcode, uint32_t status) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The flag is separate from the value so that status 0 can be forced too. The entry is created
    // on first use and lasts until clear_faults.
    impl_->faults[opcode].has_status = true;
    impl_->faults[opcode].status = status;
}

void sim_tracker::set_delay(uint32_t opcode, int milliseconds) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[opcode].delay_ms = milliseconds;
}

void sim_tracker::set_silent(uint32_t opcode, bool silent) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[opcode].silent = silent;
}

void sim_tracker::set_reply_fields(uint32_t opcode, bytes_t fields) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // With its own flag, an empty vector counts as a replacement and not as "no fault set".
    impl_->faults[opcode].has_fields = true;
    impl_->faults[opcode].fields = std::move(fields);
}

// Leaves has_fields and fields alone, so it can be combined with set_reply_fields, whose bytes
// stay in place for the earlier replies.
void sim_tracker::set_reply_fields_after(uint32_t opcode, int replies, bytes_t fields) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[opcode].later_fields = std::move(fields);
    impl_->faults[opcode].switch_after = replies;
}

void sim_tracker::set_stale_reply(uint32_t opcode, bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[opcode].stale = on;
}

void sim_tracker::set_pack_around(uint32_t opcode, int rows_before, int rows_after, bool notification) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // All three values change under one lock, so the I/O thread cannot see a mix of old and new.
    // The reference is used only while the lock is held, since clear_faults empties the map.
    fault_t& f = impl_->faults[opcode];
    f.rows_before = rows_before;
    f.rows_after = rows_after;
    f.notification = notification;
}

void sim_tracker::clear_faults() {
    // The clock faults have their own mutex. Clearing them before taking this one means the two
    // are not held together, so no lock order arises. Rates, columns, validities, key values,
    // forced streams and the request log are not reset here.
    impl_->clock.clear();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
    impl_->one_byte_writes = false;
    impl_->rows_carry_id = false;
    impl_->close_after = -1;
}

void sim_tracker::set_one_byte_writes(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->one_byte_writes = on;
}

void sim_tracker::set_rows_carry_request_id(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->rows_carry_id = on;
}

void sim_tracker::close_after_rows(int rows) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // -1 means no limit, so zero or a negative count turns the fault off.
    impl_->close_after = rows > 0 ? rows : -1;
}

void sim_tracker::drop_connections() {
    impl* m = impl_.get();
    // Connections belong to the I/O thread, so the work is posted to it. Do not count on the
    // connections being closed when this returns; poll with wait_until.
    m->post([m] { m->drop_all(); });
}

void sim_tracker::refuse_for(int milliseconds) {
    impl* m = impl_.get();
    m->post([m, milliseconds] {
        m->drop_all();
        m->close_listeners();
        // Computed inside the task, so the pause runs from the actual closing and not from the
        // call. 250 ms becomes 250,000 us, and zero or less is raised to 1 ms. The cast comes
        // before the multiplication because 3,000,000 ms would overflow a 32-bit int.
        m->refuse_until_us = monotonic_us() + int64_t(std::max(milliseconds, 1)) * 1000;
    });
}

void sim_tracker::set_rate(uint32_t stream_index, double hz) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->rates[stream_index] = hz;
}

void sim_tracker::set_gaze_columns(std::vector<uint32_t> columns) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->gaze_columns = std::move(columns);
}

void sim_tracker::set_stream_types(std::vector<uint32_t> wire_ids) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stream_types = std::move(wire_ids);
}

void sim_tracker::set_identity_at_next_connection(std::string serial_number, std::string generation) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->next_identity.emplace(std::move(serial_number), std::move(generation));
}

void sim_tracker::set_stream_types_at_next_connection(std::vector<uint32_t> wire_ids) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->next_stream_types = std::move(wire_ids);
}

void sim_tracker::set_stream_columns(uint32_t stream_index, std::vector<uint32_t> columns) {
    // Gaze columns have a field of their own. This must come before the lock, because
    // set_gaze_columns takes the same mutex, which cannot be locked twice by one thread.
    if (stream_index == SIM_STREAM_GAZE) return set_gaze_columns(std::move(columns));
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stream_columns[stream_index] = std::move(columns);
}

void sim_tracker::set_image_shape(sim_image_shape shape) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->image_shape = shape;
}

void sim_tracker::set_gaze_validity(std::vector<std::pair<uint32_t, uint32_t>> validities) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->gaze_validity = std::move(validities);
    // The new list starts at its first entry. With the counter left at 50, a three-entry list
    // would go straight to its last pair.
    impl_->gaze_validity_row = 0;
}

void sim_tracker::set_key_values(uint32_t opcode, sim_key_values keys) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->key_values[opcode] = std::move(keys);
}

void sim_tracker::start_stream(uint32_t stream_index) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A set, so repeated starts count once and a single stop_stream undoes them all.
    impl_->forced_streams.insert(stream_index);
}

void sim_tracker::stop_stream(uint32_t stream_index) {
    impl* m = impl_.get();
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        // Removed first, so that the stream is no longer forced when the task below erases it from
        // the connections. That task also ends ordinary subscriptions, and rows may still leave
        // until it has run.
        m->forced_streams.erase(stream_index);
    }
    m->post([m, stream_index] {
        for (conn_t& c : m->conns) c.streams.erase(stream_index);
    });
}

void sim_tracker::send_raw(bytes_t bytes) {
    impl* m = impl_.get();
    // The task owns the bytes, since it may run after the caller has returned. Connections whose
    // mode byte has not arrived are still in mode 0 and get nothing.
    m->post([m, bytes = std::move(bytes)] {
        for (conn_t& c : m->conns)
            if (c.mode == 1) m->queue(c, bytes);
    });
}

void sim_tracker::send_notification(uint32_t opcode, bytes_t fields) {
    impl* m = impl_.get();
    m->post([m, opcode, fields = std::move(fields)] {
        for (conn_t& c : m->conns)
            if (c.mode == 1) m->notify(c, opcode, fields);
    });
}

int64_t sim_tracker::device_time_us() const { return impl_->device_time(monotonic_us()); }

int64_t sim_tracker::device_time_at_us(int64_t host_us) const { return impl_->device_time(host_us); }

// The reference is good for the tracker's lifetime, and the object does its own locking, so
// impl_->mutex is not taken.
sim_device_state& sim_tracker::device() { return impl_->device; }

sim_clock_faults& sim_tracker::clock() { return impl_->clock; }

void sim_tracker::send_clock_raw(bytes_t bytes) {
    impl* m = impl_.get();
    m->post([m, bytes = std::move(bytes)] {
        for (conn_t& c : m->conns)
            if (c.mode == 3) m->queue(c, bytes);
        // UDP has no connection to write to, so the address of the last peer is used, and nothing
        // is sent until there is one. Each call makes one datagram.
        if (m->udp_fd >= 0 && m->has_clock_peer)
            sendto(m->udp_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m->last_clock_peer),
                   sizeof m->last_clock_peer);
    });
}

std::vector<sim_request> sim_tracker::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Returns a copy made under the lock, so a test can walk it while the I/O thread goes on
    // logging.
    return impl_->log;
}

std::vector<sim_request> sim_tracker::requests(uint32_t opcode) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<sim_request> out;
    for (const sim_request& r : impl_->log)
        if (r.opcode == opcode) out.push_back(r);
    return out;
}

std::vector<sim_connection> sim_tracker::connections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connection_log;
}

int sim_tracker::open_command_connections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->open_commands;
}

uint64_t sim_tracker::rows_sent(uint32_t stream_index) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // find is used because operator[] would add an entry and cannot be called on a const map. A
    // stream without rows reads as 0.
    auto it = impl_->rows.find(stream_index);
    return it != impl_->rows.end() ? it->second : 0;
}

int64_t sim_tracker::last_row_time_us(uint32_t stream_index) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->last_row_us.find(stream_index);
    return it != impl_->last_row_us.end() ? it->second : 0;
}

int64_t sim_tracker::first_row_time_us(uint32_t stream_index) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->first_row_us.find(stream_index);
    return it != impl_->first_row_us.end() ? it->second : 0;
}

int64_t sim_tracker::latest_row_write_ns(uint32_t stream_index) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->latest_write_ns.find(stream_index);
    // 0 also stands for a stream with no rows yet; rows_sent tells the two apart.
    return it != impl_->latest_write_ns.end() ? it->second : 0;
}

std::vector<int64_t> sim_tracker::row_lateness_ns(uint32_t stream_index) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->lateness.find(stream_index);
    return it != impl_->lateness.end() ? it->second.oldest_first() : std::vector<int64_t>{};
}

uint64_t sim_tracker::clock_requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->clock_count;
}

bool sim_tracker::wait_until(const std::function<bool()>& predicate, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The predicate runs before the deadline is looked at, so a timeout of 0 still checks once and
    // a condition met during the last sleep counts. No lock is held, so it may call the tracker's
    // own methods.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---------------------------------------------------------------- fields

namespace {
template <typename Write>
void add(bytes_t& out, Write write) {
    // One generous limit serves the fields of small, fixed size; str and blob pass their own
    // length plus 64 instead.
    append_fields(out, 1 << 16, write);
}
}  // namespace

// Each writer appends and returns the object, so chained calls lay the fields out in the order
// written.
sim_fields& sim_fields::u32(uint32_t v) { add(bytes_, [&](sbuff_t* b) { field_encode_u32(b, v); }); return *this; }
sim_fields& sim_fields::s32(int32_t v) { add(bytes_, [&](sbuff_t* b) { field_encode_s32(b, v); }); return *this; }
sim_fields& sim_fields::s64(int64_t v) { add(bytes_, [&](sbuff_t* b) { field_encode_s64(b, v); }); return *this; }
sim_fields& sim_fields::f16(double v) {
    // The value passes through float, whose steps from 256 upward are coarser than the 1/65536 of
    // a 16.16 number.
    add(bytes_, [&](sbuff_t* b) { field_encode_fixed16x16(b, float(v)); });
    return *this;
}
sim_fields& sim_fields::str(const std::string& s) {
    // The encoder gets no length, so the text ends at its first zero byte; blob passes its size
    // and keeps zeros.
    append_fields(bytes_, s.size() + 64, [&](sbuff_t* b) { field_encode_string(b, s.c_str()); });
    return *this;
}
sim_fields& sim_fields::blob(const bytes_t& d) {
    append_fields(bytes_, d.size() + 64,
                  [&](sbuff_t* b) { field_encode_blob(b, d.data(), uint32_t(d.size())); });
    return *this;
}
sim_fields& sim_fields::point3d(double x, double y, double z) {
    add(bytes_, [&](sbuff_t* b) {
        const tree_point3d_t p = {x, y, z};
        tree_encode_point3d(b, &p);
    });
    return *this;
}
sim_fields& sim_fields::u32_pair(uint32_t first, uint32_t second) {
    add(bytes_, [&](sbuff_t* b) {
        const tree_u32_pair_t p = {first, second};
        tree_encode_u32_pair(b, &p);
    });
    return *this;
}

}  // namespace kavri_sim
