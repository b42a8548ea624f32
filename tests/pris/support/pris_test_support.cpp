/*
 * Builds a service around a fake platform module and drives it from the tests, with no need for a
 * thread of its own to listen for clients. A test_service fills in the service's state by hand and
 * installs scripted handlers, which find their test object again through a registry keyed by the
 * service. service_pass does one round of the service's work: it takes in transport events, then
 * sends answers. Clients reach the service either through test_client, which uses the codec's
 * client, or through raw_channel, which exchanges single messages. A client that waits on the same
 * thread has to pump the service from its wait callback, or nothing would answer it.
 */
#include "pris/support/pris_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "prp/prp_codec.h"

#include "pris/device_commands.h"
#include "pris/device_dispatch.h"
#include "pris/device_subscriptions.h"
#include "pris/pris_log.h"

namespace pris_test {

// --- device report ----------------------------------------------------------------------------

platmod_device_list_changed_data_t device_report(const char* device_id) {
    // Zeroing the record sets the counts to 0, and the lists below depend on that: each append
    // uses the count as its index and then raises it. Two property gets thus land at 0 and 1 and
    // leave a count of 2.
    platmod_device_list_changed_data_t r;
    std::memset(&r, 0, sizeof r);
    r.state = PLATMOD_DEVICE_ADDED;
    std::snprintf(r.device_id, sizeof r.device_id, "%s", device_id);
    r.capability_lists_valid = 1;
    const int32_t gets[] = {PLATMOD_PROPERTY_DISPLAY_AREA, PLATMOD_PROPERTY_DEVICE_NAME};
    for (int32_t p : gets) r.property_get[r.property_get_count++] = p;
    r.property_set[r.property_set_count++] = PLATMOD_PROPERTY_DISPLAY_AREA;
    r.property_subscribe[r.property_subscribe_count++] = PLATMOD_PROPERTY_DEVICE_PAUSED;
    const int32_t streams[] = {PLATMOD_STREAM_GAZE_POINT, PLATMOD_STREAM_ADVANCED_GAZE, PLATMOD_STREAM_CUSTOM};
    for (int32_t s : streams) r.streams[r.stream_count++] = s;
    const int32_t commands[] = {PLATMOD_COMMAND_CALIBRATION_START, PLATMOD_COMMAND_CALIBRATION_STOP,
                                PLATMOD_COMMAND_CUSTOM_COMMAND, PLATMOD_COMMAND_TIMESTAMP_GET,
                                PLATMOD_COMMAND_CALIBRATION_APPLY};
    for (int32_t c : commands) r.commands[r.command_count++] = c;
    r.device_info_valid = 1;
    // Derived from the id so that devices differ: "device-7" gets the serial number "SN-device-7".
    std::snprintf(r.device_info.serial_number, sizeof r.device_info.serial_number, "SN-%s", device_id);
    std::snprintf(r.device_info.model, sizeof r.device_info.model, "test model");
    return r;
}

platmod_device_list_changed_data_t full_device_report(const char* device_id) {
    platmod_device_list_changed_data_t r = device_report(device_id);
    // Resetting the counts is enough to empty the lists, since the loop below writes over the old
    // entries from index 0. The streams and the device information stay as device_report set them.
    r.property_get_count = r.property_set_count = r.property_subscribe_count = r.property_enumerate_count = 0;
    for (int32_t p = 0; p < PLATMOD_PROPERTY_COUNT; ++p) {
        // Property 15 goes into none of the four lists, so after it an entry's index is no longer
        // equal to its property number.
        if (p == 15) continue;
        r.property_get[r.property_get_count++] = p;
        r.property_set[r.property_set_count++] = p;
        r.property_subscribe[r.property_subscribe_count++] = p;
        r.property_enumerate[r.property_enumerate_count++] = p;
    }
    // Refilled with the commands below PLATMOD_COMMAND_COUNT except 12 and 13, replacing the short
    // list of the basic report.
    r.command_count = 0;
    for (int32_t c = 0; c < PLATMOD_COMMAND_COUNT; ++c)
        if (c != 12 && c != 13) r.commands[r.command_count++] = c;
    return r;
}

// --- the service ---------------------------------------------------------------------------------

namespace {

// Handlers are plain functions that receive a device and no user data, so this map leads from the
// device's service back to the test object. The mutex is there because handlers may run on a
// device's processing thread.
std::mutex registry_mutex;
std::map<pris_t*, test_service*> registry;

}  // namespace

test_service* test_service::of(device_t* device) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // at() throws when the service is not registered, so a handler may run only between the end of
    // the constructor and the end of the destructor.
    return registry.at(device->service);
}

