/*
 * Drains the packets held by the ktp parser, passes stream rows and notifications to their
 * handlers, and keeps the one response a command waits for. Bytes arrive through
 * tracker_process_data, whose receive callback adds them to the parser and then calls
 * parse_all_added_data. That loop sends each packet to dispatch_package, which runs the handler
 * first and then, if the packet is the awaited response, moves its values into storage owned by
 * the tracker. Two outcomes travel separately: the return value tells how the drain went, while
 * status tells the command how its response fared.
 */
#include <cstring>

#include "tracker/tracker_internal.h"

namespace {

// Indexed by parser result; 1 (need more data) ends a drain and is never mapped.
constexpr tracker_error_t kParserResults[] = {
    TRACKER_ERROR_NO_ERROR,             // 0
    TRACKER_ERROR_INTERNAL,             // 1
    TRACKER_ERROR_INTERNAL,             // 2 bad packet, unrecognised status
    TRACKER_ERROR_INTERNAL,             // 3 value area too small
    TRACKER_ERROR_INTERNAL,             // 4
    TRACKER_ERROR_INTERNAL,             // 5
    TRACKER_ERROR_INTERNAL,             // 6
    TRACKER_ERROR_INTERNAL,             // 7  0x20000402
    TRACKER_ERROR_INTERNAL,             // 8  0x2000040A
    TRACKER_ERROR_NOT_SUPPORTED,        // 9  0x20000500
    TRACKER_ERROR_NOT_SUPPORTED,        // 10 0x20000501
    TRACKER_ERROR_OPERATION_FAILED,     // 11 0x20000407, 0x20000502, 0x20000511..0x20000514
    TRACKER_ERROR_INTERNAL,             // 12 0x20000503
    TRACKER_ERROR_NOT_SUPPORTED,        // 13 0x20000504
    TRACKER_ERROR_INTERNAL,             // 14 0x20000505
    TRACKER_ERROR_NOT_SUPPORTED,        // 15 0x20000506
    TRACKER_ERROR_INTERNAL,             // 16 0x20000507
    TRACKER_ERROR_BAD_STATE,            // 17 0x20000508
    TRACKER_ERROR_INVALID_PARAMETER,    // 18 0x20000509
    TRACKER_ERROR_INTERNAL,             // 19 0x20000510
    TRACKER_ERROR_INTERNAL,             // 20 0x20000515
    TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, // 21 0x20000516
};
// Results 0 to 21 index the table directly, so a missing or extra line would shift the meaning of
// those after it; this stops the build if the count changes.
static_assert(sizeof kParserResults / sizeof kParserResults[0] == 22);

// Takes the value count and the values as the parser left them. They last only until the next
// parse, so a decoder has to finish with them or copy them before it returns.
typedef tracker_error_t (*stream_decoder_t)(tracker_t*, int32_t, const ktp_value_t*);

// By ktp stream index; indices 4 and 7 never reach here (the parser refuses them).
constexpr stream_decoder_t kDecoders[] = {
    nullptr,                        // 0
    process_gaze,                   // 1  1280
    process_image,                  // 2  1281
    process_clean_ir,               // 3  1282
    nullptr,                        // 4  1283
    process_presence,               // 5  1284
    process_wearable,               // 6  1285
    nullptr,                        // 7  1290
    process_custom_stream,          // 8  6000
    process_diagnostics_image,      // 9  1286
    process_digital_syncport_data,  // 10 1287
    process_image_collection,       // 11 1288
};

// Copies the awaited response's values into the response area (and a blob too
// large for it into the large-blob buffer), so that they outlive the next parse.
class response_copy {
public:
    explicit response_copy(tracker_t* tracker) : tracker_(tracker) {}

    // Lays out the value array at the start of the area and packs the data its values point to
    // behind it, redirecting each pointer on the way. False means the package may be half
    // converted, so its values must not be used.
    bool copy(ktp_package_t* package) {
        ktp_value_t* target = reinterpret_cast<ktp_value_t*>(tracker_->response_area);
        const int32_t count = package->value_count;
        // The product is taken in 64 bits so that a large count cannot wrap round and pass the
        // size check.
        if (count < 0 || uint64_t(count) * sizeof(ktp_value_t) > kUsable) return false;
        if (count > 0) std::memcpy(target, package->values, size_t(count) * sizeof(ktp_value_t));
        used_ = size_t(count) * sizeof(ktp_value_t);
        package->values = target;
        // Works on the copied values, so the pointers changed are those in the area and not the
        // parser's own.
        for (int32_t i = 0; i < count; ++i)
            if (!copy_value(&target[i])) return false;
        return true;
    }

private:
    // The last byte of the area is never used.
    static constexpr size_t kUsable = TRACKER_RESPONSE_AREA_SIZE - 1;

