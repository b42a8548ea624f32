// Fills and compares messages by walking the layout tables, so that a round trip
// covers every field of every record without a line per record.
#pragma once

#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "prp/prp_layout.h"

namespace prp_test {

using prp_layout::field;
using prp_layout::kind;
using prp_layout::record;

// Random content for records; keeps the strings and blobs it hands out alive.
class filler {
public:
    // The standard fixes the output of mt19937, so a failing seed can be replayed. With full_lists
    // set, each list is filled to its capacity instead of to a few elements.
    explicit filler(uint32_t seed, bool full_lists = false) : rng_(seed), full_(full_lists) {}

    void fill(const record& r, void* rec) { fill_fields(r, static_cast<uint8_t*>(rec)); }
    uint32_t next() { return uint32_t(rng_()); }

private:
    // Values are copied in by byte offset, so the record needs no type here. The function calls
    // itself for list elements, whose offsets are relative to the element and not to the outer
    // record.
    void fill_fields(const record& r, uint8_t* rec) {
        for (uint16_t i = 0; i < r.field_count; ++i) {
            const field& f = r.fields[i];
            uint8_t* to = rec + f.offset;
            switch (f.k) {
            case kind::w32:
                for (uint32_t j = 0; j < f.n; ++j) put(to + 4 * j, next());
                break;
            case kind::flag:
                for (uint32_t j = 0; j < f.n; ++j) {
                    // The value goes through a real bool because a bool object may only hold 0 or
                    // 1; a random byte copied into it would be invalid to read.
                    bool b = next() & 1;
                    std::memcpy(to + j, &b, 1);
                }
                break;
            case kind::w64:
                for (uint32_t j = 0; j < f.n; ++j) {
                    uint64_t v = uint64_t(next()) << 32 | next();
                    std::memcpy(to + 8 * j, &v, 8);
                }
                break;
            case kind::text: {
                // One byte is held back for the terminator. A field of 64 bytes gets 0 to 63
                // characters, and whatever lies behind the terminator is left as it was.
                std::string s = text(f.n - 1);
                std::memcpy(to, s.c_str(), s.size() + 1);
                break;
            }
            case kind::text_ptr: {
                // The record stores only the pointer. Appending to a deque does not move its
                // existing elements, so earlier pointers stay valid; a vector could relocate short
                // strings, which keep their characters inside the object.
                const char* s = texts_.emplace_back(text(40)).c_str();
                std::memcpy(to, &s, sizeof s);
                break;
            }
            case kind::blob: {
                // About one blob in four stays null with size 0, so the empty case is covered too.
                // The others get 1 to 37 bytes, which includes lengths that are not a multiple of
                // four.
                prp_blob_t b{nullptr, 0};
                if (next() % 4 != 0) {
                    auto& data = blobs_.emplace_back(1 + next() % 37);
                    for (auto& c : data) c = uint8_t(next());
                    b = {data.data(), data.size()};
                }
                std::memcpy(to, &b, sizeof b);
                break;
            }
            case kind::list:
            case kind::inline_list: {
                // Big lists stay small unless asked for, to keep frames short.
                uint32_t cap = f.n;
                // A list with capacity 3 gets 0 to 3 elements, and one with capacity 64 gets 0 to
                // 5. Empty lists therefore occur unless full lists were requested.
                int32_t count = int32_t(full_ ? cap : next() % (cap < 6 ? cap + 1 : 6));
                // The count lives in the enclosing record, so its offset is applied to rec and not
                // to the start of the list.
                std::memcpy(rec + f.count_offset, &count, 4);
                for (int32_t j = 0; j < count; ++j) {
                    uint8_t* e = to + uint64_t(j) * f.stride;
                    fill_fields(*f.element, e);
                    // A filtered list keeps only identifiers below its limit.
                    if (f.policy == prp_layout::over::filter) put(e + f.element->fields[0].offset, next() % f.limit);
                }
                break;
            }
            // Nothing is written for these kinds, so the bytes keep what the caller put there
            // before filling.
            case kind::reserved_list:
            case kind::zero:
                break;
            }
        }
    }
    std::string text(uint32_t max) {
        std::string s(next() % (max + 1), ' ');
        // The characters run from '!' to 'z'. A zero can't occur among them, so the string's
        // length survives being read back as a C string.
        for (auto& c : s) c = char('!' + next() % 90);
        return s;
    }
    static void put(uint8_t* to, uint32_t v) { std::memcpy(to, &v, 4); }