test_service::test_service(bool embedded, counting_allocator* allocator, pris_statistics_logger_t* statistics) {
    std::memset(&service_, 0, sizeof service_);
    // The sink comes first because both logging setups below are built from its address.
    service_.log = log_.sink();
    service_.logging = pris_common_logging(&service_.log);
    service_.prp_logging = pris_prp_logging(&service_.log);
    // Without an allocator from the test the service uses its own, so allocations are counted in
    // either case.
    service_.allocator = (allocator != nullptr ? allocator : &own_allocator_)->triple();
    // The events and mutexes below are created in this context, so it comes before them and is
    // destroyed after them.
    service_.sif = sif_context_create(2, 7, 4, service_.sif_area, sizeof service_.sif_area);
    sif_event** events[] = {&service_.command_send_wake,      &service_.command_send_stop,
                            &service_.timesync_send_wake,     &service_.timesync_send_stop,
                            &service_.subscription_send_wake, &service_.subscription_send_stop,
                            &service_.client_thread_stop};
    for (sif_event** event : events) *event = sif_event_create(service_.sif, 1);
    service_.device_list_mutex = sif_mutex_create(service_.sif);
    service_.incoming_mutex = sif_mutex_create(service_.sif);
    service_.module = kavri_test::fake_platmod::module();
    // Decides who processes commands: a threaded service leaves them to the device's own thread,
    // an embedded one has service_pass do it. The URL prefix follows the same choice.
    service_.threaded = !embedded;
    std::snprintf(service_.url_prefix, sizeof service_.url_prefix, "%s",
                  embedded ? "prp-embedded://" : "kavri-prp://");
    prp_accumulator_init(&service_.accumulator, {service_.allocator.user_data, service_.allocator.malloc_func,
                                                 service_.allocator.free_func});
    service_.statistics = statistics;
    // These answer from the script and record what they were asked; use_service_handlers() puts
    // the real ones in their place.
    service_.handlers = {handle, unsubscribe_all, set_field_of_use, timestamp_get};
    std::lock_guard<std::mutex> lock(registry_mutex);
    // Registered last, so that of() cannot hand out a half-built object.
    registry[&service_] = this;
}

test_service::~test_service() {
    // Devices go first, while the events, mutexes, allocator and registry entry they may still
    // need exist. device_destroy returns the next device, which is read before this one's memory
    // is gone.
    device_t* device = service_.devices;
    while (device != nullptr) device = device_destroy(device);
    service_.devices = nullptr;
    prp_accumulator_term(&service_.accumulator);
    sif_event* events[] = {service_.command_send_wake,      service_.command_send_stop,
                           service_.timesync_send_wake,     service_.timesync_send_stop,
                           service_.subscription_send_wake, service_.subscription_send_stop,
                           service_.client_thread_stop};
    for (sif_event* event : events) sif_event_destroy(event);
    sif_mutex_destroy(service_.device_list_mutex);
    sif_mutex_destroy(service_.incoming_mutex);
    sif_context_destroy(service_.sif);
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry.erase(&service_);
}

