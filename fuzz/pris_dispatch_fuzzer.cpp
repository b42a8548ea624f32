// Requests of a connected client straight into the dispatcher, over the
// scripted module: the input picks each request's operation, ids, values,
// counts and blob sizes, what the module answers to every call, the lists and
// blobs it hands back, and an allocation to refuse. Whatever comes, nothing
// crashes, every package comes home and the allocator balances.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "pris/device_dispatch.h"
#include "pris/device_subscriptions.h"
#include "pris/support/pris_test_support.h"

namespace {

using namespace pris_test;
using kavri_test::fake_platmod;

// One byte stream drives both sides: requests are built from it, and while a request is handled
// the module's answers are drawn from the same stream, so the two interleave. The device, service
// and client are built once and kept, while the module's blobs, images, files and frequencies are
// scripted anew for each input. After the requests both handles are unsubscribed and the queue is
// sent off, and only then are subscriptions, message pool and allocator compared with their
// resting state.
struct input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    void bytes(void* out, size_t n) {
        // Copies what is left and leaves the rest of out as it was, unlike byte, which gives
        // zeros. The inner min keeps the subtraction from wrapping.
        const size_t take = std::min(n, size - std::min(at, size));
        if (take > 0) std::memcpy(out, data + at, take);
        at += take;
    }
};

struct world {
    // Declared first and so destroyed last, after the service that was given its address.
    counting_allocator allocator;
    std::unique_ptr<test_service> service;
    std::unique_ptr<test_client> client;
    device_t* device = nullptr;
    pris_handle_t command = PRIS_INVALID_HANDLE;
    pris_handle_t subscription = PRIS_INVALID_HANDLE;

    world() {
        fake().reset();
        service = std::make_unique<test_service>(true, &allocator);
        service->use_service_handlers();
        device_list_change_data_t change = {0, full_device_report("device-fuzz")};
        if (!device_create(service->service(), &change)) std::abort();
        device = service->device();
        service->pass(0);
        client = std::make_unique<test_client>(*service);
        if (client->create(1) != PRP_ERROR_ENUM_NO_ERROR) std::abort();
        // The two handles can be looked up only once the client has connected; requests go in
        // under the command handle, and both are needed for the clean-up.
        if (!server_find_client_handle_by_id(device->server, CLIENT_TYPE_COMMAND, 0, &command)) std::abort();
        if (!server_find_client_handle_by_id(device->server, CLIENT_TYPE_SUBSCRIPTION, 0, &subscription)) std::abort();
    }
};

world& the_world() {
    // Built on the first input and reused, so anything an input leaves behind would carry over
    // into the next.
    static world w;
    return w;
}

// What the module hands back this run.
void script_module(input& in) {
    fake_platmod& f = fake();
    f.clear_calls();
    for (const char* function : {"platmod_command_custom_command", "platmod_command_calibration_retrieve"}) {
        fake_platmod::blob_t blob;
        blob.bytes.resize(in.u16() % 2048);
        // Bit 0 makes the data null, bit 1 clears the call flag, bit 2 sets a size of its own.
        // With 5 the data is null and the size any 16-bit number; with 4 the size is at most the
        // real length.
        const uint8_t flags = in.byte();
        blob.null_data = (flags & 1) != 0;
        blob.call = (flags & 2) == 0;
        // Another size only where there is no pointer to read past.
        if ((flags & 4) != 0) blob.size = blob.null_data ? in.u16() : in.u16() % (blob.bytes.size() + 1);
        f.set_blob(function, blob);
    }
    std::vector<fake_platmod::image_t> images(in.byte() % 48);
    for (auto& image : images) {
        image.bytes.resize(in.byte());
        std::memset(image.type, 'i', sizeof image.type);  // unterminated
    }
    // Read as signed, so 200 becomes -56. Negative counts are passed on, as are counts up to the
    // real length. With 10 images, 5 is reported as 5, but 20 falls back to no override, since a
    // reader trusting it would run past the list.
    const int8_t image_count = int8_t(in.byte());
    f.set_diagnostic_images(images, image_count < 0 || size_t(image_count) <= images.size()
                                        ? std::optional<int32_t>(image_count)
                                        : std::nullopt);
    std::vector<fake_platmod::log_file_t> files(in.byte() % 24);
    for (auto& file : files) {
        std::memset(file.name, 'n', sizeof file.name);
        file.bytes.resize(in.byte());
    }
    // The same rule as for the images.
    const int8_t file_count = int8_t(in.byte());
    f.set_log_files(files, file_count < 0 || size_t(file_count) <= files.size() ? std::optional<int32_t>(file_count)
                                                                                : std::nullopt);
    std::vector<float> frequencies(in.byte() % 48);
    // Whole numbers from 0 to 65535, so never NaN or infinite.
    for (float& frequency : frequencies) frequency = float(in.u16());
    f.set_frequencies(frequencies);
}

// Blobs a request may carry point into this.
uint8_t blob_bytes[4096];