    // Room for `size` bytes aligned for the items that go there; null when they do
    // not fit. Aligned so that the copied items can be read in place.
    void* take(size_t size, size_t align) {
        // Rounds the offset up to the alignment: with 13 bytes used and an alignment of 8, (13 +
        // 7) / 8 * 8 gives 16. Only the offset is aligned, so the area itself must begin on a
        // suitable boundary.
        const size_t start = (used_ + align - 1) / align * align;
        // The start is tested first because rounding can push it past the limit, and kUsable -
        // start would then wrap to a huge number.
        if (start > kUsable || size > kUsable - start) return nullptr;
        used_ = start + size;
        return tracker_->response_area + start;
    }

    // Copies a flat array and points the caller's field at the copy. Items are copied byte for
    // byte, so a pointer inside an item would still lead to the old storage.
    template <typename Item>
    bool copy_items(uint32_t count, const Item*& items) {
        // An empty list keeps its old pointer, so readers must check the count before touching the
        // items.
        if (count == 0) return true;
        if (items == nullptr) return false;
        auto* out = static_cast<Item*>(take(size_t(count) * sizeof(Item), alignof(Item)));
        if (out == nullptr) return false;
        std::memcpy(out, items, size_t(count) * sizeof(Item));
        items = out;
        return true;
    }

    // Counts the terminator in, so the copy is a complete C string; a null text stays null and is
    // not an error.
    bool copy_text(const char*& text) {
        if (text == nullptr) return true;
        const size_t n = std::strlen(text) + 1;
        auto* out = static_cast<char*>(take(n, 1));
        if (out == nullptr) return false;
        std::memcpy(out, text, n);
        text = out;
        return true;
    }

    // Tries the room left in the area first and turns to the tracker's separate buffer only when
    // the blob does not fit there.
    bool copy_blob(ktp_value_t* value) {
        auto& blob = value->value.blob;
        if (blob.size == 0 || blob.data == nullptr) return true;
        if (blob.size <= kUsable && used_ <= kUsable - blob.size) {
            // Needs no null check: with an alignment of 1 the start equals used_, and the
            // condition above has already proved that the size fits.
            void* out = take(size_t(blob.size), 1);
            std::memcpy(out, blob.data, size_t(blob.size));
            blob.data = out;
            return true;
        }
        // One blob per response goes beyond the area: a second would replace
        // the buffer the first one's value points into.
        if (blob.size > SIZE_MAX || large_blob_taken_) return false;
        large_blob_taken_ = true;
        // The buffer only grows and is kept between responses: one of 3 MB serves a later 2 MB
        // blob as it is, while a 4 MB blob replaces it. The old contents are not carried over.
        if (blob.size > tracker_->large_blob_size) {
            tracker_free(tracker_, tracker_->large_blob_buffer);
            tracker_->large_blob_buffer = static_cast<uint8_t*>(tracker_alloc(tracker_, size_t(blob.size)));
            // After a failed allocation the size drops to zero, so the next large blob allocates
            // again instead of writing through a null pointer.
            tracker_->large_blob_size = tracker_->large_blob_buffer != nullptr ? size_t(blob.size) : 0;
            if (tracker_->large_blob_buffer == nullptr) return false;
        }
        std::memcpy(tracker_->large_blob_buffer, blob.data, size_t(blob.size));
        blob.data = tracker_->large_blob_buffer;
        return true;
    }

    // Accepts only column types held entirely inside the value. The columns are copied flat, so a
    // string or list among them would go on pointing into the parser's storage.
    bool copy_row(ktp_value_t* value) {
        auto& row = value->value.row;
        for (uint32_t i = 0; i < row.column_count; ++i) {
            switch (row.columns[i].value.type) {
                case KTP_VALUE_U32: case KTP_VALUE_S32: case KTP_VALUE_U64: case KTP_VALUE_S64:
                case KTP_VALUE_FLOAT: case KTP_VALUE_POINT2D: case KTP_VALUE_POINT3D: break;
                default: return false;
            }
        }
        return copy_items(row.column_count, row.columns);
    }

