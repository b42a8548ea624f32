// Shared helpers of the codec tests: a context with a log spy and an
// allocator that can refuse, frame collection, deep copies of decoded
// messages, and a reader of wire tables by field number that knows nothing
// of the generated schema code.
#pragma once

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vlsp/service_protocol.h"

namespace vlsp_test {

using Bytes = std::vector<uint8_t>;

// The frame header as the protocol fixes it, written without the codec.
inline Bytes frame(const uint8_t* body, size_t n) {
    const uint32_t magic = 0x70736C76u;
    const uint32_t words[3] = {magic, static_cast<uint32_t>(n), static_cast<uint32_t>(n) ^ magic};
    // Sized once and filled by copies: growing the vector from the header
    // words makes GCC 12 see a bogus out-of-bounds copy at -O2.
    Bytes out(12 + n);
    std::memcpy(out.data(), words, 12);
    if (n != 0) std::memcpy(out.data() + 12, body, n);
    return out;
}
template <size_t N>
Bytes frame(const unsigned char (&body)[N]) {
    return frame(body, N);
}
inline Bytes frame(const flatbuffers::FlatBufferBuilder& b) {
    return frame(b.GetBufferPointer(), b.GetSize());
}

struct Allocator {
    int allocations = 0;
    int frees = 0;
    int fail_from = -1;  // the allocation (0-based) from which on every one is refused
    size_t fail_size = 0;  // an allocation of exactly this size is refused
    std::vector<size_t> sizes;

    static void* alloc(void* self, size_t size) {
        auto* a = static_cast<Allocator*>(self);
        if (a->fail_from >= 0 && a->allocations >= a->fail_from) return nullptr;
        if (a->fail_size != 0 && size == a->fail_size) return nullptr;
        ++a->allocations;
        a->sizes.push_back(size);
        return std::malloc(size == 0 ? 1 : size);
    }
    static void release(void* self, void* p) {
        ++static_cast<Allocator*>(self)->frees;
        std::free(p);
    }
    vlsp_custom_alloc_t record() { return {this, alloc, release}; }
};

struct LogSpy {
    std::vector<std::string> lines;  // "message|tag|Function"

    static void log(logging_level, void* user_data, const char*, const char* message,
                    logging_tag_list tags, const logging_metadata* metadata) {
        std::string line = message;
        line += "|";
        line += tags.count > 0 ? tags.tags[0] : "";
        line += "|";
        for (uint32_t i = 0; metadata != nullptr && i < metadata->count; ++i)
            if (std::strcmp(metadata->entries[i].key, "Function") == 0)
                line += metadata->entries[i].value;
        static_cast<LogSpy*>(user_data)->lines.push_back(line);
    }
    logging_setup setup() { return {log, nullptr, "test", this}; }
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (const auto& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
};

// A codec context in its own memory.
struct Codec {
    alignas(16) unsigned char memory[512];
    LogSpy log;
    Allocator alloc;
    vlsp_custom_alloc_t alloc_record{};
    vlsp_context_t* ctx = nullptr;