// Returns the head of the device list after a successful create, taking that as the new device,
// and null when the create fails.
device_t* test_service::add_device(const char* device_id, uint64_t handle) {
    device_list_change_data_t change;
    change.device_handle = handle;
    change.record = device_report(device_id);
    return device_create(&service_, &change) ? service_.devices : nullptr;
}

void test_service::use_service_handlers() {
    // The leading :: picks the service's global functions; without it the names would mean this
    // class's static members.
    service_.handlers = {device_message_handler, ::unsubscribe_all, ::set_field_of_use, commands_timestamp_get};
}

void test_service::pass(uint64_t timeout_us) { service_pass(&service_, timeout_us); }

// Does the service's work between tests of the condition, where wait_until only sleeps. It gives
// up after ten seconds, but a single pass can overrun that by its own timeout.
bool test_service::pass_until(const std::function<bool()>& condition, uint64_t timeout_us) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pass(timeout_us);
    }
    return true;
}

std::vector<pris_handle_t> test_service::unsubscribed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unsubscribed_;
}

// Only records the handle, so a test can check through unsubscribed() which clients the service
// wanted unsubscribed.
void test_service::unsubscribe_all(device_t* device, pris_handle_t handle) {
    test_service* self = of(device);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->unsubscribed_.push_back(handle);
}

void test_service::set_field_of_use(device_t* device, pris_handle_t handle, prp_field_of_use_t field_of_use) {
    command_client_t* client = server_acquire_command_client(device->server, handle);
    // The client may already be gone, and then there is nothing to set. An acquire that succeeded
    // must be matched by the release below.
    if (client == nullptr) return;
    client->field_of_use = field_of_use;
    server_release_client(device->server, CLIENT_TYPE_COMMAND, handle);
}

prp_error_enum_t test_service::timestamp_get(device_t* device, int64_t* device_time_us) {
    const platmod_error_t error = platmod_command_timestamp_get(
        device->service->module, device_state_get_device_handle(&device->state), device_time_us);
    // Any platform failure becomes the one internal error, so the precise platform code does not
    // reach the client.
    return error == PLATMOD_ERROR_NO_ERROR ? PRP_ERROR_ENUM_NO_ERROR : PRP_ERROR_ENUM_INTERNAL;
}

