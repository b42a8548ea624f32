/*
 * Turns one frame into a message, with layout records steering the copying. The header is checked
 * first, then the chain of size words over the whole body, and only then does a reader step
 * through the blocks in order. The operation's own block comes first and names the stream,
 * property or command whose record decodes the next one. A false from a decoding step travels up
 * and becomes PRP_ERROR_INVALID_DATA, which can leave the message partly filled.
 */
#include <cstring>

#include "prp/prp_codec.h"
#include "prp/prp_layout.h"
#include "prp/prp_wire.h"

namespace {

using namespace prp_layout;
using prp_wire::get32;

constexpr const char* source_file = "prp_deserialize";
constexpr const char* tag = "PRP";

// The variable data of one block. Every offset and length read from the frame is
// checked against it before a byte is touched.
struct tail_span {
    const uint8_t* p;
    uint64_t size;

    // Offsets count from the tail's start, whose first 4 bytes are its size word, so the smallest
    // valid one is 4. Comparing length with size - offset avoids a sum that could wrap: in a tail
    // of 20 bytes, offset 12 allows at most 8.
    bool holds(uint64_t offset, uint64_t length) const {
        return offset >= 4 && offset <= size && length <= size - offset;
    }
    // Length of the terminated text at `offset`, or -1 when it does not end inside the tail.
    int64_t text_length(uint64_t offset) const {
        if (offset < 4 || offset >= size) return -1;
        const void* nul = std::memchr(p + offset, 0, size - offset);
        return nul ? static_cast<const uint8_t*>(nul) - (p + offset) : -1;
    }
};

// Every size word of the chain must begin at least 4 bytes before the body's end,
// and the terminating 0 must be the body's last word.
bool chain_is_whole(const uint8_t* body, uint32_t n) {
    // 64 bits wide, so that adding a size near 2^32 cannot wrap back into the body. Sizes of at
    // least 4 make each step advance.
    uint64_t pos = 0;
    for (;;) {
        if (pos + 4 > n) return false;
        uint32_t size = get32(body + pos);
        // For n = 24, sizes 12 at 0, 8 at 12 and 0 at 20 pass. The caller must have made sure that
        // n is at least 4, or n - 4 wraps.
        if (size == 0) return pos == n - 4;
        if (size < 4) return false;  // shorter than its own size word
        pos += size;
    }
}

// Walks a chain that chain_is_whole accepted: each block followed by its tail.
struct reader {
    const uint8_t* body;
    uint32_t n;
    int32_t version;
    uint64_t pos = 0;

