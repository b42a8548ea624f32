// Runs two ktp parsers side by side on the same bytes, one reading stream rows
// in place and through the fixed layouts, and one copying them out and reading
// them through the general decoder alone, and requires the same result of every
// parse call: result, package, every value and what it points to, where list
// items lie in the value area, and the log lines. The chunks lie in read-only
// memory, so that a parser writing into its owner's chunk crashes.
//
// Input: byte 0 picks the parser memory, byte 1 the chunk size (0: one chunk),
// byte 2 the form of the rest: even, raw bytes; odd, a recipe of stream rows
// (columns in the layouts devices send, in others, and bytes changed after),
// so that most inputs reach the border between the fixed layouts and the rest.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ktp/ktp_parser.h"
#include "ktp/counting_allocator.h"
#include "ktp/ktp_wire.h"

namespace {

using ktp_test::Bytes;
using ktp_test::Wire;

// ------------------------------------------------------------------ recipe

struct Recipe {
    const uint8_t* at;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *at++;
    }
    uint32_t word() { return uint32_t{byte()} << 24 | uint32_t{byte()} << 16 | uint32_t{byte()} << 8 | byte(); }
    uint64_t wide() { return uint64_t{word()} << 32 | word(); }
};

constexpr uint32_t kStreamIds[] = {1280, 1281, 1282, 1284, 1285, 6000, 1286, 1287, 1288, 1283, 4711};

double fixed_value(Recipe& r) { return static_cast<int32_t>(r.word()) / 65536.0; }

// One column value in one of the forms a row may carry.
void column_value(Wire& w, Recipe& r, int depth = 0) {
    switch (r.byte() % 18) {
        case 0: w.u32(r.word()); break;
        case 1: w.s32(static_cast<int32_t>(r.word())); break;
        case 2: w.f16(fixed_value(r)); break;
        case 3: w.s64(static_cast<int64_t>(r.wide())); break;
        case 4: w.u64(r.wide()); break;
        case 5: w.u8(4).be32(8).be64(r.wide()); break;  // 22.42 word of any value
        case 6: w.prolog(8001, 3).u8(4).be32(8).be64(r.wide()).u8(4).be32(8).be64(r.wide()).u8(4).be32(8).be64(r.wide()); break;
        case 7: w.prolog(8000, 2).u8(4).be32(8).be64(r.wide()).u8(4).be32(8).be64(r.wide()); break;
        case 8: w.point3d_f(fixed_value(r), fixed_value(r), fixed_value(r)); break;
        case 9: {
            Bytes data(r.byte() % 24);
            for (uint8_t& b : data) b = r.byte();
            w.blob(data);
            break;
        }
        case 10: w.str(std::string(r.byte() % 12, 'a')); break;
        case 11: {  // a node of any children, nested a little
            const uint32_t children = r.byte() % 4;
            w.prolog(r.byte() % 2 ? 8001 : 9000 + r.byte(), children);
            for (uint32_t i = 0; i < children; ++i) {
                if (depth < 3) column_value(w, r, depth + 1);
                else w.u32(i);
            }
            break;
        }
        case 12: {
            const uint32_t items = r.byte() % 3;
            w.list(items);
            for (uint32_t i = 0; i < items; ++i) {
                w.prolog(13000, 9).u32(i).f16(1.5).f16(-0.5);
                for (uint32_t k = 0; k < 6; ++k) w.u32(k);
            }
            break;
        }
        case 13: {
            const uint32_t items = r.byte() % 3;
            w.list(items);
            for (uint32_t i = 0; i < items; ++i) w.prolog(12000, 4).u32(i).u32(1).u32(2).f16(0.25);
            break;
        }
        case 14: w.u8(r.byte()).be32(r.byte() % 16); break;  // any tag, a short length
        case 15: {  // a blob whose count is a little off
            const uint32_t n = r.byte() % 8;
            w.u8(21).be32(4 + n).be32(n + r.byte() % 5 - 2).raw(Bytes(n, 0x5a));
            break;
        }
        case 16: w.u8(r.byte() % 8).be32(r.byte() % 10).be64(r.wide()); break;  // a number field of any length
        default: break;                                                        // nothing at all
    }
}