    std::mt19937 rng_;
    bool full_;
    // Filled records point into these two containers, so the filler must outlive each record it
    // has filled.
    std::deque<std::string> texts_;
    std::deque<std::vector<uint8_t>> blobs_;
};

// Empty when equal, else the path of the first differing field. Fields of
// generations above `generation` are not compared.
inline std::string diff_records(const record& r, const void* a_, const void* b_, int generation = 99) {
    auto a = static_cast<const uint8_t*>(a_);
    auto b = static_cast<const uint8_t*>(b_);
    for (uint16_t i = 0; i < r.field_count; ++i) {
        const field& f = r.fields[i];
        if (f.generation > generation) continue;
        std::ostringstream where;
        where << r.name << ": field " << i << " (word " << f.word << ")";
        const uint8_t *x = a + f.offset, *y = b + f.offset;
        switch (f.k) {
        case kind::w32:
            // Words are compared bit by bit. A random word may be a NaN when read as a float, and
            // a NaN never equals itself in a floating-point comparison.
            if (std::memcmp(x, y, 4 * f.n)) return where.str();
            break;
        case kind::w64:
            if (std::memcmp(x, y, 8 * f.n)) return where.str();
            break;
        case kind::flag:
            for (uint32_t j = 0; j < f.n; ++j)
                if ((x[j] != 0) != (y[j] != 0)) return where.str();
            break;
        case kind::text:
            // The comparison stops at the terminator, because the bytes behind it carry no meaning
            // and may differ. The bound keeps it inside the field if no terminator is found.
            if (std::strncmp(reinterpret_cast<const char*>(x), reinterpret_cast<const char*>(y), f.n))
                return where.str() + " text";
            break;
        case kind::text_ptr: {
            const char *s, *t;
            std::memcpy(&s, x, sizeof s);
            std::memcpy(&t, y, sizeof t);
            // A null pointer matches only another null pointer, so null and an empty string are
            // reported as different.
            if ((s == nullptr) != (t == nullptr) || (s && std::strcmp(s, t))) return where.str() + " text";
            break;
        }
        case kind::blob: {
            prp_blob_t s, t;
            std::memcpy(&s, x, sizeof s);
            std::memcpy(&t, y, sizeof t);
            // A null pointer counts as size 0 whatever its size field says. Two empty blobs then
            // compare equal without memcmp being handed a null pointer.
            uint64_t sn = s.data ? s.size : 0, tn = t.data ? t.size : 0;
            if (sn != tn || (sn && std::memcmp(s.data, t.data, sn))) return where.str() + " blob";
            break;
        }
        case kind::list:
        case kind::inline_list: {
            int32_t n, m;
            std::memcpy(&n, a + f.count_offset, 4);
            std::memcpy(&m, b + f.count_offset, 4);
            // Unequal counts end the comparison here, so the loop below can't read past the used
            // elements of the shorter list.
            if (n != m) return where.str() + " count";
            for (int32_t j = 0; j < n; ++j) {
                // The result of the inner call is appended to the outer path, giving for example
                // "outer: field 3 (word 7) [2] inner: field 0 (word 0)".
                std::string d = diff_records(*f.element, x + uint64_t(j) * f.stride, y + uint64_t(j) * f.stride);
                if (!d.empty()) return where.str() + " [" + std::to_string(j) + "] " + d;
            }
            break;
        }
        case kind::reserved_list:
        case kind::zero:
            break;
        }
    }
    return {};
}

// Compares two whole messages through the same tables.
inline std::string diff_messages(const prp_message_t& a, const prp_message_t& b, int generation = 99) {
    if (a.transaction_id != b.transaction_id) return "transaction id";
    // The operation decides which union member is active, so both sides must agree on it before
    // the payloads are read.
    if (a.operation != b.operation) return "operation";
    const prp_operation_union_t &p = a.payload, &q = b.payload;
    // Enumeration responses are compared by hand here and return before the table lookup. Only the
    // frequency list has its values compared; for other properties the count is checked.
    if (a.operation == PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE) {
        const auto &x = p.property_enumeration_response, &y = q.property_enumeration_response;
        if (x.error != y.error || x.property != y.property) return "enumeration header";
        if (x.property == PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) {
            const auto &s = x.values.advanced_gaze_output_frequency, &t = y.values.advanced_gaze_output_frequency;
            if (s.count != t.count || std::memcmp(s.frequencies, t.frequencies, 4 * size_t(s.count)))
                return "frequencies";
        } else if (x.values.invalid.count != y.values.invalid.count) {
            return "enumeration count";
        }
        return {};
    }
    const record* op = prp_layout::operation_record(a.operation);
    if (!op) return "no operation record";
    // The operation's own record is compared before what it carries. In the switch below, the
    // stream, property or command of a alone picks the table that reads both sides.
    std::string d = diff_records(*op, &p, &q);
    if (!d.empty()) return d;
    switch (a.operation) {
    case PRP_OPERATION_ENUM_STREAM_PACKAGE:
        return diff_records(*prp_layout::stream_record(p.stream_package.stream), &p.stream_package.record,
                            &q.stream_package.record, generation);
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
    // Set requests share this branch and are read through the notification member, which relies on
    // both payloads having the same layout.
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
        return diff_records(*prp_layout::property_record(p.property_notification.property),
                            &p.property_notification.value, &q.property_notification.value);
    case PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE:
        return diff_records(*prp_layout::property_record(p.property_get_response.property),
                            &p.property_get_response.value, &q.property_get_response.value);
    case PRP_OPERATION_ENUM_COMMAND_REQUEST:
        return diff_records(*prp_layout::command_request_record(p.command_request.command),
                            &p.command_request.request, &q.command_request.request, generation);
    case PRP_OPERATION_ENUM_COMMAND_RESPONSE: {
        const auto &x = p.command_response, &y = q.command_response;
        d = diff_records(*prp_layout::command_response_record(x.command), &x.response, &y.response, generation);
        // This response carries a property value whose type depends on the property it names. One
        // table can't describe that, so the value is walked separately once the fixed part has
        // matched.
        if (!d.empty() || x.command != PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START) return d;
        const auto &s = x.response.property_notifications_start, &t = y.response.property_notifications_start;
        return diff_records(*prp_layout::property_record(s.property), &s.value, &t.value);
    }
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        return diff_records(*prp_layout::compound_stream_record(p.compound_stream_package.compound_stream),
                            &p.compound_stream_package.record, &q.compound_stream_package.record, generation);
    default:
        return {};
    }
}

}  // namespace prp_test