// Answers a request without the service's own command code. It returns false when the client has
// vanished or cannot be paired, and otherwise leaves the final word to the script's edit function,
// if there is one.
bool test_service::handle(const prp_message_t* request, device_t* device, pris_handle_t handle,
                          prp_message_t* response) {
    test_service* self = of(device);
    self->handled_.fetch_add(1);
    server_t* server = device->server;
    command_client_t* client = server_acquire_command_client(server, handle);
    if (client == nullptr) {
        server_destroy_handle(server, handle, CLIENT_TYPE_COMMAND);
        return false;
    }
    // Only the flag is copied out before the client is released, so nothing is held during the
    // work below; the connect branch acquires the client again when it needs it.
    const bool finished = client->handshake_finished;
    server_release_client(server, CLIENT_TYPE_COMMAND, handle);

    prp_init_message(response);
    response->transaction_id = request->transaction_id;
    // This view of the payload means something only for a command request, which is why the
    // operation is tested before the command is read.
    const prp_command_request_t& command = request->payload.command_request;
    const bool connect = request->operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
                         command.command == PRP_COMMAND_ENUM_DEVICE_CONNECT;
    // Until the handshake is finished only a connect is accepted. Anything else is answered with
    // an error and returns here, so the script's edit function does not see it.
    if (!finished && !connect) {
        response->operation = PRP_OPERATION_ENUM_INVALID_OPERATION;
        response->payload.invalid_operation = PRP_ERROR_ENUM_OPERATION_FAILED;
        return true;
    }
    switch (request->operation) {
        case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST:
        case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
        case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST:
            // Relies on the enumeration placing each of these responses directly after its
            // request. The property is copied through the get members for all three, which relies
            // on the union keeping it in the same place.
            response->operation = prp_operation_enum_t(request->operation + 1);
            response->payload.property_get_response.property = request->payload.property_get_request.property;
            break;
        case PRP_OPERATION_ENUM_COMMAND_REQUEST: {
            response->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
            prp_command_response_t& answer = response->payload.command_response;
            answer.command = command.command;
            auto scripted = self->script.errors.find(command.command);
            // A scripted error changes only the reported result: the branches below still run, so
            // a connect scripted to fail still pairs its channels and finishes the handshake.
            answer.error = scripted != self->script.errors.end() ? scripted->second : PRP_ERROR_ENUM_NO_ERROR;
            if (connect) {
                pris_handle_t subscription = PRIS_INVALID_HANDLE;
                // Joins the subscription channel that has this subscriber id to the command
                // channel. If that channel is not there, the connect gets no answer from here.
                if (server_pair_subscription_client(server, handle, command.request.device_connect.subscriber_id,
                                                    &subscription) != SERVER_PAIRING_PAIRED)
                    return false;
                prp_command_device_connect_response_t& connected = answer.response.device_connect;
                platmod_get_build_version(device->service->module, connected.build_version);
                device_state_copy_state(&device->state, &connected);
                // Acquired afresh, since the client was released above and may have disconnected
                // in the meantime.
                client = server_acquire_command_client(server, handle);
                if (client == nullptr) return false;
                // From here on the check near the top lets this client's other requests through.
                client->handshake_finished = true;
                client->process_id = int32_t(command.request.device_connect.process_id);
                std::memcpy(client->api_version, command.request.device_connect.client_api_version,
                            sizeof client->api_version);
                server_release_client(server, CLIENT_TYPE_COMMAND, handle);
            } else if (command.command == PRP_COMMAND_ENUM_CUSTOM) {
                // Echoes the command id as the value, so a test can match an answer to its
                // request.
                answer.response.custom.value = command.request.custom.command_id;
                if (self->script.custom_response_size > 0) {
                    const pris_custom_alloc_t& allocator = device->service->allocator;
                    // Taken from the service's allocator, not from new, because the block leaves
                    // with the response. When the allocator refuses, the answer carries an
                    // allocation error and no data.
                    auto* data = static_cast<uint8_t*>(
                        allocator.malloc_func(allocator.user_data, self->script.custom_response_size));
                    if (data == nullptr) {
                        answer.error = PRP_ERROR_ENUM_ALLOCATION_FAILED;
                    } else {
                        // A pattern the receiver can recompute, wrapping at 256: byte 36 is 252
                        // and byte 37 is 259 - 256 = 3.
                        for (size_t i = 0; i < self->script.custom_response_size; ++i) data[i] = uint8_t(i * 7);
                        answer.response.custom.data = {data, self->script.custom_response_size};
                    }
                }
            } else {
                // Stream, property, custom-stream and compound-stream commands echo their id.
                answer.response.stream_start.stream = command.request.stream_start.stream;
            }
            break;
        }
        default:
            response->operation = PRP_OPERATION_ENUM_INVALID_OPERATION;
            response->payload.invalid_operation = PRP_ERROR_ENUM_UNKNOWN_OPERATION;
            break;
    }
    // Runs last so that it can change the finished answer, and its result becomes the handler's
    // own.
    if (self->script.edit) return self->script.edit(*request, *response);
    return true;
}

namespace {
// A transport server serves one thread at a time: overlapping passes skip the
// incoming part, as the service's own pass does.
std::mutex incoming_mutex;
}  // namespace

