/*
 * Turns a stream of byte chunks into packets that can be read field by field, and builds single
 * packets in a caller's buffer. etp_ipq_append points the queue at a chunk, and etp_ipq_process is
 * then called until it returns ETP_IPQ_NEED_MORE, stopping after each packet that was finished,
 * bad or skipped. A payload ends up in the inline buffer, an allocated block or the caller's
 * window; one sbuff_t covers all three, so the read functions need not know which. On the output
 * side, header and fields are separate writers over one buffer, so the header can be filled in
 * last.
 */
#include "ktp/etp_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ktp/ktp_bytes.h"

// Each queue carries its own state, so there is nothing global to set up or tear down.
int etp_init(void) { return 0; }
int etp_exit(void) { return 0; }
const char* etp_get_version(void) { return "Sep 20 2021"; }

namespace {

using ktp_bytes::load_be32;

// Reads six words, so p needs ETP_HEADER_SIZE readable bytes; the callers check or collect them
// first.
void decode_header(etp_header_t* h, const uint8_t* p) {
    h->kind = load_be32(p);
    h->transaction_id = load_be32(p + 4);
    h->reserved = load_be32(p + 8);
    h->opcode = load_be32(p + 12);
    h->status = load_be32(p + 16);
    h->payload_length = load_be32(p + 20);
}

// The payload is opened for writing, as its bytes are first collected and only then read. The log
// pointer must be set after sbuff_init_wr, which clears it. It points into the queue itself, so a
// queue must not be moved or copied by value while its payload is in use.
void open_payload_reader(etp_ipq_t* q, uint8_t* memory, uint32_t capacity) {
    sbuff_init_wr(&q->payload, memory, capacity);
    q->payload.log = &q->log;
}

void report_skip(etp_ipq_t* q, const char* why) {
    // The text below lives on this stack frame, so a callback that wants to keep it must copy it.
    if (q->log.log == nullptr) return;
    char text[160];
    std::snprintf(text, sizeof text, "E: ktp packet with a payload of %u bytes %s; skipped",
                  q->header.payload_length, why);
    q->log.log(q->log.user_data, 0, text);
}

void start_skipping(etp_ipq_t* q) {
    // The header is not counted: skipped runs from 0 up to payload_length.
    q->skipped = 0;
    q->state = 3;
}

// Room for `needed` payload bytes. The buffer grows as the payload arrives,
// geometrically up to the announced length, so that a header announcing a
// large payload costs memory only for the bytes that really come.
bool reserve_payload(etp_ipq_t* q, uint32_t needed) {
    // Inline payloads always leave here, since their capacity covers the whole length.
    if (needed <= q->payload.capacity) return true;
    const uint32_t length = q->header.payload_length;
    // A payload of 10000 bytes that needs 100, then 5000, then 9000 bytes gets capacities of 4096,
    // 8192 and 10000. needed never exceeds the announced length, so the last test cannot lift the
    // size past it.
    uint64_t grown = uint64_t{q->payload.capacity} * 2;
    if (grown < ETP_GROWTH_MIN) grown = ETP_GROWTH_MIN;
    if (grown > length) grown = length;
    if (grown < needed) grown = needed;
    const uint32_t capacity = static_cast<uint32_t>(grown);
    void* block = q->alloc != nullptr ? q->alloc(q->alloc_context, capacity) : std::malloc(capacity);
    if (block == nullptr) return false;
    // The collected bytes are copied before the old block is freed. If the allocation failed, the
    // old block is still intact.
    const uint32_t collected = q->payload.write_pos;
    if (collected != 0) std::memcpy(block, q->payload.data, collected);
    if (q->allocated != nullptr) etp_ipq_release(q);
    q->allocated = static_cast<uint8_t*>(block);
    q->payload.data = q->allocated;
    q->payload.capacity = capacity;
    // write_pos is kept, so the space must be worked out again from the new capacity, or later
    // writes would be refused.
    q->payload.write_space = capacity - collected;
    return true;
}

void consume(etp_ipq_t* q, uint32_t n) {
    q->input += n;
    q->input_remaining -= n;
}

// The payload is complete: its lead word decides.
int finish_payload(etp_ipq_t* q) {
    // Set before the check, so that a bad payload, already consumed whole, does not keep the next
    // packet from being read.
    q->state = 0;
    uint8_t high, low;
    // A payload of a single byte fails here. Reading the two bytes also moves the reader onto the
    // first field.
    if (sbuff_read_u8(&q->payload, &high) || sbuff_read_u8(&q->payload, &low)) return ETP_IPQ_BAD_PACKET;
    q->lead_word = static_cast<uint16_t>((high << 8) | low);
    return q->lead_word == 0 ? ETP_IPQ_PACKET : ETP_IPQ_BAD_PACKET;
}

// A payload read where it lies in the input window: nothing allocated or copied.
int take_in_place(etp_ipq_t* q, uint32_t length) {
    // The readers of this kind only read; the window stays unwritten.
    sbuff_init_rd(&q->payload, const_cast<uint8_t*>(q->input), length);
    // sbuff_init_rd leaves write_pos at 0; the length gives the same picture as a payload that was
    // copied in.
    q->payload.write_pos = length;
    q->payload.log = &q->log;
    consume(q, length);
    return finish_payload(q);
}

}  // namespace

