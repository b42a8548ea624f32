/*
 * Encodes and decodes what a ktp payload holds, in layers over sbuff_t, a byte buffer with bounds.
 * The lowest layer moves big-endian words; above it a field is a tag byte, a 32-bit length and the
 * content. On top, a prolog field gives a node's type and child count, and the children simply
 * follow it in the buffer. Nodes of fixed shape are driven by NodeDesc tables, while lists, rows,
 * columns and confkeys have their own code. Failures are reported as -1 and are not rolled back,
 * so a buffer may then stand in the middle of a field or node.
 */
#include "ktp/ktp_codec.h"

#include "ktp/ktp_bytes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------- byte buffer

int sbuff_init_rd(sbuff_t* b, void* data, uint32_t size) {
    // The whole block is readable at once and no byte can be written. write_pos stays 0, so reads
    // are bounded by readable alone.
    b->capacity = size;
    b->write_space = 0;
    b->readable = size;
    b->write_pos = 0;
    b->read_pos = 0;
    b->data = static_cast<uint8_t*>(data);
    b->log = nullptr;
    return 0;
}

// Bytes become readable as they are written, so one buffer can be filled first and read
// afterwards.
int sbuff_init_wr(sbuff_t* b, void* data, uint32_t size) {
    b->capacity = size;
    b->write_space = size;
    b->readable = 0;
    b->write_pos = 0;
    b->read_pos = 0;
    b->data = static_cast<uint8_t*>(data);
    b->log = nullptr;
    return 0;
}

int sbuff_write_data(sbuff_t* b, const void* source, uint32_t n) {
    // All or nothing: a write that does not fit changes neither the data nor the counters.
    if (b->write_space < n) return -1;
    // The test keeps a null pointer out of memcpy when there is nothing to copy.
    if (n != 0) std::memcpy(b->data + b->write_pos, source, n);
    b->write_pos += n;
    b->write_space -= n;
    b->readable += n;
    return 0;
}

// Unlike the word reads, running short is no error here: with 3 bytes readable and n of 8, three
// are copied, count becomes 3 and the result is 0. A caller that needs all n must compare count.
int sbuff_read_data(sbuff_t* b, void* destination, uint32_t* count, uint32_t n) {
    if (n > b->readable) n = b->readable;
    if (n != 0) std::memcpy(destination, b->data + b->read_pos, n);
    b->read_pos += n;
    b->readable -= n;
    if (count != nullptr) *count = n;
    return 0;
}

namespace {

using ktp_bytes::load_be32;
using ktp_bytes::load_be64;

// Fixed widths only (1, 4 or 8 bytes), so every read and write is one move.
template <uint32_t N>
inline int write_be(sbuff_t* b, uint64_t v) {
    static_assert(N == 1 || N == 4 || N == 8);
    // Tested before anything moves, so a failed write leaves the buffer as it was.
    if (b->write_space < N) return -1;
    uint8_t* p = b->data + b->write_pos;
    if constexpr (N == 1) *p = static_cast<uint8_t>(v);
    else if constexpr (N == 4) ktp_bytes::store_be32(p, static_cast<uint32_t>(v));
    else ktp_bytes::store_be64(p, v);
    b->write_pos += N;
    b->write_space -= N;
    b->readable += N;
    return 0;
}

template <uint32_t N>
inline int read_be(sbuff_t* b, uint64_t* v) {
    static_assert(N == 1 || N == 4 || N == 8);
    // A failed read moves nothing and leaves *v unset, so callers must test the result before they
    // use the value.
    if (b->readable < N) return -1;
    const uint8_t* p = b->data + b->read_pos;
    if constexpr (N == 1) *v = *p;
    else if constexpr (N == 4) *v = load_be32(p);
    else *v = load_be64(p);
    b->read_pos += N;
    b->readable -= N;
    return 0;
}

// A word of N bytes as T.
template <uint32_t N, typename T>
inline int read_word(sbuff_t* b, T* v) {
    // Words travel through 64 bits and are then cut to T, so 0xFFFFFFFE read as int32_t becomes
    // -2.
    uint64_t r;
    if (read_be<N>(b, &r)) return -1;
    *v = static_cast<T>(r);
    return 0;
}

inline int read_u8(sbuff_t* b, uint8_t* v) { return read_word<1>(b, v); }
inline int read_u32(sbuff_t* b, uint32_t* v) { return read_word<4>(b, v); }
inline int read_s32(sbuff_t* b, int32_t* v) { return read_word<4>(b, v); }
inline int read_s64(sbuff_t* b, int64_t* v) { return read_word<8>(b, v); }

// n can come straight from the wire, so it is held against readable before the position moves.
int skip_bytes(sbuff_t* b, uint32_t n) {
    if (b->readable < n) return -1;
    b->read_pos += n;
    b->readable -= n;
    return 0;
}

// Silent unless both a sink and its function are set. Messages are cut to 95 characters, and the
// text dies on return, so a callback must copy what it keeps.
[[gnu::cold]] __attribute__((format(printf, 2, 3))) void log_line(const sbuff_t* b, const char* format, ...) {
    if (b->log == nullptr || b->log->log == nullptr) return;
    char text[96];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    b->log->log(b->log->user_data, 0, text);
}

}  // namespace