// One round of service work in two halves: first listening and reading for devices, then sending
// what is ready. Devices are walked without a lock held across the whole round, so none may be
// destroyed while it runs.
void service_pass(pris_t* service, uint64_t timeout_us) {
    enum { DEVICES_MAX = 32, OBJECTS_MAX = 65 };
    transport_wait_object_t* objects[OBJECTS_MAX];
    device_t* listening[DEVICES_MAX];
    int object_count = 0;
    int device_count = 0;
    const uint64_t invalid = platmod_get_invalid_device_handle(service->module);
    // Does not wait for the lock: a thread that finds it taken skips the incoming half and still
    // sends answers. This also keeps a pass started from a client's wait callback from blocking on
    // another thread's long wait.
    std::unique_lock<std::mutex> incoming(incoming_mutex, std::try_to_lock);
    sif_mutex_lock(service->device_list_mutex);
    device_t* first = service->devices;
    sif_mutex_unlock(service->device_list_mutex);
    // A device's next pointer is read under its list mutex, which is let go before the next device
    // is touched.
    auto next_of = [](device_t* d) {
        sif_mutex_lock(d->list_mutex);
        device_t* next = d->next;
        sif_mutex_unlock(d->list_mutex);
        return next;
    };
    // Without the lock the walk starts at null, so both counts stay 0 and the wait and the
    // processing below do nothing.
    for (device_t* device = incoming.owns_lock() ? first : nullptr; device != nullptr; device = next_of(device)) {
        bool listen = false, shutdown = false;
        device_state_check_states(&device->state, invalid, &listen, &shutdown);
        // Comes before the listening test, because a device to be shut down need not be one that
        // should listen.
        if (shutdown) server_shutdown(device->server);
        // A device adds three wait objects, one for each kind of client, and is taken only if all
        // three fit. With 65 places, 21 devices use 63; one more would need 66 and is passed over
        // for this round.
        if (!listen || !server_listen(device->server) || device_count == DEVICES_MAX ||
            object_count + 3 > OBJECTS_MAX)
            continue;
        for (int kind = 0; kind < CLIENT_TYPE_COUNT; ++kind)
            objects[object_count++] =
                transport_server_get_wait_object(server_transport(device->server, client_type_t(kind)));
        listening[device_count++] = device;
    }
    // With nothing to listen to, the pass returns without waiting out the timeout. Which object
    // woke it does not matter, as the servers of all listening devices are processed next.
    if (object_count > 0) transport_wait(objects, object_count, timeout_us, nullptr);
    for (int i = 0; i < device_count; ++i) {
        device_t* d = listening[i];
        transport_server_process(server_transport(d->server, CLIENT_TYPE_COMMAND), on_command_transport_event, d);
        transport_server_process(server_transport(d->server, CLIENT_TYPE_SUBSCRIPTION),
                                 on_subscription_transport_event, d);
        transport_server_process(server_transport(d->server, CLIENT_TYPE_TIMESYNC), on_timesync_transport_event, d);
        // Comes after the three servers have delivered their events, so clients those events left
        // pending are dealt with in the same round.
        server_cleanup_pending_clients(d->server);
    }
    // Released before sending, so another thread can take over listening while this one works
    // through the answers.
    if (incoming.owns_lock()) incoming.unlock();
    // Walks from the head again, so devices that are not listening, or did not fit above, still
    // get their answers sent.
    for (device_t* device = first; device != nullptr; device = next_of(device)) {
        // A framed device answers on its own processing thread; a second
        // processor would answer out of order.
        if (!service->threaded) device_process_commands(device);
        device_serialize_and_send_timesync_responses(device);
        device_serialize_and_send_command_responses(device);
    }
}

void stop_processing_thread(device_t* device) { device_stop_command_thread(device); }

// --- a client -------------------------------------------------------------------------------

namespace {




// A timeout of 0 keeps the client's wait callback from blocking inside the service.
void pump(void* context) { static_cast<test_service*>(context)->pass(0); }


void count_package(prp_stream_enum_t, const prp_stream_union_t*, void* context) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

}  // namespace

