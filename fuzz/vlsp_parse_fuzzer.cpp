// Feeds arbitrary bytes to vlsp_parse_message. The first byte picks how: bit 0
// set wraps the rest in a correct frame header so that the verifier and the
// decoder see arbitrary bodies; otherwise the rest is a raw stream, cut into
// portions whose sizes come from the upper bits. The handler reads every
// field of every record it gets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vlsp/service_protocol.h"

namespace {

void log_nothing(logging_level, void*, const char*, const char*, logging_tag_list,
                 const logging_metadata*) {}

volatile uint64_t g_sink;

// The sum goes to a volatile, so the compiler has to perform every read. There is no null check
// here; callers pass null only where n is 0.
void touch(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i) s += b[i];
    g_sink = g_sink + s;
}

// The extra byte takes in the terminator. An unterminated text already makes strlen run past its
// end.
void touch_text(const char* s) {
    if (s != nullptr) touch(s, std::strlen(s) + 1);
}

// Reads the record itself first, then follows the pointers that belong to its code. A new message
// with pointers needs a case here, or its data goes unread.
void handle(const vlsp_message_t* m, void*) {
    touch(m, sizeof *m);
    switch (m->code) {
    case VLSP_MESSAGE_REQUEST_INITIALIZE:
        touch_text(m->op.request_initialize.url);
        break;
    case VLSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO:
        touch_text(m->op.response_get_display_info.name);
        break;
    case VLSP_MESSAGE_RESPONSE_LIST_DEVICES:
        // A negative count would become a huge size in the cast and crash this read, so the
        // decoder must deliver counts of zero or more.
        touch(m->op.response_list_devices.devices,
              sizeof(vlsp_device_t) * static_cast<size_t>(m->op.response_list_devices.count));
        for (int i = 0; i < m->op.response_list_devices.count; ++i) {
            const vlsp_device_t& d = m->op.response_list_devices.devices[i];
            touch_text(d.text1);
            touch_text(d.text6);
            touch_text(d.name);
        }
        break;
    case VLSP_MESSAGE_RESPONSE_LIST_PROFILES:
        for (int i = 0; i < m->op.response_list_profiles.count; ++i)
            touch_text(m->op.response_list_profiles.profiles[i].name);
        break;
    case VLSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE:
        touch_text(m->op.response_get_current_profile.profile->name);
        break;
    case VLSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE:
        touch_text(m->op.request_set_current_profile.profile->name);
        break;
    case VLSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS: {
        const auto& s = m->op.request_notify_stream_status;
        touch(s.started, sizeof(int32_t) * static_cast<size_t>(s.started_count));
        touch(s.stopped, sizeof(int32_t) * static_cast<size_t>(s.stopped_count));
        break;
    }
    case VLSP_MESSAGE_SUBSCRIPTION_DEVICE_LIST_CHANGE:
        touch_text(m->op.subscription_device_list_change.url);
        break;
    case VLSP_MESSAGE_REQUEST_SEND_STATISTICS:
        touch_text(m->op.request_send_statistics.key);
        touch_text(m->op.request_send_statistics.value);
        break;
    case VLSP_MESSAGE_PROPERTY_SET_REQUEST:
    case VLSP_MESSAGE_PROPERTY_GET_RESPONSE:
        // The kind decides which member of value holds, so the name may be followed only for
        // display info.
        if (m->op.property.kind == VLSP_PROPERTY_DISPLAY_INFO)
            touch_text(m->op.property.value.display_info.name);
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;

    // The context lives in this stack buffer, so it must be destroyed before returning. Each input
    // gets a new one and starts without leftover stream state.
    alignas(16) unsigned char memory[VLSP_CONTEXT_MIN_SIZE];
    vlsp_context_t* ctx = nullptr;
    logging_setup log{log_nothing, nullptr, "fuzz", nullptr};
    if (vlsp_context_create(&ctx, memory, sizeof memory, nullptr, log) != 0) return 0;

    if (mode & 1) {
        std::vector<uint8_t> f(12 + size);
        // Magic, body size, and the two XORed as a check. The size leaves out the header: a 5-byte
        // body gives a 17-byte frame whose second word is 5.
        const uint32_t words[3] = {VLSP_FRAME_MAGIC, static_cast<uint32_t>(size),
                                   static_cast<uint32_t>(size) ^ VLSP_FRAME_MAGIC};
        std::memcpy(f.data(), words, 12);
        if (size > 0) std::memcpy(f.data() + 12, data, size);
        vlsp_parse_message(ctx, f.data(), f.size(), handle, nullptr);
    } else {
        // Portions are 1 to 127 bytes, or the whole input when the upper bits are zero: mode 6
        // cuts 7 bytes into 3, 3 and 1. A portion of 0 arises only with size 0, when the loop
        // never starts.
        const size_t portion = (mode >> 1) == 0 ? size : (mode >> 1);
        for (size_t at = 0; at < size; at += portion) {
            const size_t n = size - at < portion ? size - at : portion;
            vlsp_parse_message(ctx, data + at, n, handle, nullptr);
        }
    }
    vlsp_context_destroy(ctx);
    return 0;
}