    // Takes two links of the chain, block and tail, and fails when either would be the terminating
    // 0. The sizes need no check here because the chain was accepted beforehand.
    bool next_block(const uint8_t** block, uint32_t* size, tail_span* tail) {
        if (pos >= n - 4) return false;
        *block = body + pos;
        *size = get32(body + pos);
        pos += *size;
        if (pos >= n - 4) return false;
        tail->p = body + pos;
        tail->size = get32(body + pos);
        pos += tail->size;
        return true;
    }
};

// Any nonzero word becomes true, so the stored byte is a proper bool whatever the frame held.
void store_flag(uint8_t* to, uint32_t word) {
    bool value = word != 0;
    std::memcpy(to, &value, 1);
}

// Copies the fields of one record from words to rec. Fields newer than gen are skipped and keep
// what rec already held. Lists recurse with the same tail, so offsets inside an element also count
// from the start of the block's tail.
bool decode_fields(const record& r, uint8_t* rec, const uint8_t* words, const tail_span& tail, int gen) {
    for (uint16_t i = 0; i < r.field_count; ++i) {
        const field& f = r.fields[i];
        if (f.generation > gen) continue;
        const uint8_t* w = words + 4u * f.word;
        uint8_t* to = rec + f.offset;
        switch (f.k) {
        case kind::w32:
            std::memcpy(to, w, 4u * f.n);
            break;
        case kind::flag:
            for (uint32_t j = 0; j < f.n; ++j) store_flag(to + j, get32(w + 4 * j));
            break;
        case kind::w64:
            for (uint32_t j = 0; j < f.n; ++j) {
                // The high word comes first: words 1 and 2 give 0x0000000100000002.
                uint64_t v = uint64_t(get32(w + 8 * j)) << 32 | get32(w + 8 * j + 4);
                std::memcpy(to + 8 * j, &v, 8);
            }
            break;
        case kind::text: {
            uint32_t offset = get32(w);
            int64_t length = tail.text_length(offset);
            if (length < 0) return false;
            // Text too long for its array is cut, not refused: with f.n = 8, ten characters are
            // stored as seven and the terminator.
            uint64_t copied = uint64_t(length) < f.n - 1 ? uint64_t(length) : f.n - 1;
            std::memcpy(to, tail.p + offset, copied);
            to[copied] = 0;
            break;
        }
        case kind::text_ptr: {
            uint32_t offset = get32(w);
            // The length is not needed, but the check ensures that a reader of the pointer meets a
            // terminator inside the tail.
            if (tail.text_length(offset) < 0) return false;
            const char* text = reinterpret_cast<const char*>(tail.p + offset);
            std::memcpy(to, &text, sizeof text);
            break;
        }
        case kind::blob: {
            uint32_t count = get32(w), offset = get32(w + 4);
            if (count == 0) break;  // empty: stays null
            if (!tail.holds(offset, count)) return false;
            prp_blob_t blob{tail.p + offset, count};
            std::memcpy(to, &blob, sizeof blob);
            break;
        }
        case kind::list:
        case kind::inline_list: {
            int32_t count;
            std::memcpy(&count, w, 4);
            if (count < 0) return false;
            // Under the other policies a longer list is accepted and only f.n elements are stored.
            if (uint32_t(count) > f.n && f.policy == over::refuse) return false;
            const record& e = *f.element;
            const uint32_t size = e.sizes[0];
            const uint64_t offset = get32(w + 4);
            int32_t stored = 0;
            for (int32_t j = 0; j < count && uint32_t(stored) < f.n; ++j) {
                const uint8_t* element;
                if (f.k == kind::inline_list) {
                    element = w + 4 + uint64_t(j) * size;  // inside the block, which has room for all
                } else {
                    // The product and sum are formed in 64 bits, so a large count or offset fails
                    // the check instead of wrapping to a valid place.
                    uint64_t at = offset + uint64_t(j) * size;
                    if (!tail.holds(at, size)) return false;
                    element = tail.p + at;
                }
                // Drops elements whose first word reaches the limit and closes the gap: with limit
                // 5, first words 2, 9, 4 fill slots 0 and 1 and the count becomes 2.
                if (f.policy == over::filter && get32(element) >= f.limit) continue;
                if (!decode_fields(e, to + uint64_t(stored) * f.stride, element, tail, 0)) return false;
                ++stored;
            }
            std::memcpy(rec + f.count_offset, &stored, 4);
            break;
        }
        // Nothing is stored for these, and their words are not checked.
        case kind::reserved_list:
        case kind::zero:
            break;
        }
    }
    return true;
}

// Block size and version together select the layout generation; a negative one refuses the block.
// The record's hook runs last because it works on the filled fields.
bool decode_block(reader& rd, const record& r, void* rec) {
    const uint8_t* block;
    uint32_t size;
    tail_span tail;
    if (!rd.next_block(&block, &size, &tail)) return false;
    int gen = decode_generation(r, size, rd.version);
    if (gen < 0) return false;
    if (!decode_fields(r, static_cast<uint8_t*>(rec), block, tail, gen)) return false;
    if (r.decoded) r.decoded(rec, gen);
    return true;
}

bool decode_property(reader& rd, prp_property_enum_t property, prp_property_union_t* value) {
    const record* r = property_record(property);
    return r != nullptr && decode_block(rd, *r, value);
}

// Reads a block of four words (size, error, property, count), then one block per value. Values are
// stored only for the frequency property. With PRP_PROPERTY_ENUM_INVALID the blocks are walked and
// just their count is kept; other properties must announce 0.
bool decode_enumeration(reader& rd, prp_property_enumeration_response_t& response) {
    const uint8_t* block;
    uint32_t size;
    tail_span tail;
    if (!rd.next_block(&block, &size, &tail) || size < 16) return false;
    response.error = prp_error_enum_t(get32(block + 4));
    response.property = prp_property_enum_t(get32(block + 8));
    int32_t count = int32_t(get32(block + 12));
    const bool frequencies = response.property == PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    if (count < 0 || count > PRP_ENUMERATED_VALUES_MAX) return false;
    if (count != 0 && response.property != PRP_PROPERTY_ENUM_INVALID && !frequencies) return false;
    for (int32_t i = 0; i < count; ++i) {
        // A frequency block needs its size word and a value, 8 bytes; the others need only the
        // size word.
        if (!rd.next_block(&block, &size, &tail) || size < (frequencies ? 8u : 4u)) return false;
        if (frequencies)
            std::memcpy(&response.values.advanced_gaze_output_frequency.frequencies[i], block + 4, 4);
    }
    if (frequencies)
        response.values.advanced_gaze_output_frequency.count = count;
    else
        response.values.invalid.count = count;
    return true;
}

bool decode_message(reader& rd, prp_message_t& message) {
    const uint8_t* block;
    uint32_t size;
    tail_span tail;
    if (!rd.next_block(&block, &size, &tail) || size < 12) return false;
    message.transaction_id = get32(block + 4);
    uint32_t operation = get32(block + 8);
    // Must precede the lookup below, whose result is dereferenced without a null check.
    if (operation >= PRP_OPERATIONCOUNT) return false;
    message.operation = prp_operation_enum_t(operation);

    prp_operation_union_t& p = message.payload;
    if (operation == PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE)
        return decode_enumeration(rd, p.property_enumeration_response);
    // Fills the selector that the switch reads, so it has to come before it.
    if (!decode_block(rd, *operation_record(operation), &p)) return false;

    const record* r = nullptr;
    switch (operation) {
    case PRP_OPERATION_ENUM_STREAM_PACKAGE:
        r = stream_record(p.stream_package.stream);
        return r != nullptr && decode_block(rd, *r, &p.stream_package.record);
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
    // A set request is read through property_notification as well, so both payloads must keep
    // property and value in the same places.
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
        return decode_property(rd, p.property_notification.property, &p.property_notification.value);
    case PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE:
        return decode_property(rd, p.property_get_response.property, &p.property_get_response.value);
    case PRP_OPERATION_ENUM_COMMAND_REQUEST:
        r = command_request_record(p.command_request.command);
        return r != nullptr && decode_block(rd, *r, &p.command_request.request);
    case PRP_OPERATION_ENUM_COMMAND_RESPONSE: {
        auto& response = p.command_response;
        r = command_response_record(response.command);
        if (r == nullptr || !decode_block(rd, *r, &response.response)) return false;
        // This response carries one more block, the value of the property it names.
        if (response.command != PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START) return true;
        auto& start = response.response.property_notifications_start;
        return decode_property(rd, start.property, &start.value);
    }
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        r = compound_stream_record(p.compound_stream_package.compound_stream);
        return r != nullptr && decode_block(rd, *r, &p.compound_stream_package.record);
    default:
        return true;
    }
}

}  // namespace

