// Helpers shared by the PRP tests: a log sink that records entries, and little
// builders for frames written word by word.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "prp/prp_codec.h"

namespace prp_test {

using bytes = std::vector<uint8_t>;

struct log_entry {
    logging_level level;
    std::string source, message, file, function;
    std::vector<std::string> tags;
};

struct log_capture {
    std::vector<log_entry> entries;

    static void sink(logging_level level, void* user, const char* source, const char* message,
                     logging_tag_list tags, const logging_metadata* metadata) {
        log_entry e{level, source ? source : "", message ? message : "", "", "", {}};
        for (uint32_t i = 0; i < tags.count; ++i) e.tags.push_back(tags.tags[i]);
        for (uint32_t i = 0; metadata && i < metadata->count; ++i) {
            std::string key = metadata->entries[i].key;
            if (key == "FileName") e.file = metadata->entries[i].value;
            if (key == "Function") e.function = metadata->entries[i].value;
        }
        static_cast<log_capture*>(user)->entries.push_back(e);
    }
    logging_setup setup() { return logging_setup{&sink, nullptr, "prp-client", this}; }
};

// Appends 32-bit little-endian words.
inline void add_words(bytes& b, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
}

inline uint32_t float_bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// A text with its NUL, padded with zeros to a multiple of 4.
inline void add_text(bytes& b, const std::string& text) {
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    while (b.size() % 4) b.push_back(0);
}

inline void add_raw(bytes& b, const bytes& raw) {
    b.insert(b.end(), raw.begin(), raw.end());
    while (b.size() % 4) b.push_back(0);
}

// The 12-byte header in front of a body.
inline bytes framed(const bytes& body) {
    bytes f;
    uint32_t n = uint32_t(body.size());
    add_words(f, {0x5052504B, n, n ^ 0x5052504B});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The body's first element: the 12-byte header block and its empty tail.
inline bytes body_start(uint32_t transaction_id, uint32_t operation) {
    bytes b;
    add_words(b, {12, transaction_id, operation, 4});
    return b;
}

inline bytes encode(const prp_message_t& m, log_capture& log, int32_t version = PRP_VERSION_NEWEST,
                    prp_error_t* err = nullptr) {
    bytes buffer(1 << 20);
    size_t size = 0;
    prp_error_t e = prp_serialize_version(version, &m, buffer.size(), buffer.data(), &size, log.setup());
    if (err) *err = e;
    if (e != PRP_ERROR_NO_ERROR) return {};
    buffer.resize(size);
    return buffer;
}

}  // namespace prp_test