// Comes before the setters, as the memset clears allocator, log and in-place kind. It also forgets
// a block still held, so a queue in use needs etp_ipq_release first. A maximum below 512 is
// refused, one above 64 MiB is lowered to it.
int etp_ipq_init(etp_ipq_t* q, uint32_t max_payload) {
    if (max_payload < ETP_MIN_MAX_PAYLOAD) return -1;
    std::memset(q, 0, sizeof *q);
    q->max_payload = max_payload < ETP_PAYLOAD_LIMIT ? max_payload : ETP_PAYLOAD_LIMIT;
    return 0;
}

// Accepted once per init and only while no block is held, so that a block goes back through the
// free function that belongs to its allocator. The context may be null, the functions may not.
int etp_ipq_set_allocator(etp_ipq_t* q, etp_alloc_func alloc, etp_free_func free, void* context) {
    if (q->alloc != nullptr || q->free != nullptr || q->alloc_context != nullptr) return -1;
    if (q->allocated != nullptr || alloc == nullptr || free == nullptr) return -1;
    q->alloc = alloc;
    q->free = free;
    q->alloc_context = context;
    return 0;
}

// An open payload holds a pointer to this sink, so a change applies at once, even to a packet
// being read.
int etp_ipq_set_log(etp_ipq_t* q, ktp_log_func log, void* user_data) {
    q->log.log = log;
    q->log.user_data = user_data;
    return 0;
}

int etp_ipq_set_in_place_kind(etp_ipq_t* q, uint32_t kind) {
    q->in_place_kind = kind;
    return 0;
}

// Nothing is copied, and the new window replaces the old one: append again only after
// etp_ipq_process returned ETP_IPQ_NEED_MORE, or unread bytes are lost. The chunk must stay valid
// until then. Null data counts as an empty chunk.
int etp_ipq_append(etp_ipq_t* q, const void* data, uint32_t length) {
    q->input = static_cast<const uint8_t*>(data);
    q->input_remaining = data != nullptr ? length : 0;
    return 0;
}

// May be called repeatedly. Texts and blobs read from an allocated payload point into the block
// and are gone afterwards.
int etp_ipq_release(etp_ipq_t* q) {
    if (q->allocated == nullptr) return 0;
    if (q->free != nullptr)
        q->free(q->alloc_context, q->allocated);
    else
        std::free(q->allocated);
    q->allocated = nullptr;
    return 0;
}