    // Chooses the copy by value type. A new type that carries a pointer needs its own case here,
    // since the default leaves the value untouched.
    bool copy_value(ktp_value_t* value) {
        auto& v = value->value;
        switch (value->type) {
            case KTP_VALUE_FLOAT_ARRAY: return copy_items(v.float_array.count, v.float_array.items);
            case KTP_VALUE_STRING: return copy_text(v.string);
            case KTP_VALUE_STRING_ARRAY: {
                if (v.string_array.count == 0) return true;
                if (v.string_array.items == nullptr) return false;
                const char* const* source = v.string_array.items;
                // The pointer table is reserved first and the texts follow it. With 20 bytes used
                // and 8-byte pointers, the array "ab", "c" puts its table at 24 to 39, "ab" at 40
                // and "c" at 43, leaving 45 used.
                auto* pointers = static_cast<const char**>(
                    take(size_t(v.string_array.count) * sizeof(char*), alignof(char*)));
                if (pointers == nullptr) return false;
                for (uint32_t i = 0; i < v.string_array.count; ++i) {
                    // The old pointer goes into the new table first, because copy_text reads the
                    // text through that slot and then overwrites it with the address of the copy.
                    pointers[i] = source[i];
                    if (!copy_text(pointers[i])) return false;
                }
                v.string_array.items = pointers;
                return true;
            }
            case KTP_VALUE_POINT2D_ARRAY: return copy_items(v.point2d_array.count, v.point2d_array.items);
            case KTP_VALUE_POINT3D_ARRAY: return copy_items(v.point3d_array.count, v.point3d_array.items);
            case KTP_VALUE_BLOB: return copy_blob(value);
            case KTP_VALUE_STREAM_TYPE_LIST: return copy_items(v.stream_types.count, v.stream_types.items);
            case KTP_VALUE_STREAM_COLUMN_LIST:
                return copy_items(v.stream_columns.count, v.stream_columns.items);
            case KTP_VALUE_ROW: return copy_row(value);
            case KTP_VALUE_EXTENSION_LIST: return copy_items(v.extensions.count, v.extensions.items);
            case KTP_VALUE_PROPERTY_LIST:
            case KTP_VALUE_KEY_VALUE_LIST: return copy_items(v.key_texts.count, v.key_texts.items);
            case KTP_VALUE_U32_PAIR_LIST: return copy_items(v.u32_pairs.count, v.u32_pairs.items);
            case KTP_VALUE_LED_CONF_LIST: return copy_items(v.led_confs.count, v.led_confs.items);
            case KTP_VALUE_REGION_GROUP_CONF_LIST:
                return copy_items(v.region_groups.count, v.region_groups.items);
            default: return true;  // held inside the value
        }
    }

    tracker_t* tracker_;
    // Bytes taken from the start of the area, padding included. It begins at zero for each
    // response, so a newly captured response overwrites the previous one.
    size_t used_ = 0;
    bool large_blob_taken_ = false;
};

// A response handed to its command never points into the parser's storage.
void capture_failed(tracker_t* tracker, ktp_package_t* out, const ktp_package_t& package,
                    tracker_error_t* status, tracker_error_t error) {
    *out = package;
    // The header fields copied above stay readable, but a count of zero keeps the command away
    // from values that were refused or only partly copied.
    out->value_count = 0;
    out->values = reinterpret_cast<ktp_value_t*>(tracker->response_area);
    *status = error;
}

}  // namespace

// Results beyond the table count as internal errors, so a parser result added later cannot read
// past its end.
tracker_error_t tracker_error_from_parser_result(uint32_t result) {
    return result < sizeof kParserResults / sizeof kParserResults[0] ? kParserResults[result]
                                                                       : TRACKER_ERROR_INTERNAL;
}

