/*
 * Encodes one in-memory message into a frame inside the caller's buffer, without allocating. A
 * frame body is a run of blocks, each followed by a tail for its texts, blobs and lists: first a
 * header block, then the operation's block, then whatever further blocks the operation calls for,
 * and a closing zero word. prp_serialize_version sets up the writer, serialize_operation picks the
 * blocks, and encode_fields fills a described block by walking its layout. The writer's position
 * and open tail are shared state, so blocks must be written in wire order. The frame header comes
 * last.
 */
#include <algorithm>
#include <cstring>

#include "prp/prp_codec.h"
#include "prp/prp_layout.h"
#include "prp/prp_wire.h"

namespace {

using namespace prp_layout;
using prp_wire::put32;
using prp_wire::round4;

constexpr const char* source_file = "prp_serialize";
constexpr const char* tag = "PRP";

#define REPORT(logging, error) \
    LOG_ERROR_CODE((logging), source_file, tag, string_from_prp_error(error), (error))

// Writes straight into the caller's buffer. Every reservation is checked against
// the capacity before anything is written there.
struct writer {
    // Points just past the frame header. pos, tail and block positions count from here, while the
    // offsets sent on the wire count from the tail's size word.
    uint8_t* body;
    uint64_t capacity;
    int32_t version;
    uint64_t pos = 0;
    uint64_t tail = 0;  // size word of the open tail

    bool reserve(uint64_t n, uint64_t* at) {
        // pos never exceeds capacity, so the subtraction cannot wrap, whereas pos + n could for a
        // huge n. With capacity 100 and pos 90, n = 10 fits and n = 11 is refused with pos
        // unchanged.
        if (n > capacity - pos) return false;
        *at = pos;
        pos += n;
        return true;
    }
    // The size counts its own word: a tail with nothing in it is 4, one holding an 8-byte item is
    // 12.
    void close_tail() { put32(body + tail, uint32_t(pos - tail)); }

    // Closes the open tail, adds a zeroed block of `size` bytes and opens its tail.
    prp_error_t begin_block(uint32_t size, uint64_t* at) {
        // The previous tail ends where the new block starts, so its size has to be stored before
        // pos moves on.
        close_tail();
        if (!reserve(size, at)) return PRP_ERROR_BUFFER_TOO_SMALL;
        // Fields that the generation lacks, empty blobs and unused inline elements are not written
        // later; without the clearing they would carry old buffer bytes.
        std::memset(body + *at, 0, size);
        put32(body + *at, size);
        if (!reserve(4, &tail)) return PRP_ERROR_BUFFER_TOO_SMALL;
        return PRP_ERROR_NO_ERROR;
    }

