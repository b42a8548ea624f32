// Hands the tracker's dispatch arbitrary parser output: packets of any kind,
// stream index, notification type and values of any type and count, built so
// that every pointer is valid as the parser's are. The record decoders, the
// notification decoder and the copy of an awaited response must cope with
// whatever a device makes the parser give, and the callbacks read every byte
// a record points to, so that an overread shows.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "tracker/tracker_internal.h"

namespace {

volatile uint64_t sink;

// Reads n bytes from p and folds their sum into sink, whose volatile write keeps the compiler from
// dropping the reads. A null pointer or zero length reads nothing.
void touch(const void* p, size_t n) {
    if (p == nullptr || n == 0) return;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += b[i];
    sink = sink + sum;
}

template <typename T>
void touch_record(const T* record) { touch(record, sizeof *record); }

int accept_gaze(void*, const tracker_gaze_data_t* d) { touch_record(d); return 1; }
int accept_presence(void*, const tracker_presence_data_t* d) { touch_record(d); return 1; }
// The size comes from the record, so a decoder that announces more image bytes than the packet
// holds makes this read run past the end.
int accept_image(void*, const tracker_image_t* d, const void* bytes) {
    touch_record(d);
    touch(bytes, d->image_size);
    return 1;
}
int accept_clean_ir(void*, const tracker_clean_ir_t* d, const void*) { touch_record(d); return 1; }
int accept_wearable(void*, const tracker_wearable_data_t* d) { touch_record(d); return 1; }
int accept_diagnostics(void*, const tracker_diagnostics_image_t* d, const void*) { touch_record(d); return 1; }
int accept_syncport(void*, const tracker_digital_syncport_data_t* d) { touch_record(d); return 1; }
int accept_notification(void*, const tracker_notification_t* d) { touch_record(d); return 1; }
int accept_collection(void*, const tracker_image_collection_t* d, const void*) { touch_record(d); return 1; }
int accept_custom(void*, const tracker_custom_data_t* d) {
    touch_record(d);
    touch(d->data, d->size);
    return 1;
}

// Reads the fuzz input front to back; zeros once it runs out.
class input {
public:
    input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Stays at the end once the data runs out, so at_ never exceeds size_ and the subtraction in
    // bytes() cannot wrap.
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    // Big-endian: 01 02 03 04 gives 0x01020304, and an input that ends after 01 02 gives
    // 0x01020000.
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
        return v;
    }
    uint64_t u64() { return (uint64_t{u32()} << 32) | u32(); }
    float f32() {
        const uint32_t bits = u32();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // Up to `most` bytes of the input itself, as a blob's data would lie in the packet.
    const uint8_t* bytes(size_t most, size_t* taken) {
        *taken = std::min(most, size_ - at_);
        const uint8_t* p = data_ + at_;
        at_ += *taken;
        return p;
    }
    bool done() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Storage that outlives one dispatch, as the parser's value area does.
struct arena {
    // Every make() gets a heap block of its own, so an overrun does not simply land in a
    // neighbouring value. Growing the outer vector moves the inner ones but not their heap data,
    // so pointers handed out earlier stay valid until the arena dies.
    std::vector<std::vector<uint8_t>> blocks;
    template <typename T>
    T* make(size_t count) {
        // The spare alignof(T) bytes leave std::align room to shift the start, and a count of 0
        // still gets one element, so the result is never null: four 8-byte items aligned to 8 take
        // 40 bytes. The bytes start at zero and no constructor runs, so T must be a plain type.
        blocks.emplace_back(sizeof(T) * (count == 0 ? 1 : count) + alignof(T));
        void* p = blocks.back().data();
        size_t room = blocks.back().size();
        return static_cast<T*>(std::align(alignof(T), sizeof(T), p, room));
    }
    const char* text(input& in) {
        const size_t length = in.u8() % 150;
        char* t = make<char>(length + 1);
        // Setting the low bit keeps every character nonzero (0x00 becomes 0x01, 0x42 becomes
        // 0x43), so the string is exactly length characters long, 0 to 149.
        for (size_t i = 0; i < length; ++i) t[i] = static_cast<char>(in.u8() | 1);
        t[length] = '\0';
        return t;
    }
};

// build_value picks an entry by a byte modulo the 25 entries, so byte 30 gives index 5,
// KTP_VALUE_FLOAT. A type missing here is never built; KTP_VALUE_NONE has no case there and stays
// all zero.
const ktp_value_type_t kTypes[] = {
    KTP_VALUE_NONE, KTP_VALUE_U32, KTP_VALUE_S32, KTP_VALUE_U64, KTP_VALUE_S64, KTP_VALUE_FLOAT,
    KTP_VALUE_FLOAT_ARRAY, KTP_VALUE_STRING, KTP_VALUE_STRING_ARRAY, KTP_VALUE_POINT2D,
    KTP_VALUE_POINT3D, KTP_VALUE_POINT2D_ARRAY, KTP_VALUE_POINT3D_ARRAY, KTP_VALUE_BLOB,
    KTP_VALUE_STREAM_TYPE_LIST, KTP_VALUE_STREAM_COLUMN_LIST, KTP_VALUE_ROW, KTP_VALUE_CONFIG_KEY,
    KTP_VALUE_EXTENSION_LIST, KTP_VALUE_PROPERTY_LIST, KTP_VALUE_KEY_VALUE_LIST, KTP_VALUE_U32_PAIR,
    KTP_VALUE_U32_PAIR_LIST, KTP_VALUE_LED_CONF_LIST, KTP_VALUE_REGION_GROUP_CONF_LIST,
};

// Makes 0 to 11 items from raw input bytes and sets count and pointer together so that they agree.
// Text fields may come out unterminated, which is why callers with text items write the last byte
// afterwards. Item must be trivially copyable.
template <typename Item>
void fill_items(input& in, arena& a, uint32_t& count, const Item*& items) {
    count = in.u8() % 12;
    Item* out = a.make<Item>(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t raw[sizeof(Item)];
        for (uint8_t& b : raw) b = in.u8();
        std::memcpy(&out[i], raw, sizeof(Item));
    }
    items = out;
}

// Items with a name and a description, both terminated as the parser leaves them.
template <typename Item>
void fill_named_items(input& in, arena& a, uint32_t& count, const Item*& items) {
    fill_items(in, a, count, items);
    auto* out = const_cast<Item*>(items);
    for (uint32_t i = 0; i < count; ++i) {
        out[i].name[sizeof out[i].name - 1] = '\0';
        out[i].description[sizeof out[i].description - 1] = '\0';
    }
}

// Clears the value, draws a type and fills the union member that belongs to it, with any pointers
// leading into the arena or the input. depth is 0 for a packet's own values and 1 for the columns
// of a row; a row at depth 1 gets no columns, which ends the recursion after one level.
void build_value(input& in, arena& a, ktp_value_t& v, int depth) {
    std::memset(&v, 0, sizeof v);
    v.type = kTypes[in.u8() % (sizeof kTypes / sizeof kTypes[0])];
    auto& u = v.value;
    switch (v.type) {
        case KTP_VALUE_U32: case KTP_VALUE_S32: u.u32 = in.u32(); break;
        case KTP_VALUE_U64: case KTP_VALUE_S64: u.u64 = in.u64(); break;
        case KTP_VALUE_FLOAT: u.f32 = in.f32(); break;
        case KTP_VALUE_FLOAT_ARRAY: fill_items(in, a, u.float_array.count, u.float_array.items); break;
        case KTP_VALUE_STRING: u.string = a.text(in); break;
        case KTP_VALUE_STRING_ARRAY: {
            const uint32_t count = in.u8() % 8;
            const char** items = a.make<const char*>(count);
            for (uint32_t i = 0; i < count; ++i) items[i] = a.text(in);
            u.string_array.count = count;
            u.string_array.items = items;
            break;
        }
        case KTP_VALUE_POINT2D: u.point2d = {in.f32(), in.f32()}; break;
        case KTP_VALUE_POINT3D: u.point3d = {in.f32(), in.f32(), in.f32()}; break;
        case KTP_VALUE_POINT2D_ARRAY: fill_items(in, a, u.point2d_array.count, u.point2d_array.items); break;
        case KTP_VALUE_POINT3D_ARRAY: fill_items(in, a, u.point3d_array.count, u.point3d_array.items); break;
        case KTP_VALUE_BLOB: {
            // Mostly what the input holds; now and then a large one, to reach
            // the copy beyond the response area.
            size_t taken = 0;
            if (in.u8() % 16 == 0) {
                // Sizes run from 12000 to 51999 at a cost of five input bytes, counting the one
                // tested above, since the content is a constant fill. A blob taken from the input
                // could never be longer than the input.
                const size_t size = 12000 + in.u32() % 40000;
                uint8_t* big = a.make<uint8_t>(size);
                std::memset(big, 0x5a, size);
                u.blob.data = big;
                u.blob.size = size;
            } else {
                u.blob.data = in.bytes(in.u32() % 20000, &taken);
                u.blob.size = taken;
            }
            break;
        }
        case KTP_VALUE_STREAM_TYPE_LIST: fill_named_items(in, a, u.stream_types.count, u.stream_types.items); break;
        case KTP_VALUE_STREAM_COLUMN_LIST:
            fill_named_items(in, a, u.stream_columns.count, u.stream_columns.items);
            break;
        case KTP_VALUE_ROW: {
            // Rows hold scalar columns (the parser gives nothing else) and, in
            // this fuzzer, now and then something it never would.
            const uint32_t count = depth > 0 ? 0 : in.u8() % 70;
            ktp_column_value_t* columns = a.make<ktp_column_value_t>(count);
            for (uint32_t i = 0; i < count; ++i) {
                // Identifiers run from 0 to 47 while a row can have up to 69 columns, so decoders
                // also meet repeated ones; beyond 48 columns a repeat is certain.
                columns[i].column_id = in.u8() % 48;
                build_value(in, a, columns[i].value, depth + 1);
            }
            u.row.column_count = count;
            u.row.columns = columns;
            break;
        }
        case KTP_VALUE_CONFIG_KEY:
            // Each character costs two bytes, a nonzero one to go on and the character itself, so
            // 01 61 01 62 00 gives "ab". The loop stops short of the last byte, which the memset
            // left zero, so the key is always terminated.
            for (size_t i = 0; i + 1 < sizeof u.config_key && !in.done() && in.u8() != 0; ++i)
                u.config_key[i] = in.u8();
            break;
        case KTP_VALUE_EXTENSION_LIST: {
            fill_items(in, a, u.extensions.count, u.extensions.items);
            auto* items = const_cast<ktp_extension_item_t*>(u.extensions.items);
            for (uint32_t i = 0; i < u.extensions.count; ++i) items[i].name[sizeof items[i].name - 1] = '\0';
            break;
        }
        case KTP_VALUE_PROPERTY_LIST:
        case KTP_VALUE_KEY_VALUE_LIST: {
            fill_items(in, a, u.key_texts.count, u.key_texts.items);
            auto* items = const_cast<ktp_key_text_item_t*>(u.key_texts.items);
            for (uint32_t i = 0; i < u.key_texts.count; ++i) items[i].text[sizeof items[i].text - 1] = '\0';
            break;
        }
        case KTP_VALUE_U32_PAIR: u.u32_pair = {in.u32(), in.u32()}; break;
        case KTP_VALUE_U32_PAIR_LIST: fill_items(in, a, u.u32_pairs.count, u.u32_pairs.items); break;
        case KTP_VALUE_LED_CONF_LIST: fill_items(in, a, u.led_confs.count, u.led_confs.items); break;
        case KTP_VALUE_REGION_GROUP_CONF_LIST:
            fill_items(in, a, u.region_groups.count, u.region_groups.items);
            break;
        default: break;
    }
}

const uint32_t kKinds[] = {KTP_PACKAGE_STREAM_DATA, KTP_PACKAGE_NOTIFICATION, KTP_PACKAGE_RESPONSE,
                           KTP_PACKAGE_REQUEST};

struct alignas(8) tracker_memory {
    unsigned char bytes[TRACKER_MEMORY_SIZE];
};

// Builds a fresh tracker_t inside the caller's memory, so the tracker brings no state over from
// the input before. Placement new means the caller must run the destructor by hand, and must do so
// before the memory is used again.
tracker_t* make_tracker(tracker_memory* memory) {
    std::memset(memory->bytes, 0, sizeof memory->bytes);
    tracker_t* tracker = new (memory->bytes) tracker_t();
    tracker->logging = {nullptr, nullptr, "tracker", nullptr};
    tracker_config_t& c = tracker->config;
    c.on_gaze_data = accept_gaze;
    c.on_presence_data = accept_presence;
    c.on_image = accept_image;
    c.on_clean_ir = accept_clean_ir;
    c.on_wearable_data = accept_wearable;
    c.on_diagnostics_image = accept_diagnostics;
    c.on_digital_syncport_data = accept_syncport;
    c.on_notification = accept_notification;
    c.on_image_collection = accept_collection;
    c.on_custom_data = accept_custom;
    return tracker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tracker_memory* memory = new tracker_memory;
    tracker_t* tracker = make_tracker(memory);
    input in(data, size);
    // Up to eight packets go to one tracker, so a later packet meets the state that earlier ones
    // left, such as large_blob_buffer.
    for (int packet = 0; packet < 8 && !in.done(); ++packet) {
        // Freed at the end of each round while the tracker lives on, so a pointer into the packet
        // that the tracker kept would dangle at the next one.
        arena a;
        ktp_package_t package;
        std::memset(&package, 0, sizeof package);
        package.kind = kKinds[in.u8() % (sizeof kKinds / sizeof kKinds[0])];
        package.stream_index = in.u8() % 14;
        package.notification_type = in.u32();
        package.transaction_id = in.u8() % 3;
        // Status results now and then, as a response with a device status gives.
        const uint32_t parsed = in.u8() % 8 == 0 ? in.u8() % 23 : uint32_t{KTP_PARSER_OK};
        const int32_t count = in.u8() % 12;
        ktp_value_t* values = a.make<ktp_value_t>(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) build_value(in, a, values[i], 0);
        package.value_count = count;
        package.values = values;

        ktp_package_t out;
        std::memset(&out, 0, sizeof out);
        tracker_error_t status = TRACKER_ERROR_NO_ERROR;
        dispatch_package(tracker, parsed, &package, true, 1, &out, &status);
        // A captured response holds only copies: read all of it.
        if (out.kind == KTP_PACKAGE_RESPONSE && out.value_count > 0) {
            for (int32_t i = 0; i < out.value_count; ++i) {
                const ktp_value_t& v = out.values[i];
                if (v.type == KTP_VALUE_BLOB) touch(v.value.blob.data, v.value.blob.size);
                if (v.type == KTP_VALUE_STRING && v.value.string != nullptr)
                    touch(v.value.string, std::strlen(v.value.string) + 1);
                if (v.type == KTP_VALUE_ROW)
                    touch(v.value.row.columns, v.value.row.column_count * sizeof(ktp_column_value_t));
            }
        }
    }
    // The buffer outlives the packets, and the next input clears the tracker's memory, which would
    // lose the pointer. So it is released here, while the tracker still exists for tracker_free to
    // use.
    tracker_free(tracker, tracker->large_blob_buffer);
    tracker->large_blob_buffer = nullptr;
    tracker->large_blob_size = 0;
    tracker->~tracker_t();
    return 0;
}
