// Feeds arbitrary bytes through the ktp input queue and parser, in chunks, and
// reads back everything the packages point to so that overreads show.
// Input: byte 0 picks the parser memory, byte 1 the chunk size (0: one chunk).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ktp/ktp_parser.h"

namespace {

// Each run builds one parser over memory it owns, adds the input slice by slice and drains every
// ready package before the next slice goes in. read_value follows the pointers of each value while
// its package is current, and the touch helpers load the first and last byte of each span into
// sink. Counter is the parser's allocator, and its live count must be back at zero once the parser
// is destroyed.
struct Counter {
    long live = 0;
    static void* alloc(void* self, size_t size) {
        void* p = std::malloc(size);
        if (p != nullptr) ++static_cast<Counter*>(self)->live;
        return p;
    }
    static void free(void* self, void* block) {
        --static_cast<Counter*>(self)->live;
        std::free(block);
    }
};

// Volatile, so that the reads feeding it cannot be optimised away.
volatile uint64_t sink;

void touch(const void* p, size_t n) {
    // With n at zero, b[n - 1] would wrap round to a huge index.
    if (n == 0) return;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    sink = sink + b[0] + b[n - 1];
}

// strlen walks the whole text, so a missing terminator shows up there; the added 1 takes in the
// terminator itself.
void touch_text(const char* text) { touch(text, std::strlen(text) + 1); }

void read_value(const ktp_value_t& v) {
    const auto& u = v.value;
    switch (v.type) {
        case KTP_VALUE_FLOAT_ARRAY: touch(u.float_array.items, u.float_array.count * sizeof(float)); break;
        case KTP_VALUE_STRING: touch_text(u.string); break;
        case KTP_VALUE_STRING_ARRAY:
            for (uint32_t i = 0; i < u.string_array.count; ++i) touch_text(u.string_array.items[i]);
            break;
        case KTP_VALUE_BLOB: touch(u.blob.data, u.blob.size); break;
        case KTP_VALUE_STREAM_TYPE_LIST:
            for (uint32_t i = 0; i < u.stream_types.count; ++i) {
                touch_text(u.stream_types.items[i].name);
                touch_text(u.stream_types.items[i].description);
            }
            break;
        case KTP_VALUE_STREAM_COLUMN_LIST:
            for (uint32_t i = 0; i < u.stream_columns.count; ++i) touch_text(u.stream_columns.items[i].description);
            break;
        case KTP_VALUE_ROW:
            // Columns hold values of their own, so a row inside a row is followed by recursion.
            for (uint32_t i = 0; i < u.row.column_count; ++i) read_value(u.row.columns[i].value);
            break;
        case KTP_VALUE_CONFIG_KEY: touch(u.config_key, sizeof u.config_key); break;
        case KTP_VALUE_EXTENSION_LIST:
            for (uint32_t i = 0; i < u.extensions.count; ++i) touch_text(u.extensions.items[i].name);
            break;
        case KTP_VALUE_PROPERTY_LIST:
        case KTP_VALUE_KEY_VALUE_LIST:
            for (uint32_t i = 0; i < u.key_texts.count; ++i) touch_text(u.key_texts.items[i].text);
            break;
        case KTP_VALUE_U32_PAIR_LIST: touch(u.u32_pairs.items, u.u32_pairs.count * sizeof(ktp_u32_pair_t)); break;
        case KTP_VALUE_LED_CONF_LIST: touch(u.led_confs.items, u.led_confs.count * sizeof(ktp_led_conf_t)); break;
        case KTP_VALUE_REGION_GROUP_CONF_LIST:
            touch(u.region_groups.items, u.region_groups.count * sizeof(ktp_region_group_conf_t));
            break;
        // Types without a case of their own have no pointer followed; just 8 bytes of the union
        // are read.
        default: touch(&u, 8); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const size_t kMemory[] = {KTP_PARSER_STATE_SIZE, 12000, KTP_PARSER_MEMORY_SIZE};
    const size_t memory_size = kMemory[data[0] % 3];
    // Taken before the two leading bytes are dropped, so a single chunk is 2 larger than what
    // remains, and the loop cuts it to fit.
    const size_t chunk = data[1] == 0 ? size : data[1];
    data += 2;
    size -= 2;

    // 64-bit words keep the block aligned. 12000 bytes become 1501 words, while the parser is told
    // of 12000 only.
    std::vector<uint64_t> memory(memory_size / 8 + 1);
    Counter counter;
    ktp_parser_t* parser = nullptr;
    if (ktp_parser_create(&parser, memory.data(), memory_size, nullptr, nullptr, Counter::alloc, Counter::free,
                          &counter) != KTP_PARSER_OK)
        std::abort();
    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        if (ktp_parser_add_data(parser, data + at, n) != KTP_PARSER_OK) std::abort();
        ktp_package_t pkg;
        for (int guard = 0;; ++guard) {
            const uint32_t r = ktp_parser_parse(parser, &pkg);
            // The one normal way out: whatever was added must be used up before more is added.
            if (r == KTP_PARSER_NEED_MORE_DATA) break;
            if (guard > 1 << 20) std::abort();  // a chunk cannot yield more packets than bytes
            // After an error pkg is not read, and the parser has to move past the bad bytes by
            // itself or the guard aborts.
            if (r != KTP_PARSER_OK) continue;
            for (int32_t i = 0; i < pkg.value_count; ++i) read_value(pkg.values[i]);
        }
    }
    ktp_parser_destroy(parser);
    if (counter.live != 0) std::abort();  // every payload block went back
    return 0;
}