    // Appends bytes (and a NUL for texts) to the open tail at a multiple of 4;
    // the padding is zeroed so that no stale buffer content leaves the process.
    prp_error_t append(const void* data, uint64_t size, bool terminate, uint32_t* offset) {
        uint64_t used = size + (terminate ? 1 : 0);
        // For a size near the 64-bit limit, used and its rounding could wrap to a small number
        // that reserve would accept, so such a size is turned away before either is relied on.
        if (size > capacity) return PRP_ERROR_BUFFER_TOO_SMALL;
        uint64_t at;
        if (!reserve(round4(used), &at)) return PRP_ERROR_BUFFER_TOO_SMALL;
        if (size != 0) std::memcpy(body + at, data, size);
        // Supplies the terminator as well as the padding. "abc" has used = 4 and gets one zero
        // byte; "abcd" has used = 5, takes 8 bytes and gets four.
        std::memset(body + at + size, 0, round4(used) - size);
        *offset = uint32_t(at - tail);
        return PRP_ERROR_NO_ERROR;
    }
};

// Fills one block or list element at body position `at`, which the caller has already reserved and
// zeroed. Tail items are appended in the order of the field array, so that order is part of the
// wire format. The walk stops at the first failure and leaves partial output behind, to be
// discarded by the caller.
prp_error_t encode_fields(writer& w, const record& r, const uint8_t* rec, uint64_t at, int gen) {
    for (uint16_t i = 0; i < r.field_count; ++i) {
        const field& f = r.fields[i];
        // An older generation leaves the field out. Its words may lie beyond that generation's
        // smaller block, where writing them would land in the tail.
        if (f.generation > gen) continue;
        uint8_t* words = w.body + at + 4u * f.word;
        const uint8_t* value = rec + f.offset;
        prp_error_t err = PRP_ERROR_NO_ERROR;
        switch (f.k) {
        case kind::w32:
            std::memcpy(words, value, 4u * f.n);
            break;
        case kind::flag:
            for (uint32_t j = 0; j < f.n; ++j) put32(words + 4 * j, value[j] != 0 ? 1 : 0);
            break;
        case kind::w64:
            for (uint32_t j = 0; j < f.n; ++j) {
                uint64_t v;
                // memcpy copes with a record address of any alignment. The value 0x100000002 goes
                // out as the words 1 and 2.
                std::memcpy(&v, value + 8 * j, 8);
                put32(words + 8 * j, uint32_t(v >> 32));
                put32(words + 8 * j + 4, uint32_t(v));
            }
            break;
        case kind::text: {
            auto text = reinterpret_cast<const char*>(value);
            uint32_t offset = 0;
            // An array without a NUL is cut to n - 1 characters: a full char[256] sends 255 plus
            // the terminator.
            err = w.append(text, strnlen(text, f.n - 1), true, &offset);
            put32(words, offset);
            break;
        }
        case kind::text_ptr: {
            const char* text;
            std::memcpy(&text, value, sizeof text);
            if (text == nullptr) return PRP_ERROR_INVALID_PARAMETER;
            uint32_t offset = 0;
            err = w.append(text, std::strlen(text), true, &offset);
            put32(words, offset);
            break;
        }
        case kind::blob: {
            prp_blob_t blob;
            std::memcpy(&blob, value, sizeof blob);
            if (blob.data == nullptr || blob.size == 0) break;  // count 0, offset 0
            uint32_t offset = 0;
            err = w.append(blob.data, blob.size, false, &offset);
            put32(words, uint32_t(blob.size));
            put32(words + 4, offset);
            break;
        }
        case kind::list:
        case kind::inline_list: {
            int32_t count;
            std::memcpy(&count, rec + f.count_offset, 4);
            // A count equal to the capacity passes. Refusing a larger one keeps the loop below
            // from reading past the fixed array in the record.
            if (count < 0 || uint32_t(count) > f.n) return PRP_ERROR_INVALID_PARAMETER;
            const record& e = *f.element;
            uint64_t elements = at + 4u * (f.word + 1u);
            put32(words, uint32_t(count));
            if (f.k == kind::list) {
                uint64_t bytes = uint64_t(count) * e.sizes[0];
                // The whole array is reserved before any element is encoded, so elements stay
                // contiguous and their own texts and blobs follow the last one. Three 8-byte
                // elements take 24 bytes, and the first element's text starts behind them.
                if (!w.reserve(bytes, &elements)) return PRP_ERROR_BUFFER_TOO_SMALL;
                std::memset(w.body + elements, 0, bytes);
                put32(words + 4, uint32_t(elements - w.tail));
            }
            // Elements have a single layout: they are encoded as generation 0 with sizes[0] as the
            // wire stride, while f.stride steps through memory. Their tail items join the
            // enclosing block's tail.
            for (int32_t j = 0; j < count && err == PRP_ERROR_NO_ERROR; ++j)
                err = encode_fields(w, e, value + uint64_t(j) * f.stride, elements + uint64_t(j) * e.sizes[0], 0);
            break;
        }
        case kind::reserved_list:
            put32(words, 0);
            // The same pair that an empty kind::list produces: count 0 and the offset at which
            // elements would begin.
            put32(words + 4, uint32_t(w.pos - w.tail));
            break;
        case kind::zero:
            put32(words, 0);
            break;
        }
        if (err != PRP_ERROR_NO_ERROR) return err;
    }
    return PRP_ERROR_NO_ERROR;
}

prp_error_t encode_block(writer& w, const record& r, const void* rec) {
    int gen = encode_generation(r, w.version);
    uint64_t at;
    prp_error_t err = w.begin_block(uint32_t(round4(r.sizes[gen])), &at);
    if (err != PRP_ERROR_NO_ERROR) return err;
    return encode_fields(w, r, static_cast<const uint8_t*>(rec), at, gen);
}

// A record the caller filled wrongly (a count above its capacity, a missing text),
// reported from the function of its kind.
#define REPORT_BAD_RECORD(logging, err) \
    do {                                 \
        if ((err) == PRP_ERROR_INVALID_PARAMETER) REPORT(logging, err); \
    } while (0)

prp_error_t serialize_property(writer& w, prp_property_enum_t property,
                               const prp_property_union_t* value, logging_setup logging) {
    const record* r = property_record(property);
    if (r == nullptr) {
        REPORT(logging, PRP_ERROR_INTERNAL);
        return PRP_ERROR_INTERNAL;
    }
    prp_error_t err = encode_block(w, *r, value);
    REPORT_BAD_RECORD(logging, err);
    return err;
}

prp_error_t serialize_stream_package(writer& w, const prp_stream_package_t& package,
                                     logging_setup logging) {
    // Looked up first, so a stream that exists only inside compound packages is refused before the
    // operation block is written.
    const record* r = stream_record(package.stream);
    if (r == nullptr) {
        REPORT(logging, PRP_ERROR_INTERNAL);
        return PRP_ERROR_INTERNAL;
    }
    prp_error_t err = encode_block(w, *operation_record(PRP_OPERATION_ENUM_STREAM_PACKAGE), &package);
    if (err == PRP_ERROR_NO_ERROR) err = encode_block(w, *r, &package.record);
    // Running out of room is the caller's cue to grow; only these two streams say so.
    if (err == PRP_ERROR_BUFFER_TOO_SMALL && (package.stream == PRP_STREAM_ENUM_WEARABLE_FOVEATED ||
                                              package.stream == PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION))
        REPORT(logging, err);
    REPORT_BAD_RECORD(logging, err);
    return err;
}

prp_error_t serialize_compound_stream_package(writer& w, const prp_compound_stream_package_t& package,
                                              logging_setup logging) {
    const record* r = compound_stream_record(package.compound_stream);
    if (r == nullptr) {
        REPORT(logging, PRP_ERROR_INTERNAL);
        return PRP_ERROR_INTERNAL;
    }
    prp_error_t err = encode_block(w, *operation_record(PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE), &package);
    if (err == PRP_ERROR_NO_ERROR) err = encode_block(w, *r, &package.record);
    REPORT_BAD_RECORD(logging, err);
    return err;
}

prp_error_t serialize_enumerable_property(writer& w, const prp_property_enumeration_response_t& response,
                                          logging_setup logging) {
    const bool frequencies = response.property == PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    // The count sits at a different place in each union member: behind the 32 floats for
    // frequencies, at the start otherwise. Reading the wrong one would take a float's bits for a
    // count.
    int32_t count = frequencies ? response.values.advanced_gaze_output_frequency.count
                                : response.values.invalid.count;
    // For the remaining properties only an empty list can be written, as no value layout is known
    // here.
    if (count != 0 && response.property != PRP_PROPERTY_ENUM_INVALID && !frequencies) {
        REPORT(logging, PRP_ERROR_INTERNAL);
        return PRP_ERROR_INTERNAL;
    }
    if (count < 0 || count > PRP_ENUMERATED_VALUES_MAX) {
        REPORT(logging, PRP_ERROR_INVALID_PARAMETER);
        return PRP_ERROR_INVALID_PARAMETER;
    }
    uint64_t at;
    // Four words: block size, error, property and count. Each value then gets a block of its own
    // with an empty tail, so three frequencies take 20 + 3 * 12 = 56 bytes.
    prp_error_t err = w.begin_block(16, &at);
    if (err != PRP_ERROR_NO_ERROR) return err;
    put32(w.body + at + 4, response.error);
    put32(w.body + at + 8, response.property);
    put32(w.body + at + 12, uint32_t(count));
    for (int32_t i = 0; i < count; ++i) {
        err = w.begin_block(frequencies ? 8 : 4, &at);
        if (err != PRP_ERROR_NO_ERROR) return err;
        if (frequencies)
            std::memcpy(w.body + at + 4, &response.values.advanced_gaze_output_frequency.frequencies[i], 4);
    }
    return PRP_ERROR_NO_ERROR;
}

prp_error_t serialize_command_request(writer& w, const prp_command_request_t& request,
                                      logging_setup logging) {
    const record* r = command_request_record(request.command);
    if (r == nullptr) {
        REPORT(logging, PRP_ERROR_INTERNAL);
        return PRP_ERROR_INTERNAL;
    }
    prp_error_t err = encode_block(w, *operation_record(PRP_OPERATION_ENUM_COMMAND_REQUEST), &request);
    if (err == PRP_ERROR_NO_ERROR) err = encode_block(w, *r, &request.request);
    REPORT_BAD_RECORD(logging, err);
    return err;
}

prp_error_t serialize_command_response(writer& w, const prp_command_response_t& response,
                                       logging_setup logging) {
    const record* r = command_response_record(response.command);
    if (r == nullptr) {
        REPORT(logging, PRP_ERROR_INTERNAL);
        return PRP_ERROR_INTERNAL;
    }
    prp_error_t err = encode_block(w, *operation_record(PRP_OPERATION_ENUM_COMMAND_RESPONSE), &response);
    if (err == PRP_ERROR_NO_ERROR) err = encode_block(w, *r, &response.response);
    REPORT_BAD_RECORD(logging, err);
    // This response carries a property value whose shape depends on the property, so the value
    // follows as one more block, encoded just as in a notification.
    if (err == PRP_ERROR_NO_ERROR && response.command == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START) {
        const auto& start = response.response.property_notifications_start;
        err = serialize_property(w, start.property, &start.value, logging);
    }
    return err;
}

prp_error_t serialize_operation(writer& w, const prp_message_t& message, logging_setup logging) {
    const prp_operation_union_t& p = message.payload;
    switch (message.operation) {
    case PRP_OPERATION_ENUM_STREAM_PACKAGE:
        return serialize_stream_package(w, p.stream_package, logging);
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE:
        return serialize_enumerable_property(w, p.property_enumeration_response, logging);
    case PRP_OPERATION_ENUM_COMMAND_REQUEST:
        return serialize_command_request(w, p.command_request, logging);
    case PRP_OPERATION_ENUM_COMMAND_RESPONSE:
        return serialize_command_response(w, p.command_response, logging);
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        return serialize_compound_stream_package(w, p.compound_stream_package, logging);
    default:
        break;
    }
    const record* r = operation_record(message.operation);
    if (r == nullptr) {
        REPORT(logging, PRP_ERROR_INTERNAL);
        return PRP_ERROR_INTERNAL;
    }
    prp_error_t err = encode_block(w, *r, &p);
    if (err != PRP_ERROR_NO_ERROR) return err;
    switch (message.operation) {
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
        // Set requests use the same struct as notifications, so reading the notification member
        // serves both.
        return serialize_property(w, p.property_notification.property, &p.property_notification.value, logging);
    case PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE:
        // The error word comes first in this payload, which puts property at another offset; the
        // notification member would read the error as the property.
        return serialize_property(w, p.property_get_response.property, &p.property_get_response.value, logging);
    default:
        return PRP_ERROR_NO_ERROR;
    }
}

}  // namespace