// Runs until the window is empty or one packet ends. The state survives between calls, so a header
// or payload may be split at any byte. After a packet the rest of the window waits for the next
// call, which may overwrite the inline buffer that packet lies in, so read its fields first.
int etp_ipq_process(etp_ipq_t* q) {
    for (;;) {
        if (q->input_remaining == 0) return ETP_IPQ_NEED_MORE;
        switch (q->state) {
            case 0:
                q->header_collected = 0;
                q->state = 1;
                break;
            case 1: {
                // Headers can come in pieces: after a chunk of 10 bytes, 14 are still wanted.
                uint32_t take = ETP_HEADER_SIZE - q->header_collected;
                if (take > q->input_remaining) take = q->input_remaining;
                std::memcpy(q->inline_buffer + q->header_collected, q->input, take);
                consume(q, take);
                q->header_collected += take;
                if (q->header_collected < ETP_HEADER_SIZE) break;
                // Decoded before the payload may reuse the same inline buffer.
                decode_header(&q->header, q->inline_buffer);
                const uint32_t length = q->header.payload_length;
                if (length == 0) {
                    // There is no lead word to check. With a capacity of 0, field reads fail
                    // instead of showing the previous packet.
                    open_payload_reader(q, q->inline_buffer, 0);
                    q->state = 0;
                    return ETP_IPQ_PACKET;
                }
                if (length > q->max_payload) {
                    report_skip(q, "exceeds the limit");
                    start_skipping(q);
                    break;
                }
                // A block the owner did not give back belongs to a packet already done.
                etp_ipq_release(q);
                // Only a payload already complete in the window qualifies; one split between
                // chunks is copied like any other.
                if (q->in_place_kind != 0 && q->header.kind == q->in_place_kind && length <= q->input_remaining)
                    return take_in_place(q, length);
                if (length <= ETP_INLINE_PAYLOAD) {
                    open_payload_reader(q, q->inline_buffer, ETP_INLINE_PAYLOAD);
                } else {
                    open_payload_reader(q, nullptr, 0);  // grown as the bytes come
                }
                q->state = 2;
                break;
            }
            case 2: {
                const uint32_t length = q->header.payload_length;
                // write_pos doubles as the count of payload bytes collected. Taking no more than
                // the rest leaves the following packet in the window.
                uint32_t take = length - q->payload.write_pos;
                if (take > q->input_remaining) take = q->input_remaining;
                if (!reserve_payload(q, q->payload.write_pos + take)) {
                    // What came so far counts as skipped; the rest follows it.
                    q->skipped = q->payload.write_pos;
                    etp_ipq_release(q);
                    // Resets write_pos to 0, which is why the count was saved first.
                    open_payload_reader(q, q->inline_buffer, 0);
                    report_skip(q, "found no memory");
                    // Set directly, because start_skipping would zero the saved count.
                    q->state = 3;
                    break;
                }
                sbuff_write_data(&q->payload, q->input, take);
                consume(q, take);
                if (q->payload.write_pos < length) break;
                return finish_payload(q);
            }
            default: {
                // With 5000 bytes announced and 1200 collected when memory ran out, 3800 remain to
                // be dropped.
                uint32_t take = q->header.payload_length - q->skipped;
                if (take > q->input_remaining) take = q->input_remaining;
                consume(q, take);
                q->skipped += take;
                if (q->skipped < q->header.payload_length) break;
                q->state = 0;
                return ETP_IPQ_SKIPPED;
            }
        }
    }
}

// Peeking leaves the position alone, while skipping a node also passes over all its children.
int etp_ipq_peek_next(etp_ipq_t* q, field_peek_t* out) { return field_peek_next(&q->payload, out); }
int etp_ipq_skip_next(etp_ipq_t* q) { return tree_skip_next(&q->payload); }

int etp_get_header_from_raw_buffer(etp_header_t* header, const void* data, uint32_t length) {
    if (length < ETP_HEADER_SIZE) return -1;
    decode_header(header, static_cast<const uint8_t*>(data));
    return 0;
}

// Opens a packet that is already whole in memory, without etp_ipq_process. The payload size comes
// from length: 40 bytes give a payload of 16, with 14 readable after the lead word, which is
// stepped over unread. The memset drops earlier settings, so set the log afterwards.
int etp_ipq_init_from_raw_buffer(etp_ipq_t* q, void* data, uint32_t length) {
    if (length < ETP_HEADER_SIZE + 2) return -1;
    uint8_t* bytes = static_cast<uint8_t*>(data);
    std::memset(q, 0, sizeof *q);
    decode_header(&q->header, bytes);
    sbuff_init_rd(&q->payload, bytes + ETP_HEADER_SIZE, length - ETP_HEADER_SIZE);
    q->payload.read_pos = 2;
    q->payload.readable = length - ETP_HEADER_SIZE - 2;
    q->payload.log = &q->log;
    return 0;
}