int sbuff_write_u8(sbuff_t* b, uint8_t v) { return write_be<1>(b, v); }
int sbuff_write_u32(sbuff_t* b, uint32_t v) { return write_be<4>(b, v); }
int sbuff_write_s32(sbuff_t* b, int32_t v) { return write_be<4>(b, static_cast<uint32_t>(v)); }
int sbuff_write_u64(sbuff_t* b, uint64_t v) { return write_be<8>(b, v); }
int sbuff_write_s64(sbuff_t* b, int64_t v) { return write_be<8>(b, static_cast<uint64_t>(v)); }

int sbuff_read_u8(sbuff_t* b, uint8_t* v) { return read_u8(b, v); }
int sbuff_read_u32(sbuff_t* b, uint32_t* v) { return read_u32(b, v); }
int sbuff_read_s32(sbuff_t* b, int32_t* v) { return read_s32(b, v); }
int sbuff_read_u64(sbuff_t* b, uint64_t* v) { return read_be<8>(b, v); }
int sbuff_read_s64(sbuff_t* b, int64_t* v) { return read_s64(b, v); }

// Sixteen fraction bits, the rest cut off towards zero: 1.5 becomes 98304. Values from -32768 up
// to but not including 32768 fit.
int32_t ktp_fixed16x16_from_float(float value) {
    // The bounds are powers of two because float holds those exactly, which it cannot do for
    // 2147483647. Casting a value outside them to int32_t would be undefined.
    const float product = value * 65536.0f;
    // NaN fails both comparisons and lands on the overflow word as well.
    if (!(product >= -2147483648.0f && product < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(product);
}

// 98304 gives 1.5 again. The overflow word reads as plain -32768, so a reader cannot tell it from
// that value.
float ktp_float_from_fixed16x16(int32_t word) { return ktp_bytes::float_from_fixed16x16(word); }

// The same with 42 fraction bits: 1.0 becomes 4398046511104, and the range runs from -2097152 up
// to but not including 2097152. NaN and values outside it become INT64_MIN.
int64_t ktp_fixed22x42_from_double(double value) {
    const double product = value * 4398046511104.0;
    if (!(product >= -9223372036854775808.0 && product < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(product);
}

double ktp_double_from_fixed22x42(int64_t word) { return ktp_bytes::double_from_fixed22x42(word); }

// A value out of range is no failure here; the result only says whether the word fitted.
int sbuff_write_fixed16x16(sbuff_t* b, float v) { return sbuff_write_s32(b, ktp_fixed16x16_from_float(v)); }
int sbuff_write_fixed22x42(sbuff_t* b, double v) { return sbuff_write_s64(b, ktp_fixed22x42_from_double(v)); }

namespace {

inline int read_fixed16x16(sbuff_t* b, float* v) {
    int32_t w;
    if (read_s32(b, &w)) return -1;
    *v = ktp_bytes::float_from_fixed16x16(w);
    return 0;
}

inline int read_fixed22x42(sbuff_t* b, double* v) {
    int64_t w;
    if (read_s64(b, &w)) return -1;
    *v = ktp_bytes::double_from_fixed22x42(w);
    return 0;
}

}  // namespace

int sbuff_read_fixed16x16(sbuff_t* b, float* v) { return read_fixed16x16(b, v); }
int sbuff_read_fixed22x42(sbuff_t* b, double* v) { return read_fixed22x42(b, v); }

// --------------------------------------------------------------------- fields

namespace {

// Only the last write decides, as callers throw a failed packet away whole.
int encode_head(sbuff_t* b, uint8_t tag, uint32_t length) {
    // The length counts the content alone, not the five bytes of this head.
    sbuff_write_u8(b, tag);
    return sbuff_write_u32(b, length);
}

// The tag is consumed even when it is the wrong one, so a caller cannot try another type
// afterwards; field_peek_next looks without consuming.
int expect_tag(sbuff_t* b, uint8_t tag) {
    uint8_t got;
    if (read_u8(b, &got)) return -1;
    if (got != tag) {
        log_line(b, "E: Expected field type %d, but got %d", tag, got);
        return -1;
    }
    return 0;
}

int expect_head(sbuff_t* b, uint8_t tag, uint32_t length) {
    uint32_t got;
    if (expect_tag(b, tag) || read_u32(b, &got)) return -1;
    // A wrong length fails without a log line, unlike a wrong tag.
    return got == length ? 0 : -1;
}

// Tag and length of a variable field; the length word is not examined.
int open_variable(sbuff_t* b, uint8_t tag, uint32_t* n) {
    // The content of a variable field opens with a count of its bytes or elements. It is returned
    // unchecked: callers hold it against the bytes left or their own maximum.
    uint32_t length;
    if (expect_tag(b, tag) || read_u32(b, &length)) return -1;
    return read_u32(b, n);
}

// Shifts the next n bytes one byte back, over the last byte of their count word,
// and terminates them there.
int take_text(sbuff_t* b, uint32_t n, const char** text) {
    // At position 0 there would be no byte in front of the text to move into.
    if (n > b->readable || b->read_pos == 0) return -1;
    uint8_t* start = b->data + b->read_pos - 1;
    // For a count of 00 00 00 03 and the text abc, the a replaces the 03 and the terminator lands
    // where c was. The next field's tag is thus never overwritten. The ranges overlap, hence
    // memmove. As the count word is changed, the same text cannot be decoded twice from one
    // buffer.
    std::memmove(start, start + 1, n);
    start[n] = 0;
    *text = reinterpret_cast<const char*>(start);
    return skip_bytes(b, n);
}

}  // namespace

// A head that does not fit leaves fewer than four bytes, so the value after it fails too and its
// result can stand for the whole field.
int field_encode_s32(sbuff_t* b, int32_t v) { encode_head(b, FIELD_TYPE_S32, 4); return sbuff_write_s32(b, v); }
int field_encode_u32(sbuff_t* b, uint32_t v) { encode_head(b, FIELD_TYPE_U32, 4); return sbuff_write_u32(b, v); }
int field_encode_s64(sbuff_t* b, int64_t v) { encode_head(b, FIELD_TYPE_S64, 8); return sbuff_write_s64(b, v); }
int field_encode_u64(sbuff_t* b, uint64_t v) { encode_head(b, FIELD_TYPE_U64, 8); return sbuff_write_u64(b, v); }
int field_encode_fixed16x16(sbuff_t* b, float v) {
    encode_head(b, FIELD_TYPE_FIXED16X16, 4);
    return sbuff_write_fixed16x16(b, v);
}
int field_encode_fixed22x42(sbuff_t* b, double v) {
    encode_head(b, FIELD_TYPE_FIXED22X42, 8);
    return sbuff_write_fixed22x42(b, v);
}
int field_encode_prolog(sbuff_t* b, uint32_t v) { encode_head(b, FIELD_TYPE_PROLOG, 4); return sbuff_write_u32(b, v); }

// The text abc is written as the tag, a length of 7, a count of 3 and three bytes with no
// terminator, 12 bytes in all.
int field_encode_string(sbuff_t* b, const char* text) {
    if (text == nullptr) return -1;
    const size_t n = std::strlen(text);
    // Keeps 4 + n within the 32-bit length word.
    if (n > UINT32_MAX - 4) return -1;
    encode_head(b, FIELD_TYPE_STRING, static_cast<uint32_t>(4 + n));
    sbuff_write_u32(b, static_cast<uint32_t>(n));
    return sbuff_write_data(b, text, static_cast<uint32_t>(n));
}

int field_encode_blob(sbuff_t* b, const void* data, uint32_t n) {
    if (n > UINT32_MAX - 4) return -1;
    encode_head(b, FIELD_TYPE_BLOB, 4 + n);
    int r = sbuff_write_u32(b, n);
    // With null data only head and count are written. The length still covers n bytes, so the
    // caller has to append them next, or a reader takes whatever follows as the blob.
    if (data != nullptr) r = sbuff_write_data(b, data, n);
    return r;
}

namespace {

// size is the width of one element on the wire and must match what write puts out, because the
// length is computed from it in advance.
template <typename T, typename Write>
int encode_vector(sbuff_t* b, uint8_t tag, uint32_t size, const T* items, uint32_t n, Write write) {
    // Dividing instead of multiplying keeps the test itself from overflowing. Three elements of 8
    // bytes give a length of 28.
    if (n > (UINT32_MAX - 4) / size) return -1;
    encode_head(b, tag, 4 + size * n);
    // Stands for the head as well: if that did not fit, fewer than four bytes are left.
    if (sbuff_write_u32(b, n)) return -1;
    for (uint32_t i = 0; i < n; ++i)
        if (write(b, items[i])) return -1;
    return 0;
}

// Reads up to max elements and passes over the rest, so the position ends behind the field either
// way. count is set only on success.
template <typename T, typename Read>
int decode_vector(sbuff_t* b, uint8_t tag, uint32_t size, T* items, uint32_t* count, uint32_t max,
                  Read read) {
    uint32_t n;
    if (open_variable(b, tag, &n)) return -1;
    if (n > b->readable / size) return -1;  // the elements cannot all be there
    // For 10 elements of 8 bytes and a max of 4, four are stored, 48 bytes are skipped and count
    // is 4. The caller is not told that some were dropped.
    const uint32_t kept = n < max ? n : max;
    for (uint32_t i = 0; i < kept; ++i)
        if (read(b, &items[i])) return -1;
    if (skip_bytes(b, (n - kept) * size)) return -1;
    *count = kept;
    return 0;
}

}  // namespace

int field_encode_s32_vector(sbuff_t* b, const int32_t* items, uint32_t n) {
    return encode_vector(b, FIELD_TYPE_S32_VECTOR, 4, items, n, sbuff_write_s32);
}
int field_encode_u32_vector(sbuff_t* b, const uint32_t* items, uint32_t n) {
    return encode_vector(b, FIELD_TYPE_U32_VECTOR, 4, items, n, sbuff_write_u32);
}
int field_encode_fixed16x16_vector(sbuff_t* b, const float* items, uint32_t n) {
    return encode_vector(b, FIELD_TYPE_FIXED16X16_VECTOR, 4, items, n, sbuff_write_fixed16x16);
}
int field_encode_fixed22x42_vector(sbuff_t* b, const double* items, uint32_t n) {
    return encode_vector(b, FIELD_TYPE_FIXED22X42_VECTOR, 8, items, n, sbuff_write_fixed22x42);
}

// The length precedes the texts, so one pass adds it up and a second writes. The texts ab and an
// empty one give 4 + 6 + 4 = 14. A null text is refused before anything is written.
int field_encode_string_vector(sbuff_t* b, const char* const* items, uint32_t n) {
    // 64 bits wide, so that the sum cannot wrap before it is compared with the 32-bit limit.
    uint64_t length = 4;
    for (uint32_t i = 0; i < n; ++i) {
        if (items[i] == nullptr) return -1;
        length += 4 + std::strlen(items[i]);
    }
    if (length > UINT32_MAX) return -1;
    // Every result is gathered, because a short write can still fit after a longer one failed.
    int failed = encode_head(b, FIELD_TYPE_STRING_VECTOR, static_cast<uint32_t>(length));
    failed |= sbuff_write_u32(b, n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t len = static_cast<uint32_t>(std::strlen(items[i]));
        failed |= sbuff_write_u32(b, len);
        failed |= sbuff_write_data(b, items[i], len);
    }
    return failed ? -1 : 0;
}

// *v is written only when tag, length and value were all in order.
int field_decode_s32(sbuff_t* b, int32_t* v) {
    return expect_head(b, FIELD_TYPE_S32, 4) ? -1 : read_s32(b, v);
}
int field_decode_u32(sbuff_t* b, uint32_t* v) {
    return expect_head(b, FIELD_TYPE_U32, 4) ? -1 : read_u32(b, v);
}
int field_decode_s64(sbuff_t* b, int64_t* v) {
    return expect_head(b, FIELD_TYPE_S64, 8) ? -1 : read_s64(b, v);
}
int field_decode_u64(sbuff_t* b, uint64_t* v) {
    return expect_head(b, FIELD_TYPE_U64, 8) ? -1 : sbuff_read_u64(b, v);
}
int field_decode_fixed16x16(sbuff_t* b, float* v) {
    return expect_head(b, FIELD_TYPE_FIXED16X16, 4) ? -1 : read_fixed16x16(b, v);
}
int field_decode_fixed22x42(sbuff_t* b, double* v) {
    return expect_head(b, FIELD_TYPE_FIXED22X42, 8) ? -1 : read_fixed22x42(b, v);
}
int field_decode_prolog(sbuff_t* b, uint32_t* v) {
    return expect_head(b, FIELD_TYPE_PROLOG, 4) ? -1 : read_u32(b, v);
}

// The text stays in the buffer and is terminated there, so the buffer must be writable and must
// outlive the pointer.
int field_decode_string(sbuff_t* b, const char** text) {
    uint32_t n;
    if (open_variable(b, FIELD_TYPE_STRING, &n)) return -1;
    return take_text(b, n, text);
}

// Hands out a pointer into the buffer instead of a copy; the bytes are not changed and last as
// long as the buffer.
int field_decode_blob(sbuff_t* b, const void** data, uint32_t* n) {
    uint32_t size;
    if (open_variable(b, FIELD_TYPE_BLOB, &size) || size > b->readable) return -1;
    *data = b->data + b->read_pos;
    *n = size;
    return skip_bytes(b, size);
}

int field_decode_s32_vector(sbuff_t* b, int32_t* items, uint32_t* count, uint32_t max) {
    return decode_vector(b, FIELD_TYPE_S32_VECTOR, 4, items, count, max, read_s32);
}
int field_decode_u32_vector(sbuff_t* b, uint32_t* items, uint32_t* count, uint32_t max) {
    return decode_vector(b, FIELD_TYPE_U32_VECTOR, 4, items, count, max, read_u32);
}
int field_decode_fixed16x16_vector(sbuff_t* b, float* items, uint32_t* count, uint32_t max) {
    return decode_vector(b, FIELD_TYPE_FIXED16X16_VECTOR, 4, items, count, max, read_fixed16x16);
}
int field_decode_fixed22x42_vector(sbuff_t* b, double* items, uint32_t* count, uint32_t max) {
    return decode_vector(b, FIELD_TYPE_FIXED22X42_VECTOR, 8, items, count, max, read_fixed22x42);
}

int field_decode_string_vector(sbuff_t* b, const char** items, uint32_t* count, uint32_t max) {
    uint32_t n;
    // count gets the announced number before the test against max, so after that failure a caller
    // can see how much room was needed.
    if (open_variable(b, FIELD_TYPE_STRING_VECTOR, &n)) return -1;
    *count = n;
    if (n > max) return -1;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t len;
        // Each text is moved over the end of its own length word, so its neighbours stay intact.
        if (read_u32(b, &len) || take_text(b, len, &items[i])) return -1;
    }
    return 0;
}

int field_peek_next(const sbuff_t* buffer, field_peek_t* out) {
    // The smallest field with a value is a tag, a length and four bytes of content, 9 in all.
    if (buffer->readable < 9) return -1;
    // Only positions are copied, not the data, so the peek costs little and the caller's buffer
    // does not move.
    sbuff_t copy = *buffer;
    uint8_t tag;
    uint32_t length, word = 0;
    if (read_u8(&copy, &tag) || read_u32(&copy, &length)) return -1;
    // Other fields leave word at 0, so their node type and child count come out as 0.
    if (tag == FIELD_TYPE_PROLOG && read_u32(&copy, &word)) return -1;
    out->tag = tag;
    out->node_type = static_cast<uint16_t>(word & 0xffff);
    out->child_count = static_cast<uint16_t>((word >> 16) & 0xfff);
    return 0;
}

// ---------------------------------------------------------------------- nodes

namespace {

// A prolog word holds the type in its low 16 bits and the child count in the next 12: 0x51388 is
// type 0x1388 with 5 children.
constexpr uint32_t prolog_type(uint32_t word) { return word & 0xffff; }
constexpr uint32_t prolog_children(uint32_t word) { return (word >> 16) & 0xfff; }

// A fixed node is its prolog word and a list of children, each read from or
// written to an offset of the node's record.
enum ChildKind : uint8_t { U32, S32, S64, F16, F22, STRING, POINT3D, POINT3D_F, F22_VECTOR64 };

// Repeated children must lie next to each other in the record, stride(kind) bytes apart.
// Reordering the members of such a record breaks the tables below.
struct Child {
    ChildKind kind;
    uint8_t repeat;    // consecutive children of this kind (an array in the record)
    uint16_t offset;
    uint16_t offset2;  // F22_VECTOR64: where the elements go; offset holds the count
};

// count is the number of entries to walk, not the number of children on the wire, which is the sum
// of the repeats. An entry without an initialiser is zero, and its repeat of 0 adds nothing.
struct NodeDesc {
    uint32_t prolog;
    uint8_t count;
    Child children[12];
};

#define AT(record, member) static_cast<uint16_t>(offsetof(record, member))

// The 2 in 0x21F40 is the child count, met here by one entry that is repeated for two adjacent
// doubles.
constexpr NodeDesc kPoint2d = {0x21F40, 1, {{F22, 2, AT(tree_point2d_t, x), 0}}};
constexpr NodeDesc kPoint3d = {0x31F41, 1, {{F22, 3, AT(tree_point3d_t, x), 0}}};
constexpr NodeDesc kPoint3dF = {0x31F42, 1, {{F16, 3, AT(tree_point3d_f_t, x), 0}}};
constexpr NodeDesc kPoint2dF = {0x21F43, 1, {{F16, 2, AT(tree_point2d_f_t, x), 0}}};
constexpr NodeDesc kSttype = {0x41389, 4,
                              {{U32, 1, AT(tree_xds_sttype_t, stream_id), 0},
                               {STRING, 1, AT(tree_xds_sttype_t, name), 0},
                               {STRING, 1, AT(tree_xds_sttype_t, description), 0},
                               {U32, 1, AT(tree_xds_sttype_t, fourth), 0}}};
constexpr NodeDesc kStcol = {0x51388, 5,
                             {{U32, 1, AT(tree_xds_stcol_t, column_id), 0},
                              {STRING, 1, AT(tree_xds_stcol_t, name), 0},
                              {STRING, 1, AT(tree_xds_stcol_t, description), 0},
                              {U32, 1, AT(tree_xds_stcol_t, fourth), 0},
                              {U32, 1, AT(tree_xds_stcol_t, fifth), 0}}};
constexpr NodeDesc kExtension = {0x42328, 4,
                                 {{U32, 1, AT(tree_extension_t, first), 0},
                                  {U32, 1, AT(tree_extension_t, second), 0},
                                  {STRING, 1, AT(tree_extension_t, name), 0},
                                  {U32, 1, AT(tree_extension_t, fourth), 0}}};
constexpr NodeDesc kKeyValue = {0x22710, 2,
                                {{U32, 1, AT(tree_keyvaluepair_t, key), 0},
                                 {STRING, 1, AT(tree_keyvaluepair_t, value), 0}}};
constexpr NodeDesc kU32Pair = {0x22AF8, 1, {{U32, 2, AT(tree_u32_pair_t, first), 0}}};
constexpr NodeDesc kLedConf = {0x42EE0, 2,
                               {{U32, 3, AT(tree_led_conf_t, value1), 0},
                                {F16, 1, AT(tree_led_conf_t, value4), 0}}};
constexpr NodeDesc kRegionGroup = {0x932C8, 3,
                                   {{U32, 1, AT(tree_region_group_conf_t, value1), 0},
                                    {F16, 2, AT(tree_region_group_conf_t, value2), 0},
                                    {U32, 6, AT(tree_region_group_conf_t, value4), 0}}};
// 0x1A is 26 children: 1 + 2 + 1 + 15 + 3 + 1 + 2 + 1. A nested point counts as one child although
// it brings children of its own, and so does the vector, however long it is.
constexpr NodeDesc kCameraMapping = {
    0x1A332C, 9,
    {{S32, 1, AT(tree_camera_mapping_t, value1), 0},
     {F16, 2, AT(tree_camera_mapping_t, value2), 0},
     {POINT3D, 1, AT(tree_camera_mapping_t, point1), 0},
     {F22, 15, AT(tree_camera_mapping_t, values), 0},
     {S32, 3, AT(tree_camera_mapping_t, value4), 0},
     {F22_VECTOR64, 1, AT(tree_camera_mapping_t, vector_count), AT(tree_camera_mapping_t, vector)},
     {POINT3D, 2, AT(tree_camera_mapping_t, point2), 0},
     {F22, 1, AT(tree_camera_mapping_t, last), 0}}};
constexpr NodeDesc kCalibStim = {0x73390, 6,
                                 {{POINT3D_F, 1, AT(tree_calib_stim_point_t, x), 0},
                                  {S32, 1, AT(tree_calib_stim_point_t, value1), 0},
                                  {F16, 2, AT(tree_calib_stim_point_t, value2), 0},
                                  {S32, 1, AT(tree_calib_stim_point_t, value4), 0},
                                  {F16, 2, AT(tree_calib_stim_point_t, value5), 0}}};
constexpr NodeDesc kLogEntry = {0x233F4, 2,
                                {{S64, 1, AT(tree_log_entry_t, time), 0},
                                 {STRING, 1, AT(tree_log_entry_t, text), 0}}};
#undef AT

// Evaluated by the compiler, so a checked table that no longer agrees with the count in its prolog
// stops the build. Without that, encode_node would announce one number of children and write
// another.
constexpr uint32_t child_total(const NodeDesc& d) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < d.count; ++i) n += d.children[i].repeat;
    return n;
}
static_assert(child_total(kCameraMapping) == prolog_children(kCameraMapping.prolog));
static_assert(child_total(kCalibStim) == prolog_children(kCalibStim.prolog));
static_assert(child_total(kRegionGroup) == prolog_children(kRegionGroup.prolog));
static_assert(child_total(kStcol) == prolog_children(kStcol.prolog));
static_assert(child_total(kSttype) == prolog_children(kSttype.prolog));
static_assert(child_total(kExtension) == prolog_children(kExtension.prolog));
static_assert(child_total(kLedConf) == prolog_children(kLedConf.prolog));

// Bytes between repeated children in the record. The 8 for STRING is a pointer on a 64-bit host;
// all text entries have a repeat of 1, so it is never applied. F22_VECTOR64 takes the default, as
// its entry points at the count.
uint32_t stride(ChildKind kind) {
    switch (kind) {
        case S64: case F22: case STRING: return 8;
        case POINT3D: return sizeof(tree_point3d_t);
        case POINT3D_F: return sizeof(tree_point3d_f_t);
        default: return 4;
    }
}

// field is the child's own place. record is needed besides, because a vector keeps its elements at
// a second offset. Values go through memcpy, so the byte pointer is never read as another type.
int encode_child(sbuff_t* b, const Child& c, const uint8_t* field, const uint8_t* record) {
    switch (c.kind) {
        case U32: { uint32_t v; std::memcpy(&v, field, 4); return field_encode_u32(b, v); }
        case S32: { int32_t v; std::memcpy(&v, field, 4); return field_encode_s32(b, v); }
        case S64: { int64_t v; std::memcpy(&v, field, 8); return field_encode_s64(b, v); }
        case F16: { float v; std::memcpy(&v, field, 4); return field_encode_fixed16x16(b, v); }
        case F22: { double v; std::memcpy(&v, field, 8); return field_encode_fixed22x42(b, v); }
        case STRING: { const char* v; std::memcpy(&v, field, sizeof v); return field_encode_string(b, v); }
        // A nested point writes its own prolog and three fields.
        case POINT3D: { tree_point3d_t v; std::memcpy(&v, field, sizeof v); return tree_encode_point3d(b, &v); }
        case POINT3D_F: { tree_point3d_f_t v; std::memcpy(&v, field, sizeof v); return tree_encode_point3d_f(b, &v); }
        case F22_VECTOR64: {
            uint32_t n;
            std::memcpy(&n, field, 4);
            // The limit that decode_child applies too, tested before any element is read from the
            // record.
            if (n > 64) return -1;
            return field_encode_fixed22x42_vector(b, reinterpret_cast<const double*>(record + c.offset2), n);
        }
    }
    return -1;
}

// The locals start at zero, so a number whose decoding failed is stored as 0 and a text as null,
// not as leftover bytes.
int decode_child(sbuff_t* b, const Child& c, uint8_t* field, uint8_t* record) {
    switch (c.kind) {
        case U32: { uint32_t v = 0; int r = field_decode_u32(b, &v); std::memcpy(field, &v, 4); return r; }
        case S32: { int32_t v = 0; int r = field_decode_s32(b, &v); std::memcpy(field, &v, 4); return r; }
        case S64: { int64_t v = 0; int r = field_decode_s64(b, &v); std::memcpy(field, &v, 8); return r; }
        case F16: { float v = 0; int r = field_decode_fixed16x16(b, &v); std::memcpy(field, &v, 4); return r; }
        case F22: { double v = 0; int r = field_decode_fixed22x42(b, &v); std::memcpy(field, &v, 8); return r; }
        case STRING: {
            const char* v = nullptr;
            int r = field_decode_string(b, &v);
            std::memcpy(field, &v, sizeof v);
            return r;
        }
        case POINT3D: {
            tree_point3d_t v = {};
            int r = tree_decode_point3d(b, &v);
            std::memcpy(field, &v, sizeof v);
            return r;
        }
        case POINT3D_F: {
            tree_point3d_f_t v = {};
            int r = tree_decode_point3d_f(b, &v);
            std::memcpy(field, &v, sizeof v);
            return r;
        }
        case F22_VECTOR64: {
            uint32_t n = 0;
            // More than 64 elements are not refused: the first 64 are stored, the rest skipped,
            // and the count written to the record is the number kept.
            int r = field_decode_fixed22x42_vector(b, reinterpret_cast<double*>(record + c.offset2), &n, 64);
            std::memcpy(field, &n, 4);
            return r;
        }
    }
    return -1;
}

// Every child is attempted even after one failed; any failure fails the node.
int encode_node(sbuff_t* b, const NodeDesc& d, const void* record) {
    const uint8_t* base = static_cast<const uint8_t*>(record);
    // Results are 0 or -1, so or-ing them keeps any failure until the end.
    int failed = field_encode_prolog(b, d.prolog);
    for (uint32_t i = 0; i < d.count; ++i) {
        const Child& c = d.children[i];
        // The three U32 of kLedConf are taken from offsets value1, value1 + 4 and value1 + 8.
        for (uint32_t k = 0; k < c.repeat; ++k)
            failed |= encode_child(b, c, base + c.offset + k * stride(c.kind), base);
    }
    return failed ? -1 : 0;
}

int decode_node(sbuff_t* b, const NodeDesc& d, void* record) {
    uint32_t prolog;
    // The whole word is compared, so a known type with a different child count is refused as well.
    // The record is then untouched, but the prolog is consumed.
    if (field_decode_prolog(b, &prolog) || prolog != d.prolog) return -1;
    uint8_t* base = static_cast<uint8_t*>(record);
    // After a failed child decoding goes on from wherever that one stopped, so on -1 the record
    // can mix good, zero and misread values and should be dropped.
    int failed = 0;
    for (uint32_t i = 0; i < d.count; ++i) {
        const Child& c = d.children[i];
        for (uint32_t k = 0; k < c.repeat; ++k)
            failed |= decode_child(b, c, base + c.offset + k * stride(c.kind), base);
    }
    return failed ? -1 : 0;
}

}  // namespace

// Generates both directions from one table, so encoder and decoder cannot drift apart. Confkeys
// are left out, because their child count varies.
#define KTP_FIXED_NODE(name, record, desc)                                                      \
    int tree_encode_##name(sbuff_t* b, const record* v) { return encode_node(b, desc, v); }     \
    int tree_decode_##name(sbuff_t* b, record* v) { return decode_node(b, desc, v); }
KTP_FIXED_NODE(u32_pair, tree_u32_pair_t, kU32Pair)
KTP_FIXED_NODE(point2d, tree_point2d_t, kPoint2d)
KTP_FIXED_NODE(point2d_f, tree_point2d_f_t, kPoint2dF)
KTP_FIXED_NODE(point3d, tree_point3d_t, kPoint3d)
KTP_FIXED_NODE(point3d_f, tree_point3d_f_t, kPoint3dF)
KTP_FIXED_NODE(xds_sttype, tree_xds_sttype_t, kSttype)
KTP_FIXED_NODE(xds_stcol, tree_xds_stcol_t, kStcol)
KTP_FIXED_NODE(extension, tree_extension_t, kExtension)
KTP_FIXED_NODE(keyvaluepair, tree_keyvaluepair_t, kKeyValue)
KTP_FIXED_NODE(led_conf, tree_led_conf_t, kLedConf)
KTP_FIXED_NODE(region_group_conf, tree_region_group_conf_t, kRegionGroup)
KTP_FIXED_NODE(camera_mapping, tree_camera_mapping_t, kCameraMapping)
KTP_FIXED_NODE(calib_stim_point, tree_calib_stim_point_t, kCalibStim)
KTP_FIXED_NODE(log_entry, tree_log_entry_t, kLogEntry)
#undef KTP_FIXED_NODE

int tree_encode_list(sbuff_t* b, uint32_t items, uint32_t list_word) {
    if (items >= KTP_NODE_MAX_CHILDREN) return -1;  // the count would spill out of its bits
    // The list word travels as the first child, so a list of 5 items announces 6 children. The
    // caller writes the items right after this.
    int failed = field_encode_prolog(b, KTP_PROLOG(TREE_NODE_LIST, items + 1));
    failed |= field_encode_u32(b, list_word);
    return failed ? -1 : 0;
}

int tree_decode_list(sbuff_t* b, uint32_t* items, uint32_t* list_word) {
    uint32_t prolog;
    if (field_decode_prolog(b, &prolog) || prolog_type(prolog) != TREE_NODE_LIST) return -1;
    // Without this test the subtraction below would wrap 0 children to 4294967295 items.
    if (prolog_children(prolog) == 0) return -1;
    *items = prolog_children(prolog) - 1;
    // The position is now at the first item, and the caller reads all of them.
    return field_decode_u32(b, list_word);
}

int tree_encode_xds_row(sbuff_t* b, uint32_t columns) {
    // Columns are the only children, so their number may equal the maximum, whereas a list gives
    // up one place to its word.
    if (columns > KTP_NODE_MAX_CHILDREN) return -1;
    return field_encode_prolog(b, KTP_PROLOG(TREE_NODE_XDS_ROW, columns));
}

// Only the prolog is read; the announced columns follow as the next things in the buffer.
int tree_decode_xds_row(sbuff_t* b, uint32_t* columns) {
    uint32_t prolog;
    if (field_decode_prolog(b, &prolog) || prolog_type(prolog) != TREE_NODE_XDS_ROW) return -1;
    *columns = prolog_children(prolog);
    return 0;
}

// Announces two children but writes only the id. The caller must add exactly one more child, or a
// reader will count the node that follows as part of this one.
int tree_encode_xds_column(sbuff_t* b, uint32_t column_id) {
    int failed = field_encode_prolog(b, KTP_PROLOG(TREE_NODE_XDS_COLUMN, 2));
    failed |= field_encode_u32(b, column_id);
    return failed ? -1 : 0;
}

int tree_decode_xds_column(sbuff_t* b, uint32_t* column_id) {
    uint32_t prolog;
    if (field_decode_prolog(b, &prolog) || prolog != KTP_PROLOG(TREE_NODE_XDS_COLUMN, 2)) return -1;
    // The second child is left in the buffer as the next thing to read or skip.
    return field_decode_u32(b, column_id);
}

// ------------------------------------------------------- skipping and confkeys

namespace {

// The incoming data decides how deep nodes nest, so this limit is what bounds the recursion of the
// functions below.
bool too_deep(const sbuff_t* b, uint32_t depth) {
    if (depth <= KTP_NODE_MAX_DEPTH) return false;
    log_line(b, "E: Nodes nested deeper than %d levels", KTP_NODE_MAX_DEPTH);
    return true;
}

// Declared ahead because skip_next and skip_children call each other.
int skip_children(sbuff_t* b, uint32_t prolog, uint32_t depth);

int skip_next(sbuff_t* b, uint32_t depth) {
    uint8_t tag;
    uint32_t length;
    if (read_u8(b, &tag) || read_u32(b, &length)) return -1;
    // For a plain field the length is enough, so tags unknown to this code can be skipped too.
    // skip_bytes fails if the length runs past the data.
    if (tag != FIELD_TYPE_PROLOG) return skip_bytes(b, length);
    uint32_t prolog;
    // The length of a prolog covers its own word only. The children lie behind it and have to be
    // walked.
    if (length != 4 || read_u32(b, &prolog)) return -1;
    return skip_children(b, prolog, depth + 1);
}

int skip_children(sbuff_t* b, uint32_t prolog, uint32_t depth) {
    if (too_deep(b, depth)) return -1;
    // A list of three numbers takes four rounds, one for the list word and one for each item.
    // Running out of data ends the loop early with -1, whatever count was announced.
    for (uint32_t i = prolog_children(prolog); i > 0; --i)
        if (skip_next(b, depth)) return -1;
    return 0;
}

// Reads the four children that open every confkey and reports the announced total, so that callers
// know how many remain.
int confkey_head(sbuff_t* b, tree_confkey_t* key, uint32_t* children) {
    uint32_t prolog;
    if (field_decode_prolog(b, &prolog) || prolog_type(prolog) != TREE_NODE_CONFKEY) return -1;
    *children = prolog_children(prolog);
    if (field_decode_string(b, &key->name) || field_decode_u32(b, &key->first) ||
        field_decode_u32(b, &key->second) || field_decode_u32(b, &key->third))
        return -1;
    return 0;
}

// With fewer than 9 bytes left the peek fails and this is false; the skip that follows then meets
// the short data itself.
bool next_is_confkey(const sbuff_t* b) {
    field_peek_t peek;
    return field_peek_next(b, &peek) == 0 && peek.tag == FIELD_TYPE_PROLOG &&
           peek.node_type == TREE_NODE_CONFKEY;
}

// A nested key: its head, then its children, nested keys consumed the same way.
int consume_confkey(sbuff_t* b, uint32_t depth) {
    if (too_deep(b, depth)) return -1;
    // The decoded head is thrown away. Reading it makes a nested key without its name and three
    // numbers fail, which a plain skip would let pass.
    tree_confkey_t key;
    uint32_t children;
    if (confkey_head(b, &key, &children)) return -1;
    // Starts at 4 because the head has taken the first four children.
    for (uint32_t i = 4; i < children; ++i) {
        const int r = next_is_confkey(b) ? consume_confkey(b, depth + 1) : skip_next(b, depth + 1);
        if (r) return -1;
    }
    return 0;
}

}  // namespace

int tree_skip_next(sbuff_t* b) { return skip_next(b, 0); }
// For a caller that has read the prolog itself. Starting at depth 1 counts that node, just as
// skip_next does when it meets a prolog at depth 0.
int tree_node_skip_next(sbuff_t* b, uint32_t prolog) { return skip_children(b, prolog, 1); }

// Writes a key with at most one plain value. Nested keys can be read but are not produced here.
int tree_encode_confkey(sbuff_t* b, const tree_confkey_t* key) {
    const uint32_t children = key->value_kind == TREE_CONFKEY_NONE ? 4 : 5;
    int failed = field_encode_prolog(b, KTP_PROLOG(TREE_NODE_CONFKEY, children));
    failed |= field_encode_string(b, key->name);
    failed |= field_encode_u32(b, key->first);
    failed |= field_encode_u32(b, key->second);
    failed |= field_encode_u32(b, key->third);
    switch (key->value_kind) {
        case TREE_CONFKEY_NONE: break;
        case TREE_CONFKEY_U32: failed |= field_encode_u32(b, key->value.u32); break;
        case TREE_CONFKEY_S32: failed |= field_encode_s32(b, key->value.s32); break;
        case TREE_CONFKEY_FIXED22X42: failed |= field_encode_fixed22x42(b, key->value.f64); break;
        case TREE_CONFKEY_TEXT: failed |= field_encode_string(b, key->value.text); break;
        // An unknown kind fails only after the prolog has promised a fifth child, so what was
        // written must be discarded.
        default: failed = 1;
    }
    return failed ? -1 : 0;
}

int tree_decode_confkey(sbuff_t* b, tree_confkey_t* key) {
    // Set first, so a key without a value, a failed head and a key holding nested keys all report
    // no value.
    key->value_kind = TREE_CONFKEY_NONE;
    uint32_t children;
    if (confkey_head(b, key, &children)) return -1;
    if (children <= 4) return 0;
    field_peek_t peek;
    // The type of the value is not known beforehand, and trying a decoder would consume the tag.
    if (field_peek_next(b, &peek)) return -1;
    switch (peek.tag) {
        case FIELD_TYPE_S32:
            // The kind is set before the value is decoded, so it means something only when the
            // result is 0.
            key->value_kind = TREE_CONFKEY_S32;
            return field_decode_s32(b, &key->value.s32);
        case FIELD_TYPE_U32:
            key->value_kind = TREE_CONFKEY_U32;
            return field_decode_u32(b, &key->value.u32);
        case FIELD_TYPE_FIXED22X42:
            key->value_kind = TREE_CONFKEY_FIXED22X42;
            return field_decode_fixed22x42(b, &key->value.f64);
        case FIELD_TYPE_STRING:
            key->value_kind = TREE_CONFKEY_TEXT;
            return field_decode_string(b, &key->value.text);
        case FIELD_TYPE_PROLOG:
            if (peek.node_type != TREE_NODE_CONFKEY) return -1;
            // Nested keys are checked and passed over, but not returned. Here every remaining
            // child must be a confkey, while inside a nested key other children are skipped.
            for (uint32_t i = 4; i < children; ++i)
                if (consume_confkey(b, 1)) return -1;
            return 0;
        default:
            return -1;
    }
}