prp_error_t prp_serialize(const prp_message_t* message, size_t buffer_size, void* buffer,
                          size_t* frame_size, logging_setup logging) {
    return prp_serialize_version(PRP_VERSION_NEWEST, message, buffer_size, buffer, frame_size, logging);
}

prp_error_t prp_serialize_version(int32_t version, const prp_message_t* message,
                                  size_t buffer_size, void* buffer, size_t* frame_size,
                                  logging_setup logging) {
    if (logging.log == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (message == nullptr || buffer == nullptr || frame_size == nullptr) {
        REPORT(logging, PRP_ERROR_INVALID_PARAMETER);
        return PRP_ERROR_INVALID_PARAMETER;
    }
    // The last 4 bytes of the buffer are never filled.
    if (buffer_size <= 15) return PRP_ERROR_BUFFER_TOO_SMALL;
    // Sizes up to 15 were turned away so that this unsigned subtraction cannot wrap. The body must
    // then hold at least the 12-byte header block and its tail's size word, which makes 32 the
    // smallest buffer accepted: 32 - 16 = 16.
    uint64_t capacity = buffer_size - 16;
    if (capacity < 16) return PRP_ERROR_BUFFER_TOO_SMALL;
    // No frame larger than a decoder accepts is ever written.
    const uint64_t body_max = PRP_FRAME_SIZE_MAX - PRP_FRAME_HEADER_SIZE;
    const bool clamped = capacity > body_max;
    capacity = std::min(capacity, body_max);

    uint8_t* frame = static_cast<uint8_t*>(buffer);
    writer w{frame + PRP_FRAME_HEADER_SIZE, capacity, version};
    uint64_t at;
    // The result can be ignored: the check above leaves 16 bytes for this block and the tail word
    // that follows it.
    w.reserve(12, &at);
    put32(w.body + 0, 12);
    put32(w.body + 4, message->transaction_id);
    put32(w.body + 8, message->operation);
    // Opens the header block's tail, which the first begin_block expects to find and close.
    w.reserve(4, &w.tail);

    prp_error_t err = serialize_operation(w, *message, logging);
    if (err == PRP_ERROR_NO_ERROR) {
        // Closing comes first; otherwise the final zero word would be counted into the last tail.
        w.close_tail();
        if (w.reserve(4, &at))
            put32(w.body + at, 0);
        else
            err = PRP_ERROR_BUFFER_TOO_SMALL;
    }
    if (err == PRP_ERROR_BUFFER_TOO_SMALL && clamped) {
        // A bigger buffer would not help: the message exceeds the largest frame.
        REPORT(logging, PRP_ERROR_INTERNAL);
        return PRP_ERROR_INTERNAL;
    }
    if (err != PRP_ERROR_NO_ERROR) return err;

    // Reached only on success, so a failed call leaves *frame_size untouched and writes no frame
    // header, though body bytes may already have changed.
    uint32_t n = uint32_t(w.pos);
    *frame_size = size_t(n) + PRP_FRAME_HEADER_SIZE;
    put32(frame, PRP_FRAME_MAGIC);
    put32(frame + 4, n);
    // Lets a reader check the length before using it: this word XORed with the magic must give n
    // again.
    put32(frame + 8, n ^ PRP_FRAME_MAGIC);
    return PRP_ERROR_NO_ERROR;
}