// With pump_from_wait the client runs the service whenever it waits, so one thread can play both
// sides; without it another thread has to make the passes. The configuration points at this
// object's package counter, so the object must stay where it is.
test_client::test_client(test_service& service, bool pump_from_wait) : owner(service) {
    std::memset(&config, 0, sizeof config);
    std::memset(&connect_response, 0, sizeof connect_response);
    device_t* device = service.device();
    // The device has to be added before the client is built; otherwise the URL stays empty.
    std::snprintf(config.url, sizeof config.url, "%s", device != nullptr ? device->command_url : "");
    const uint32_t version[4] = {1, 2, 3, 4};
    std::memcpy(config.client_api_version, version, sizeof version);
    if (pump_from_wait) {
        config.wait_callback = pump;
        config.wait_context = &service;
    }
    config.stream_callback = count_package;
    config.stream_context = &packages;
}

test_client::~test_client() { destroy(); }

// Builds the client in this object's storage without destroying an earlier one, so call destroy()
// before creating again.
prp_error_enum_t test_client::create(prp_field_of_use_t field_of_use) {
    config.field_of_use = field_of_use;
    return prp_client_create(&client, storage, sizeof storage, &config, test_logging("prp-client"), allocator.accumulator_triple(),
                             keep_connect_response, &connect_response);
}

void test_client::destroy() {
    if (client == nullptr) return;
    prp_client_destroy(client);
    client = nullptr;
}

// --- raw channels -------------------------------------------------------------------------

namespace {

// Takes the server's handshake answers: the id it gave this client and the URLs of the two other
// channels. Null strings are skipped, since assigning one to a std::string is undefined.
void take_answers(const transport_handshake_data_t* entries, int count, void* user_data) {
    auto* channel = static_cast<raw_channel*>(user_data);
    for (int i = 0; i < count; ++i) {
        if (entries[i].kind == TRANSPORT_HANDSHAKE_CLIENT_ID) channel->id = entries[i].value.client_id;
        if (entries[i].kind == TRANSPORT_HANDSHAKE_STRING_1 && entries[i].value.string != nullptr)
            channel->subscription_url = entries[i].value.string;
        if (entries[i].kind == TRANSPORT_HANDSHAKE_STRING_2 && entries[i].value.string != nullptr)
            channel->timesync_url = entries[i].value.string;
    }
}

bool keep_bytes(const void* data, size_t length, void* user_data) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(user_data);
    const auto* begin = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), begin, begin + length);
    return true;
}

}  // namespace

// Wraps the service in a pumping function. A null service gives an empty function, which the other
// open() turns into no wait callback at all. The service is captured by pointer and must outlive
// the channel.
transport_error_t raw_channel::open(test_service* pumped, const std::string& url, transport_mode_t mode) {
    return open(pumped != nullptr ? std::function<void()>([pumped] { pumped->pass(0); }) : std::function<void()>(), url,
                mode);
}

namespace {
void spin_channel(void* context) { static_cast<raw_channel*>(context)->spin(); }
}  // namespace

transport_error_t raw_channel::open(std::function<void()> pumping, const std::string& url, transport_mode_t mode) {
    // The new client is built in the same memory, so an open channel is closed first.
    close();
    // Stored before the client is created, because connecting may already wait and call
    // spin_channel, which reads it from here.
    spin = std::move(pumping);
    const logging_setup quiet = test_logging("raw");
    transport_client_t* created = nullptr;
    const transport_error_t error =
        transport_client_create(&created, url.c_str(), mode, 2000000, take_answers, this,
                                spin ? spin_channel : nullptr, this, memory, sizeof memory, quiet);
    // Kept even after an error, so that close() can destroy whatever was created; if that is null,
    // close() does nothing.
    client = created;
    if (error != TRANSPORT_ERROR_NO_ERROR) close();
    return error;
}

void raw_channel::close() {
    if (client == nullptr) return;
    transport_client_destroy(client);
    client = nullptr;
}

bool raw_channel::send(const void* data, size_t size) {
    return client != nullptr && transport_client_send(client, data, size, 1000000) == TRANSPORT_ERROR_NO_ERROR;
}