// Fields must be read in the order they were written. A read of the wrong type fails but has
// already consumed the tag, so peek first when the type is not known.
int etp_ipq_read_s32(etp_ipq_t* q, int32_t* v) { return field_decode_s32(&q->payload, v); }
int etp_ipq_read_u32(etp_ipq_t* q, uint32_t* v) { return field_decode_u32(&q->payload, v); }
int etp_ipq_read_s64(etp_ipq_t* q, int64_t* v) { return field_decode_s64(&q->payload, v); }
int etp_ipq_read_u64(etp_ipq_t* q, uint64_t* v) { return field_decode_u64(&q->payload, v); }
int etp_ipq_read_f16x16(etp_ipq_t* q, float* v) { return field_decode_fixed16x16(&q->payload, v); }
int etp_ipq_read_f22x42(etp_ipq_t* q, double* v) { return field_decode_fixed22x42(&q->payload, v); }
// Text and blob pointers lead into the payload and last only as long as it does.
int etp_ipq_read_string(etp_ipq_t* q, const char** t) { return field_decode_string(&q->payload, t); }
int etp_ipq_read_blob(etp_ipq_t* q, const void** d, uint32_t* n) { return field_decode_blob(&q->payload, d, n); }
// Elements beyond max are skipped and count holds the number stored.
int etp_ipq_read_s32_arr(etp_ipq_t* q, int32_t* items, uint32_t* count, uint32_t max) {
    return field_decode_s32_vector(&q->payload, items, count, max);
}
int etp_ipq_read_u32_arr(etp_ipq_t* q, uint32_t* items, uint32_t* count, uint32_t max) {
    return field_decode_u32_vector(&q->payload, items, count, max);
}
int etp_ipq_read_f16x16_arr(etp_ipq_t* q, float* items, uint32_t* count, uint32_t max) {
    return field_decode_fixed16x16_vector(&q->payload, items, count, max);
}
int etp_ipq_read_f22x42_arr(etp_ipq_t* q, double* items, uint32_t* count, uint32_t max) {
    return field_decode_fixed22x42_vector(&q->payload, items, count, max);
}
// Unlike the number arrays, more than max texts is a failure, with count telling how many there
// were.
int etp_ipq_read_string_arr(etp_ipq_t* q, const char** items, uint32_t* count, uint32_t max) {
    return field_decode_string_vector(&q->payload, items, count, max);
}
int etp_ipq_read_list(etp_ipq_t* q, uint32_t* n, uint32_t* word) { return tree_decode_list(&q->payload, n, word); }
int etp_ipq_read_xds_row(etp_ipq_t* q, uint32_t* n) { return tree_decode_xds_row(&q->payload, n); }
int etp_ipq_read_xds_column(etp_ipq_t* q, uint32_t* id) { return tree_decode_xds_column(&q->payload, id); }

// ---------------------------------------------------------------- output queue

int etp_opq_init(etp_opq_t* q, void* buffer, uint32_t size) {
    // Both writers start empty, so that after a failed init no byte can be written.
    sbuff_init_wr(&q->header, nullptr, 0);
    sbuff_init_wr(&q->fields, nullptr, 0);
    // 24 bytes hold a bare header and 26 or more a header with its lead word; 25 fit neither.
    if (buffer == nullptr || size < ETP_HEADER_SIZE || size == ETP_HEADER_SIZE + 1) return -1;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    std::memset(bytes, 0, ETP_HEADER_SIZE);
    sbuff_init_wr(&q->header, bytes, ETP_HEADER_SIZE);
    if (size >= ETP_HEADER_SIZE + 2) {
        // The zero lead word that finish_payload demands. It stays outside the fields writer,
        // whose write_pos therefore counts fields only.
        bytes[24] = 0;
        bytes[25] = 0;
        sbuff_init_wr(&q->fields, bytes + ETP_HEADER_SIZE + 2, size - ETP_HEADER_SIZE - 2);
    }
    return 0;
}

// One u32 field takes 9 bytes and gives a length of 11. Without fields the length is 0 and the
// lead word is not counted.
int etp_opq_payload_len(const etp_opq_t* q, uint32_t* length) {
    *length = q->fields.write_pos == 0 ? 0 : q->fields.write_pos + 2;
    return 0;
}