Bytes recipe_packets(Recipe& r) {
    Bytes out;
    for (int packets = 1 + r.byte() % 3; packets > 0 && r.left > 0; --packets) {
        const uint32_t stream = kStreamIds[r.byte() % (sizeof kStreamIds / sizeof kStreamIds[0])];
        const uint32_t columns = r.byte() % 48;
        Wire w;
        w.row(columns);
        for (uint32_t i = 0; i < columns; ++i) {
            const uint8_t id = r.byte();
            w.column(id < 200 ? id % 48 : id);
            column_value(w, r);
        }
        Bytes packet = ktp_test::packet('S', r.byte(), stream, w.b);
        // A few bytes changed anywhere, and the packet sometimes cut short.
        for (int changes = r.byte() % 4; changes > 0; --changes) {
            const uint32_t where = r.word() % packet.size();
            packet[where] ^= static_cast<uint8_t>(r.byte() | 1);
        }
        // Cut short: with the header telling the shorter payload, so that it ends
        // inside a field, or without, so that the next packet runs into it.
        switch (r.byte() % 8) {
            case 0: {
                const size_t payload = packet.size() - 24;
                packet.resize(24 + r.word() % (payload + 1));
                const uint32_t length = static_cast<uint32_t>(packet.size() - 24);
                for (int i = 0; i < 4; ++i) packet[20 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
                break;
            }
            case 1: packet.resize(r.word() % packet.size()); break;
            default: break;
        }
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

// ----------------------------------------------------------------- parsers

struct Side {
    std::vector<uint64_t> memory;
    ktp_test::CountingAllocator counter;
    std::vector<std::string> lines;
    ktp_parser_t* parser = nullptr;
    ktp_package_t pkg = {};

    static void log(void* self, int level, const char* text) {
        static_cast<Side*>(self)->lines.push_back(std::to_string(level) + text);
    }
    Side(size_t size, bool general_only) : memory(size / 8 + 1) {
        if (ktp_parser_create(&parser, memory.data(), size, log, this, ktp_test::CountingAllocator::alloc,
                              ktp_test::CountingAllocator::free, &counter) != KTP_PARSER_OK)
            std::abort();
        ktp_parser_set_general_decoding(parser, general_only);
    }
    ~Side() {
        ktp_parser_destroy(parser);
        if (counter.sizes.size() != size_t(counter.frees)) std::abort();  // every payload block went back
    }
    const uint8_t* area() const { return reinterpret_cast<const uint8_t*>(memory.data()) + KTP_PARSER_STATE_SIZE; }
};

void require(bool same) {
    if (!same) std::abort();
}

void same_bytes(const void* a, const void* b, size_t n) { require(n == 0 || std::memcmp(a, b, n) == 0); }
void same_text(const char* a, const char* b) { require(std::strcmp(a, b) == 0); }

void same_item(const ktp_stream_type_item_t& a, const ktp_stream_type_item_t& b) {
    require(a.stream_index == b.stream_index && a.fourth == b.fourth);
    same_text(a.name, b.name);
    same_text(a.description, b.description);
}
void same_item(const ktp_stream_column_item_t& a, const ktp_stream_column_item_t& b) {
    require(a.column_id == b.column_id && a.fourth == b.fourth && a.fifth == b.fifth);
    same_text(a.name, b.name);
    same_text(a.description, b.description);
}
void same_item(const ktp_extension_item_t& a, const ktp_extension_item_t& b) {
    require(a.first == b.first && a.second == b.second && a.fourth == b.fourth);
    same_text(a.name, b.name);
}
void same_item(const ktp_key_text_item_t& a, const ktp_key_text_item_t& b) {
    require(a.key == b.key);
    same_text(a.text, b.text);
}
// Items of numbers only, every byte written.
template <typename Item>
void same_item(const Item& a, const Item& b) {
    same_bytes(&a, &b, sizeof a);
}

// Lists of as many items, which lie at the same offset of the value area on both
// sides and hold the same.
template <typename List>
void same_list(const Side& x, const List& a, const Side& y, const List& b) {
    require(a.count == b.count);
    if (a.count == 0) return;
    require(reinterpret_cast<const uint8_t*>(a.items) - x.area() == reinterpret_cast<const uint8_t*>(b.items) - y.area());
    for (uint32_t i = 0; i < a.count; ++i) same_item(a.items[i], b.items[i]);
}

void same_value(const Side& x, const ktp_value_t& a, const Side& y, const ktp_value_t& b) {
    require(a.type == b.type);
    const auto& u = a.value;
    const auto& v = b.value;
    switch (a.type) {
        case KTP_VALUE_NONE: break;
        case KTP_VALUE_U32: case KTP_VALUE_S32: case KTP_VALUE_FLOAT: same_bytes(&u, &v, 4); break;
        case KTP_VALUE_U64: case KTP_VALUE_S64: same_bytes(&u, &v, 8); break;
        case KTP_VALUE_POINT2D: same_bytes(&u.point2d, &v.point2d, sizeof u.point2d); break;
        case KTP_VALUE_POINT3D: same_bytes(&u.point3d, &v.point3d, sizeof u.point3d); break;
        case KTP_VALUE_U32_PAIR: same_bytes(&u.u32_pair, &v.u32_pair, sizeof u.u32_pair); break;
        case KTP_VALUE_CONFIG_KEY: same_bytes(u.config_key, v.config_key, sizeof u.config_key); break;
        case KTP_VALUE_STRING: same_text(u.string, v.string); break;
        case KTP_VALUE_BLOB:
            require(u.blob.size == v.blob.size);
            same_bytes(u.blob.data, v.blob.data, u.blob.size);
            break;
        case KTP_VALUE_FLOAT_ARRAY: same_list(x, u.float_array, y, v.float_array); break;
        case KTP_VALUE_STRING_ARRAY:
            require(u.string_array.count == v.string_array.count);
            for (uint32_t i = 0; i < u.string_array.count; ++i) same_text(u.string_array.items[i], v.string_array.items[i]);
            break;
        case KTP_VALUE_STREAM_TYPE_LIST: same_list(x, u.stream_types, y, v.stream_types); break;
        case KTP_VALUE_STREAM_COLUMN_LIST: same_list(x, u.stream_columns, y, v.stream_columns); break;
        case KTP_VALUE_EXTENSION_LIST: same_list(x, u.extensions, y, v.extensions); break;
        case KTP_VALUE_PROPERTY_LIST: case KTP_VALUE_KEY_VALUE_LIST: same_list(x, u.key_texts, y, v.key_texts); break;
        case KTP_VALUE_U32_PAIR_LIST: same_list(x, u.u32_pairs, y, v.u32_pairs); break;
        case KTP_VALUE_LED_CONF_LIST: same_list(x, u.led_confs, y, v.led_confs); break;
        case KTP_VALUE_REGION_GROUP_CONF_LIST: same_list(x, u.region_groups, y, v.region_groups); break;
        case KTP_VALUE_ROW:
            require(u.row.column_count == v.row.column_count);
            require(reinterpret_cast<const uint8_t*>(u.row.columns) - x.area() ==
                    reinterpret_cast<const uint8_t*>(v.row.columns) - y.area());
            for (uint32_t i = 0; i < u.row.column_count; ++i) {
                require(u.row.columns[i].column_id == v.row.columns[i].column_id);
                same_value(x, u.row.columns[i].value, y, v.row.columns[i].value);
            }
            break;
        default: std::abort();  // a type the parser never gives
    }
}

void same_package(const Side& x, const Side& y, uint32_t result) {
    const ktp_package_t& a = x.pkg;
    const ktp_package_t& b = y.pkg;
    require(a.transaction_id == b.transaction_id && a.kind == b.kind && a.stream_index == b.stream_index &&
            a.notification_type == b.notification_type && a.value_count == b.value_count);
    require(x.lines == y.lines);
    if (result != KTP_PARSER_OK) return;  // the values of a refused packet are not given out
    for (int32_t i = 0; i < a.value_count; ++i) same_value(x, a.values[i], y, b.values[i]);
}

// The bytes in pages of their own, read-only.
class read_only_bytes {
public:
    explicit read_only_bytes(const Bytes& bytes) : size_(bytes.size() + 1) {
        void* pages = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) std::abort();
        if (!bytes.empty()) std::memcpy(pages, bytes.data(), bytes.size());
        if (mprotect(pages, size_, PROT_READ) != 0) std::abort();
        data_ = static_cast<const uint8_t*>(pages);
    }
    ~read_only_bytes() { munmap(const_cast<uint8_t*>(data_), size_); }
    read_only_bytes(const read_only_bytes&) = delete;
    read_only_bytes& operator=(const read_only_bytes&) = delete;
    const uint8_t* data() const { return data_; }

private:
    size_t size_;
    const uint8_t* data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const size_t kMemory[] = {KTP_PARSER_STATE_SIZE, 12000, KTP_PARSER_MEMORY_SIZE};
    const size_t memory_size = kMemory[data[0] % 3];
    const size_t chunk = data[1] == 0 ? SIZE_MAX : data[1];
    Bytes input;
    if (data[2] % 2 != 0) {
        Recipe r{data + 3, size - 3};
        input = recipe_packets(r);
    } else {
        input.assign(data + 3, data + size);
    }

    const read_only_bytes chunks(input);
    Side fixed(memory_size, false);
    Side general(memory_size, true);
    for (size_t at = 0; at < input.size(); at += chunk) {
        const size_t n = input.size() - at < chunk ? input.size() - at : chunk;
        if (ktp_parser_add_data(fixed.parser, chunks.data() + at, n) != KTP_PARSER_OK) std::abort();
        if (ktp_parser_add_data(general.parser, chunks.data() + at, n) != KTP_PARSER_OK) std::abort();
        for (int guard = 0;; ++guard) {
            const uint32_t r = ktp_parser_parse(fixed.parser, &fixed.pkg);
            require(ktp_parser_parse(general.parser, &general.pkg) == r);
            if (r == KTP_PARSER_NEED_MORE_DATA) break;
            if (guard > 1 << 20) std::abort();  // a chunk cannot yield more packets than bytes
            same_package(fixed, general, r);
        }
    }
    return 0;
}