// Unframed sending passes a pointer, framed sending passes bytes. In the unframed case the
// caller's message must stay alive and unchanged until the service is done with it.
bool raw_channel::send_message(const prp_message_t& message, bool framed) {
    if (!framed) {
        // The release function is null, so the receiver has nothing to give back and the caller
        // keeps ownership.
        const prp_embedded_record_t record = {const_cast<prp_message_t*>(&message), nullptr, nullptr};
        return send(&record, sizeof record);
    }
    // Room for 65536 bytes; a message that does not fit fails to serialize and is not sent. Only
    // the size bytes written go out, not the whole buffer.
    std::vector<uint8_t> frame(1 << 16);
    size_t size = 0;
    const logging_setup quiet = test_logging("raw");
    if (prp_serialize(&message, frame.size(), frame.data(), &size, quiet) != PRP_ERROR_NO_ERROR) return false;
    return send(frame.data(), size);
}

// Adds what has arrived to bytes, behind what earlier reads left there. Only a failed connection
// counts as closed, and that sticks; after other errors the result is still true, so a test can
// keep polling.
bool raw_channel::read() {
    if (client == nullptr) return false;
    const transport_error_t error = transport_client_receive(client, keep_bytes, &bytes);
    if (error == TRANSPORT_ERROR_CONNECTION_FAILED) peer_closed = true;
    return !peer_closed;
}

// Decodes from the first byte at each call and removes nothing, so a later call returns the
// earlier messages again and then any new ones.
std::vector<prp_message_t> raw_channel::frames() {
    std::vector<prp_message_t> messages;
    size_t offset = 0;
    const logging_setup quiet = test_logging("raw");
    while (offset < bytes.size()) {
        prp_message_t message;
        size_t consumed = 0;
        // An incomplete frame at the end stops the loop and waits in bytes for more data. With
        // frames of 40 and 60 bytes and 10 bytes left over, the offset goes 0, 40, 100 and two
        // messages come back.
        if (prp_deserialize(bytes.data() + offset, bytes.size() - offset, &message, &consumed, quiet) !=
            PRP_ERROR_NO_ERROR)
            break;
        messages.push_back(message);
        offset += consumed;
    }
    return messages;
}

// The division drops a record that has only partly arrived. The bytes are copied out, not cast in
// place, because a byte buffer promises no alignment for the record type. The copies still point
// to the sender's messages.
std::vector<prp_embedded_record_t> raw_channel::records() {
    std::vector<prp_embedded_record_t> all(bytes.size() / sizeof(prp_embedded_record_t));
    if (!all.empty()) std::memcpy(all.data(), bytes.data(), all.size() * sizeof all[0]);
    return all;
}

// The released index lives on between calls, so a record is given back once: after three records
// it stands at 3, and with two more read the next call releases only those at 3 and 4. Messages
// must not be read after their release.
void raw_channel::release_records() {
    const std::vector<prp_embedded_record_t> all = records();
    for (; released < all.size(); ++released)
        if (all[released].release != nullptr) all[released].release(all[released].message, all[released].release_context);
}

// Initializes the whole message first, so a caller only fills in the fields its command needs.
prp_message_t command_request(uint32_t transaction_id, prp_command_enum_t command) {
    prp_message_t message;
    prp_init_message(&message);
    message.transaction_id = transaction_id;
    message.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    message.payload.command_request.command = command;
    return message;
}

// The service pairs channels by subscriber_id, so the subscription channel with that id has to be
// open before this request is handled. The process id is the test's own.
prp_message_t device_connect_request(uint32_t transaction_id, uint32_t subscriber_id) {
    prp_message_t message = command_request(transaction_id, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    prp_command_device_connect_request_t& request = message.payload.command_request.request.device_connect;
    request.subscriber_id = subscriber_id;
    request.process_id = uint32_t(getpid());
    const uint32_t version[4] = {1, 0, 0, 0};
    std::memcpy(request.client_api_version, version, sizeof version);
    return message;
}

}  // namespace pris_test