    explicit Codec(bool custom = true) {
        alloc_record = alloc.record();
        EXPECT_EQ(vlsp_context_create(&ctx, memory, sizeof memory, custom ? &alloc_record : nullptr,
                                      log.setup()),
                  VLSP_ERROR_NO_ERROR);
    }
    ~Codec() {
        if (ctx != nullptr) vlsp_context_destroy(ctx);
    }
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
};

// Receiver that keeps every frame.
struct Frames {
    std::vector<Bytes> frames;
    static void receive(const void* data, size_t size, void* self) {
        auto* p = static_cast<const uint8_t*>(data);
        static_cast<Frames*>(self)->frames.emplace_back(p, p + size);
    }
    const Bytes& last() const { return frames.back(); }
};

// A decoded message with copies of everything it pointed to.
struct Decoded {
    vlsp_message_t m;
    std::string url_or_name;  // codes 2 and 10
    bool had_text = false;
    std::vector<vlsp_device_t> devices;
    std::vector<vlsp_profile_t> profiles;
    vlsp_profile_t profile{};
    std::vector<int32_t> started, stopped;
};

struct Messages {
    std::vector<Decoded> list;
    static void handle(const vlsp_message_t* m, void* self) {
        Decoded d;
        d.m = *m;
        const char* text = m->code == VLSP_MESSAGE_REQUEST_INITIALIZE ? m->op.request_initialize.url
                           : m->code == VLSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO
                               ? m->op.response_get_display_info.name
                               : nullptr;
        if (text != nullptr) {
            d.url_or_name = text;
            d.had_text = true;
        }
        if (m->code == VLSP_MESSAGE_RESPONSE_LIST_DEVICES)
            for (int i = 0; i < m->op.response_list_devices.count; ++i)
                d.devices.push_back(m->op.response_list_devices.devices[i]);
        if (m->code == VLSP_MESSAGE_RESPONSE_LIST_PROFILES)
            for (int i = 0; i < m->op.response_list_profiles.count; ++i)
                d.profiles.push_back(m->op.response_list_profiles.profiles[i]);
        if (m->code == VLSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE)
            d.profile = *m->op.response_get_current_profile.profile;
        if (m->code == VLSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE)
            d.profile = *m->op.request_set_current_profile.profile;
        if (m->code == VLSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS) {
            const auto& s = m->op.request_notify_stream_status;
            d.started.assign(s.started, s.started + s.started_count);
            d.stopped.assign(s.stopped, s.stopped + s.stopped_count);
        }
        static_cast<Messages*>(self)->list.push_back(d);
    }
};

inline int parse(vlsp_context_t* ctx, const Bytes& bytes, Messages& out) {
    return vlsp_parse_message(ctx, bytes.data(), bytes.size(), Messages::handle, &out);
}

// A wire table read by field number, as the protocol's tables list them.
class Raw {
public:
    explicit Raw(const void* table) : t_(static_cast<const flatbuffers::Table*>(table)) {}
    static Raw root_of_frame(const Bytes& frame) {
        return Raw(flatbuffers::GetRoot<flatbuffers::Table>(frame.data() + 12));
    }
    bool present() const { return t_ != nullptr; }
    bool has(int id) const { return t_->CheckField(offset(id)); }
    template <class T>
    T get(int id, T def = 0) const {
        return t_->GetField<T>(offset(id), def);
    }
    Raw table(int id) const { return Raw(t_->GetPointer<const flatbuffers::Table*>(offset(id))); }
    std::string text(int id) const {
        auto* s = t_->GetPointer<const flatbuffers::String*>(offset(id));
        return s ? s->str() : std::string("<absent>");
    }
    template <class T>
    const flatbuffers::Vector<T>* vec(int id) const {
        return t_->GetPointer<const flatbuffers::Vector<T>*>(offset(id));
    }
    Raw element(int id, unsigned i) const {
        return Raw(vec<flatbuffers::Offset<flatbuffers::Table>>(id)->Get(i));
    }
    // Fields the vtable lists, present or not, tell how many ids the writer knew.
    int stored_fields() const {
        int n = 0;
        for (int id = 0; id < 64; ++id) n += has(id);
        return n;
    }

private:
    static flatbuffers::voffset_t offset(int id) {
        return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
    }
    const flatbuffers::Table* t_;
};

// The operation table of a written frame, after checking the message around it.
inline Raw op_of(const Bytes& f, int32_t id, uint8_t op) {
    Raw msg = Raw::root_of_frame(f);
    EXPECT_EQ(msg.get<int32_t>(0), id);
    EXPECT_EQ(msg.has(0), id != 0);
    EXPECT_EQ(msg.get<uint8_t>(1), op);
    return msg.table(2);
}

}  // namespace vlsp_test
