// Builds ktp bytes for tests straight from the wire tables (tag byte, big-endian
// length word, content; nodes as prolog fields), independent of the codec.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ktp_test {

using Bytes = std::vector<uint8_t>;

// "00 00 00 51 ..." to bytes; blanks and commas are ignored.
inline Bytes hex(const std::string& text) {
    Bytes out;
    // The high digit waiting for its partner, or -1 when none is waiting.
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        // Digits pair up across separators, so "0 1" gives the single byte 01. A digit left over
        // at the end is dropped: "123" gives just 12.
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

// A chained builder that appends to b and checks nothing, so tests can also write counts and
// lengths that do not match the content. Node methods that take a count write only the head; the
// caller appends the children.
struct Wire {
    Bytes b;

    Wire& u8(uint8_t v) { b.push_back(v); return *this; }
    Wire& be32(uint32_t v) {
        // Highest byte first: 0x00031F41 becomes 00 03 1F 41.
        for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Wire& be64(uint64_t v) {
        for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Wire& raw(const Bytes& bytes) { b.insert(b.end(), bytes.begin(), bytes.end()); return *this; }
    Wire& text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }

    Wire& s32(int32_t v) { return u8(1).be32(4).be32(static_cast<uint32_t>(v)); }
    Wire& u32(uint32_t v) { return u8(2).be32(4).be32(v); }
    // Scales by 2^16 and cuts toward zero, so 1.5 becomes 00018000. The scaled value has to fit an
    // int32_t, which limits v to magnitudes below 32768.
    Wire& f16(double v) { return u8(3).be32(4).be32(static_cast<uint32_t>(static_cast<int32_t>(v * 65536.0))); }
    Wire& f22(double v) {
        // The factor is 2^42, so -0.5 becomes FFFFFE0000000000. Values have to stay within 2^21 in
        // magnitude to fit the 64 bits.
        return u8(4).be32(8).be64(static_cast<uint64_t>(static_cast<int64_t>(v * 4398046511104.0)));
    }
    // The type sits in the low 16 bits and the child count above it: type 8001 with 3 children
    // gives 00031F41. A type wider than 16 bits would spill into the count.
    Wire& prolog(uint32_t type, uint32_t children) { return u8(5).be32(4).be32(type | children << 16); }
    Wire& s64(int64_t v) { return u8(6).be32(8).be64(static_cast<uint64_t>(v)); }
    Wire& u64(uint64_t v) { return u8(7).be32(8).be64(v); }
    Wire& str(const std::string& s) {
        // The length covers the count word as well as the characters, so "ab" has length 6 and
        // count 2. No terminator is written.
        return u8(20).be32(static_cast<uint32_t>(4 + s.size())).be32(static_cast<uint32_t>(s.size())).text(s);
    }
    Wire& blob(const Bytes& data) {
        return u8(21).be32(static_cast<uint32_t>(4 + data.size())).be32(static_cast<uint32_t>(data.size())).raw(data);
    }
    Wire& f16_vec(const std::vector<double>& v) {
        u8(24).be32(static_cast<uint32_t>(4 + 4 * v.size())).be32(static_cast<uint32_t>(v.size()));
        for (double x : v) be32(static_cast<uint32_t>(static_cast<int32_t>(x * 65536.0)));
        return *this;
    }
    Wire& str_vec(const std::vector<std::string>& v) {
        // Each text costs its own length word plus its characters: {"a", "bc"} gives 4 + 5 + 6 =
        // 15.
        uint32_t length = 4;
        for (const auto& s : v) length += 4 + static_cast<uint32_t>(s.size());
        u8(26).be32(length).be32(static_cast<uint32_t>(v.size()));
        for (const auto& s : v) be32(static_cast<uint32_t>(s.size())).text(s);
        return *this;
    }

    // Nodes.
    Wire& point3d(double x, double y, double z) { return prolog(8001, 3).f22(x).f22(y).f22(z); }
    Wire& point2d(double x, double y) { return prolog(8000, 2).f22(x).f22(y); }
    Wire& point3d_f(double x, double y, double z) { return prolog(8002, 3).f16(x).f16(y).f16(z); }
    // The word is a child too, hence one more than the items: list(2) announces three children and
    // expects the caller to append two.
    Wire& list(uint32_t items, uint32_t word = 0) { return prolog(256, items + 1).u32(word); }
    Wire& row(uint32_t columns) { return prolog(3000, columns); }
    // Two children, of which only the id is written here; the value must follow.
    Wire& column(uint32_t id) { return prolog(3001, 2).u32(id); }
    Wire& keyvalue(uint32_t key, const std::string& value) { return prolog(10000, 2).u32(key).str(value); }
    Wire& u32_pair(uint32_t a, uint32_t b2) { return prolog(11000, 2).u32(a).u32(b2); }
};

// A whole packet: header {kind, id, 0, opcode, status, length}, then the lead word
// and the fields when there are any.
inline Bytes packet(char kind, uint32_t transaction_id, uint32_t opcode, const Bytes& fields,
                    uint32_t status = 0) {
    Wire w;
    // The length includes the two lead bytes, so 9 bytes of fields give 11, while a packet without
    // fields has length 0 and ends after its 24-byte header.
    const uint32_t length = fields.empty() ? 0 : static_cast<uint32_t>(fields.size() + 2);
    w.be32(static_cast<uint8_t>(kind)).be32(transaction_id).be32(0).be32(opcode).be32(status).be32(length);
    if (!fields.empty()) w.u8(0).u8(0).raw(fields);
    return w.b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace ktp_test

namespace ktp_test {

// The gaze column kinds: ids the parser decodes carry their value, the others
// something it must pass over.
inline Wire& gaze_column(Wire& w, uint32_t id) {
    w.column(id);
    switch (id) {
        case 1: return w.s64(1234567890123);
        case 2: case 3: case 4: case 8: case 9: case 10: case 23: case 24:
            return w.point3d(id, -static_cast<double>(id), 0.5);
        // Values are derived from the id, so a value stored under the wrong column shows up:
        // column 5 holds (5, 0.25).
        case 5: case 11: case 28: return w.point2d(id, 0.25);
        case 6: case 12: case 41: case 43: return w.f16(id + 0.5);
        case 7: case 13: case 14: case 17: case 20: case 21: case 22: case 27: case 42: case 44: return w.u32(id);
        // Odd ids get a plain field and even ids a whole node, so a parser has to pass over both
        // shapes: 15 is a blob, 16 a point.
        default: return id % 2 ? w.blob({1, 2, 3}) : w.point3d(1, 2, 3);
    }
}

// A gaze row carrying every column the stream has, 1 to 44.
inline Bytes full_gaze_row(uint32_t transaction_id = 0) {
    Wire w;
    w.row(44);
    // Must write as many columns as the row announces above.
    for (uint32_t id = 1; id <= 44; ++id) gaze_column(w, id);
    return packet('S', transaction_id, 1280, w.b);
}

}  // namespace ktp_test