// The header has its own region, so it can be written after the fields, once etp_opq_payload_len
// is known; payload_length is taken from h as it stands. A second call fails, as the first used up
// all 24 bytes.
int etp_opq_write_header(etp_opq_t* q, const etp_header_t* h) {
    if (q->header.write_space < ETP_HEADER_SIZE) return -1;
    sbuff_write_u32(&q->header, h->kind);
    sbuff_write_u32(&q->header, h->transaction_id);
    sbuff_write_u32(&q->header, h->reserved);
    sbuff_write_u32(&q->header, h->opcode);
    sbuff_write_u32(&q->header, h->status);
    return sbuff_write_u32(&q->header, h->payload_length);
}

// Adds no tag or length: the bytes must be encoded fields or content already announced.
int etp_opq_write_mem(etp_opq_t* q, const void* bytes, uint32_t n) { return sbuff_write_data(&q->fields, bytes, n); }
int etp_opq_write_s32(etp_opq_t* q, int32_t v) { return field_encode_s32(&q->fields, v); }
int etp_opq_write_u32(etp_opq_t* q, uint32_t v) { return field_encode_u32(&q->fields, v); }
int etp_opq_write_s64(etp_opq_t* q, int64_t v) { return field_encode_s64(&q->fields, v); }
int etp_opq_write_u64(etp_opq_t* q, uint64_t v) { return field_encode_u64(&q->fields, v); }
int etp_opq_write_f16x16(etp_opq_t* q, float v) { return field_encode_fixed16x16(&q->fields, v); }
int etp_opq_write_f22x42(etp_opq_t* q, double v) { return field_encode_fixed22x42(&q->fields, v); }
int etp_opq_write_string(etp_opq_t* q, const char* t) { return field_encode_string(&q->fields, t); }
int etp_opq_write_blob(etp_opq_t* q, const void* d, uint32_t n) { return field_encode_blob(&q->fields, d, n); }
int etp_opq_write_s32_arr(etp_opq_t* q, const int32_t* items, uint32_t n) {
    return field_encode_s32_vector(&q->fields, items, n);
}
int etp_opq_write_u32_arr(etp_opq_t* q, const uint32_t* items, uint32_t n) {
    return field_encode_u32_vector(&q->fields, items, n);
}
int etp_opq_write_f16x16_arr(etp_opq_t* q, const float* items, uint32_t n) {
    return field_encode_fixed16x16_vector(&q->fields, items, n);
}
int etp_opq_write_f22x42_arr(etp_opq_t* q, const double* items, uint32_t n) {
    return field_encode_fixed22x42_vector(&q->fields, items, n);
}
int etp_opq_write_string_arr(etp_opq_t* q, const char* const* items, uint32_t n) {
    return field_encode_string_vector(&q->fields, items, n);
}
int etp_opq_write_list(etp_opq_t* q, uint32_t n, uint32_t word) { return tree_encode_list(&q->fields, n, word); }
int etp_opq_write_xds_row(etp_opq_t* q, uint32_t n) { return tree_encode_xds_row(&q->fields, n); }
int etp_opq_write_xds_column(etp_opq_t* q, uint32_t id) { return tree_encode_xds_column(&q->fields, id); }

// Names must match the header's ETP_DECLARE_NODE list, since those declarations give the functions
// their C linkage.
#define ETP_NODE(name, record)                                                                  \
    int etp_ipq_read_##name(etp_ipq_t* q, record* v) { return tree_decode_##name(&q->payload, v); } \
    int etp_opq_write_##name(etp_opq_t* q, const record* v) { return tree_encode_##name(&q->fields, v); }
ETP_NODE(u32_pair, tree_u32_pair_t)
ETP_NODE(point2d, tree_point2d_t)
ETP_NODE(point2d_f, tree_point2d_f_t)
ETP_NODE(point3d, tree_point3d_t)
ETP_NODE(point3d_f, tree_point3d_f_t)
ETP_NODE(xds_stcol, tree_xds_stcol_t)
ETP_NODE(xds_sttype, tree_xds_sttype_t)
ETP_NODE(extension, tree_extension_t)
ETP_NODE(keyvaluepair, tree_keyvaluepair_t)
ETP_NODE(confkey, tree_confkey_t)
ETP_NODE(led_conf, tree_led_conf_t)
ETP_NODE(region_group_conf, tree_region_group_conf_t)
ETP_NODE(camera_mapping, tree_camera_mapping_t)
ETP_NODE(calib_stim_point, tree_calib_stim_point_t)
ETP_NODE(log_entry, tree_log_entry_t)
#undef ETP_NODE