// Writes out and status only when the awaited response turns up, even a refused one. The caller
// must therefore preset status to tell "not yet arrived" from an outcome.
tracker_error_t dispatch_package(tracker_t* tracker, uint32_t parsed, ktp_package_t* package, bool capture,
                                 uint32_t awaited, ktp_package_t* out, tracker_error_t* status) {
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    if (parsed != KTP_PARSER_OK) {
        result = tracker_error_from_parser_result(parsed);
        TRACKER_REPORT(tracker->logging, result, "parse_all_added_data");
    } else {
        tracker_error_t dispatched = TRACKER_ERROR_NO_ERROR;
        if (package->kind == KTP_PACKAGE_STREAM_DATA) {
            const uint32_t index = package->stream_index;
            // A row whose index is out of range or has no decoder is dropped without an error, so
            // an unhandled stream does not fail the drain.
            if (index < sizeof kDecoders / sizeof kDecoders[0] && kDecoders[index] != nullptr)
                dispatched = kDecoders[index](tracker, package->value_count, package->values);
        } else if (package->kind == KTP_PACKAGE_NOTIFICATION) {
            dispatched = process_notification(tracker, package->notification_type, package->value_count,
                                              package->values);
        }
        if (dispatched != TRACKER_ERROR_NO_ERROR) {
            TRACKER_REPORT(tracker->logging, dispatched, "parse_all_added_data");
            result = dispatched;
        }
    }
    // Only a response answers a request: a row or a notification that happens to
    // carry the awaited id is no answer.
    if (!capture || package->kind != KTP_PACKAGE_RESPONSE || package->transaction_id != awaited) return result;
    // A refused packet can still carry the awaited id. The command then gets the parser's error at
    // once, and the drain returns the same one.
    if (parsed != KTP_PARSER_OK) {
        capture_failed(tracker, out, *package, status, tracker_error_from_parser_result(parsed));
        return result;
    }
    response_copy copy(tracker);
    // A response that cannot be copied fails only its command: status becomes an internal error
    // while the drain's result stays as it was.
    if (!copy.copy(package)) {
        TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "parse_all_added_data");
        capture_failed(tracker, out, *package, status, TRACKER_ERROR_INTERNAL);
        return result;
    }
    *out = *package;
    *status = TRACKER_ERROR_NO_ERROR;
    return result;
}

// Runs until the parser asks for more data. An error does not stop it, so packets behind a bad one
// are still handled, and the first error is what it returns: success, not supported, internal
// gives not supported.
tracker_error_t parse_all_added_data(tracker_t* tracker, bool awaiting, uint32_t awaited,
                                     ktp_package_t* out, tracker_error_t* status, bool* records) {
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    // Without a place for both the package and its status nothing is captured, and a matching
    // response is just parsed and passed over.
    const bool capture = awaiting && out != nullptr && status != nullptr;
    for (;;) {
        // Fresh for every packet: a packet refused before its header is read must
        // not pass for the one before it.
        ktp_package_t package;
        std::memset(&package, 0, sizeof package);
        const uint32_t parsed = ktp_parser_parse(tracker->parser, &package);
        if (parsed == KTP_PARSER_NEED_MORE_DATA) break;
        // Set for a stream row or notification that parsed, even if its handler then fails. It is
        // never cleared here, so the caller has to start it at false.
        if (records != nullptr && parsed == KTP_PARSER_OK && package.kind != KTP_PACKAGE_RESPONSE) *records = true;
        const tracker_error_t dispatched =
            dispatch_package(tracker, parsed, &package, capture, awaited, out, status);
        if (result == TRACKER_ERROR_NO_ERROR) result = dispatched;
    }
    return result;
}

// Receive callback; context must be the tracker whose parser is to be fed. It awaits no response,
// so one arriving this way is parsed and discarded.
bool on_subscription_data(const void* data, size_t length, void* context) {
    auto* tracker = static_cast<tracker_t*>(context);
    if (ktp_parser_add_data(tracker->parser, data, length) != KTP_PARSER_OK) {
        TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "on_subscription_data");
        return false;
    }
    const tracker_error_t drained = parse_all_added_data(tracker, false, 0, nullptr, nullptr);
    // The drain has already run to its end here, so a false result does not mean that later
    // packets were skipped.
    return TRACKER_RELAY(tracker->logging, drained, "on_subscription_data") == TRACKER_ERROR_NO_ERROR;
}

// Reads what the connection has and dispatches it, without ever waiting for the mutex. No error
// can also mean that nothing was read, because a command or another holder of the mutex had
// precedence.
tracker_error_t tracker_process_data(tracker_t* tracker) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (tracker->closing.load()) return TRACKER_ERROR_CONNECTION_FAILED;
    if (tracker_reentrant(tracker)) return TRACKER_ERROR_NO_ERROR;
    // A waiting command reads the connection itself: it goes first.
    if (tracker->commands_waiting.load() > 0) return TRACKER_ERROR_NO_ERROR;
    if (tracker->mutex == nullptr || sif_mutex_try_lock(tracker->mutex) != 1) return TRACKER_ERROR_NO_ERROR;
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    // Checked only once the mutex is held. From here on each branch sets result instead of
    // returning, so that the single unlock below is always reached.
    if (tracker->command_client == nullptr || tracker->parser == nullptr) {
        result = TRACKER_ERROR_CONNECTION_FAILED;
    } else if (transport_client_receive(tracker->command_client, on_subscription_data, tracker) !=
               TRANSPORT_ERROR_NO_ERROR) {
        result = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED, "tracker_process_data");
    }
    sif_mutex_unlock(tracker->mutex);
    return result;
}