prp_error_t prp_deserialize(const void* data, size_t size, prp_message_t* message,
                            size_t* consumed, logging_setup logging) {
    return prp_deserialize_version(PRP_VERSION_NEWEST, data, size, message, consumed, logging);
}

prp_error_t prp_deserialize_version(int32_t version, const void* data, size_t size,
                                    prp_message_t* message, size_t* consumed,
                                    logging_setup logging) {
    // Tested apart from the other arguments, since their failure is reported through this logger.
    if (logging.log == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (data == nullptr || message == nullptr || consumed == nullptr) {
        LOG_ERROR_CODE(logging, source_file, tag, string_from_prp_error(PRP_ERROR_INVALID_PARAMETER),
                       PRP_ERROR_INVALID_PARAMETER);
        return PRP_ERROR_INVALID_PARAMETER;
    }
    *consumed = 0;
    if (size <= PRP_FRAME_HEADER_SIZE) return PRP_ERROR_NEED_MORE_DATA;

    const uint8_t* frame = static_cast<const uint8_t*>(data);
    const uint32_t n = get32(frame + 4);
    // The header is judged before waiting for the body, so a bad one is refused at once rather
    // than after n more bytes.
    bool valid = get32(frame) == PRP_FRAME_MAGIC && get32(frame + 8) == (n ^ PRP_FRAME_MAGIC) &&
                 n <= PRP_FRAME_SIZE_MAX - PRP_FRAME_HEADER_SIZE;
    if (valid) {
        if (size - PRP_FRAME_HEADER_SIZE < n) return PRP_ERROR_NEED_MORE_DATA;
        const uint8_t* body = frame + PRP_FRAME_HEADER_SIZE;
        valid = n >= 4 && chain_is_whole(body, n);
        if (valid) {
            // Decoding leaves skipped fields and empty blobs untouched, so the message needs its
            // initial values first.
            prp_init_message(message);
            reader rd{body, n, version};
            valid = decode_message(rd, *message);
        }
    }
    // *consumed stays 0 here, so it gives the caller no distance by which to skip the bad frame.
    if (!valid) {
        LOG_ERROR_CODE(logging, source_file, tag, string_from_prp_error(PRP_ERROR_INVALID_DATA),
                       PRP_ERROR_INVALID_DATA);
        return PRP_ERROR_INVALID_DATA;
    }
    *consumed = size_t(n) + PRP_FRAME_HEADER_SIZE;
    return PRP_ERROR_NO_ERROR;
}