// Has to run after the request's bytes are filled in, because those leave arbitrary pointers and
// sizes in the blobs. A command whose request carries a blob needs a case here, or the dispatcher
// would follow such a pointer.
void point_blobs(prp_command_request_t& request, input& in) {
    auto fix = [&](prp_blob_t& blob) {
        // Up to and including 4096, the whole of blob_bytes.
        blob.size = in.u16() % (sizeof blob_bytes + 1);
        blob.data = (in.byte() & 1) != 0 ? nullptr : blob_bytes;
        // Half of the null blobs keep their size, so a pointer missing behind a non-zero size is
        // tried too.
        if (blob.data == nullptr && (in.byte() & 1) != 0) blob.size = 0;
    };
    switch (request.command) {
    case PRP_COMMAND_ENUM_DEVICE_CONNECT:
        fix(request.request.device_connect.process_path);
        fix(request.request.device_connect.process_name);
        break;
    case PRP_COMMAND_ENUM_CUSTOM: fix(request.request.custom.data); break;
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY: fix(request.request.calibration_apply.data); break;
    default: break;
    }
}

void one_request(world& w, input& in, prp_message_t& response) {
    prp_message_t request;
    prp_init_message(&request);
    request.operation = prp_operation_enum_t(in.byte() % 14);
    request.transaction_id = in.u32();
    switch (request.operation) {
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST:
        request.payload.property_get_request.property = prp_property_enum_t(in.byte() % 32);
        break;
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST:
        request.payload.property_enumeration_request.property = prp_property_enum_t(in.byte() % 32);
        break;
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
        request.payload.property_set_request.property = prp_property_enum_t(in.byte() % 32);
        // The length goes in steps of four and is capped at the size of the value: 3 gives 12
        // bytes, and the rest stays as prp_init_message left it.
        in.bytes(&request.payload.property_set_request.value,
                 std::min<size_t>(in.byte() * 4u, sizeof request.payload.property_set_request.value));
        // The decoder only makes bools of 0 and 1.
        switch (request.payload.property_set_request.property) {
        case PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE:
        case PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE:
        case PRP_PROPERTY_ENUM_DEVICE_PAUSED:
        case PRP_PROPERTY_ENUM_EXCLUSIVE_MODE:
        case PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE:
            // Loading a bool from a byte other than 0 or 1 is undefined, so only the lowest bit is
            // kept.
            reinterpret_cast<uint8_t*>(&request.payload.property_set_request.value)[0] &= 1;
            break;
        default: break;
        }
        break;
    case PRP_OPERATION_ENUM_COMMAND_REQUEST: {
        prp_command_request_t& command = request.payload.command_request;
        command.command = prp_command_enum_t(in.byte() % 36);
        // Raw bytes over the whole request, any blobs in it included, until point_blobs puts those
        // right.
        in.bytes(&command.request, std::min<size_t>(in.byte(), sizeof command.request));
        point_blobs(command, in);
        break;
    }
    default:
        break;  // other operations arrive with their id alone
    }
    const uint8_t refuse = in.byte();
    // 1 to 7 refuse that allocation within the request; 0 and everything from 8 up leave all of
    // them alone.
    w.allocator.refuse_nth(refuse < 8 ? refuse : 0);
    prp_init_message(&response);
    device_message_handler(&request, w.device, w.command, &response);
    // Switched off before the next request and the clean-up, which must not meet a refusal meant
    // for this one.
    w.allocator.refuse_nth(0);
    // The response is initialised again for the next request, which would lose the pointers to
    // data it owns.
    message_pool_free_owned_data(&w.service->service()->allocator, &response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    world& w = the_world();
    w.service->log().clear();
    // Taken once the world stands, so its lasting blocks do not count as leaks.
    const int baseline = w.allocator.live();
    input in{data, size};
    script_module(in);
    // Each call's answer: a result from the input (the module's values and a
    // few beyond them), or the usual one.
    fake().set_result_source([&in](const char*) {
        // One byte per call: below 16 it is the result itself, otherwise -1 asks for the usual
        // answer.
        const uint8_t b = in.byte();
        return b < 16 ? int(b) : -1;
    });
    prp_message_t response;
    // Ends at 64 requests or when the input runs out; a request cut short is completed with zeros.
    for (int n = 0; !in.empty() && n < 64; ++n) one_request(w, in, response);
    // The source refers to the local input and must be gone before this function returns, since
    // the fake outlives it.
    fake().set_result_source(nullptr);

    // The pair's subscriptions go; queued packages find no subscriber.
    unsubscribe_all(w.device, w.subscription);
    unsubscribe_all(w.device, w.command);
    // Runs after both handles are unsubscribed and before the checks, so that queued packages are
    // back in the pool when it is counted.
    device_serialize_and_send_subscriptions(w.device);
    if (subscription_count(w.device) != 0) std::abort();
    if (message_pool_free_count(&w.device->pool) != MESSAGE_POOL_SIZE) std::abort();
    if (w.allocator.live() != baseline) std::abort();
    return 0;
}
