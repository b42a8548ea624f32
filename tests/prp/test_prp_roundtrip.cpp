// Every operation with every identifier, filled from the layout tables, survives
// encode and decode; older layout generations decode with their defaults.
#include <gtest/gtest.h>

#include <set>

#include "prp/prp_layout.h"
#include "prp_record_walk.h"
#include "prp_test_support.h"

using namespace prp_test;
namespace layout = prp_layout;

namespace {

struct round_trip_case {
    prp_operation_enum_t operation;
    uint32_t id;  // stream, property, command or compound stream; unused otherwise
};

// Builds the parameter list by operation. Operations with a selectable record get one case per
// identifier, and the default branch gives the others a single case with id 0.
std::vector<round_trip_case> all_cases() {
    std::vector<round_trip_case> cases;
    for (uint32_t op = 0; op < PRP_OPERATIONCOUNT; ++op) {
        auto o = prp_operation_enum_t(op);
        switch (o) {
        case PRP_OPERATION_ENUM_STREAM_PACKAGE:
            // Some stream numbers may have no record. They are left out here because fill_message
            // asserts that a record exists.
            for (uint32_t s = 0; s < PRP_STREAMCOUNT; ++s)
                if (layout::stream_record(s)) cases.push_back({o, s});
            break;
        case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
        case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
        case PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE:
            for (uint32_t p = 0; p < PRP_PROPERTYCOUNT; ++p) cases.push_back({o, p});
            break;
        case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE:
            for (uint32_t p : {0u, 9u, 4u}) cases.push_back({o, p});
            break;
        case PRP_OPERATION_ENUM_COMMAND_REQUEST:
        case PRP_OPERATION_ENUM_COMMAND_RESPONSE:
            for (uint32_t c = 0; c < PRP_COMMANDCOUNT; ++c) cases.push_back({o, c});
            break;
        case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
            for (uint32_t c = 0; c < PRP_COMPOUNDSTREAMCOUNT; ++c) cases.push_back({o, c});
            break;
        default:
            cases.push_back({o, 0});
        }
    }
    return cases;
}

// The record a case carries, with the memory it lives in.
const layout::record* value_record(const round_trip_case& c, prp_message_t& m, void** at) {
    // Besides finding the record, this stores the identifier in the message, which the encoder
    // needs to choose the same record. `at` is left untouched when the result is null.
    auto& p = m.payload;
    switch (c.operation) {
    case PRP_OPERATION_ENUM_STREAM_PACKAGE:
        p.stream_package.stream = prp_stream_enum_t(c.id);
        *at = &p.stream_package.record;
        return layout::stream_record(c.id);
    // Both operations use the property_notification member of the payload, so a set request needs
    // no member of its own.
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
        p.property_notification.property = prp_property_enum_t(c.id);
        *at = &p.property_notification.value;
        return layout::property_record(c.id);
    case PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE:
        p.property_get_response.property = prp_property_enum_t(c.id);
        *at = &p.property_get_response.value;
        return layout::property_record(c.id);
    case PRP_OPERATION_ENUM_COMMAND_REQUEST:
        p.command_request.command = prp_command_enum_t(c.id);
        *at = &p.command_request.request;
        return layout::command_request_record(c.id);
    case PRP_OPERATION_ENUM_COMMAND_RESPONSE:
        p.command_response.command = prp_command_enum_t(c.id);
        *at = &p.command_response.response;
        return layout::command_response_record(c.id);
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        p.compound_stream_package.compound_stream = prp_compound_stream_enum_t(c.id);
        *at = &p.compound_stream_package.record;
        return layout::compound_stream_record(c.id);
    default:
        // No separate value record exists for these operations. fill_message returns before it
        // gets here for them, and the round-trip test skips its generation loop on null.
        return nullptr;
    }
}

// Fills one message completely from the generator. Operations without a value record are finished
// in the switch and return early; the rest fall through to the shared code, which looks up the
// record and fills it from its table.
void fill_message(const round_trip_case& c, filler& f, prp_message_t& m) {
    prp_init_message(&m);
    m.transaction_id = f.next();
    m.operation = c.operation;
    auto& p = m.payload;
    switch (c.operation) {
    case PRP_OPERATION_ENUM_INVALID_OPERATION:
        p.invalid_operation = f.next();
        return;
    case PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE:
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST:
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST:
        // Only carried: any value passes.
        f.fill(*layout::operation_record(c.operation), &p);
        return;
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE: {
        auto& r = p.property_enumeration_response;
        // The error stays within 0 to 19 here, while the get and command responses below take any
        // 32-bit value.
        r.error = prp_error_enum_t(f.next() % 20);
        r.property = prp_property_enum_t(c.id);
        if (c.id == PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) {
            // The modulus gives counts from 0 to 32. Every slot gets a whole number below 1000,
            // which a float holds exactly, whether or not the count reaches it.
            r.values.advanced_gaze_output_frequency.count = int32_t(f.next() % 33);
            for (auto& v : r.values.advanced_gaze_output_frequency.frequencies) v = float(f.next() % 1000);
        } else if (c.id == PRP_PROPERTY_ENUM_INVALID) {
            r.values.invalid.count = int32_t(f.next() % 33);
        }
        return;
    }
    default:
        break;
    }
    // The error sits beside the value record rather than in it, so filling the record would leave
    // it at zero.
    if (c.operation == PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE) p.property_get_response.error = prp_error_enum_t(f.next());
    if (c.operation == PRP_OPERATION_ENUM_COMMAND_RESPONSE) p.command_response.error = prp_error_enum_t(f.next());
    void* at = nullptr;
    const layout::record* r = value_record(c, m, &at);
    ASSERT_NE(r, nullptr);
    f.fill(*r, at);
    // The type of this response's value depends on its property. The property is therefore drawn
    // after the general fill, within the known range, and the value is then filled from that
    // property's own record. Drawing it earlier would let the fill replace it and leave value and
    // property out of step.
    if (c.operation == PRP_OPERATION_ENUM_COMMAND_RESPONSE && c.id == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START) {
        auto& start = p.command_response.response.property_notifications_start;
        start.property = prp_property_enum_t(f.next() % PRP_PROPERTYCOUNT);
        f.fill(*layout::property_record(start.property), &start.value);
    }
}

// Test names must be unique within the suite, so the identifier is appended to the operation
// without its common prefix: a command request with id 3 becomes COMMAND_REQUEST_3.
std::string case_name(const testing::TestParamInfo<round_trip_case>& info) {
    std::string name = string_from_prp_operation_enum(info.param.operation);
    name = name.substr(std::string("PRP_OPERATION_ENUM_").size());
    return name + "_" + std::to_string(info.param.id);
}

class PrpRoundTrip : public testing::TestWithParam<round_trip_case> {};

// Each seed goes through three paths: newest to newest, an older writer to a newest reader, and a
// newest writer to an older reader. `frame` and `old` stay alive during their comparisons because
// decoded texts can point into them.
TEST_P(PrpRoundTrip, EncodesAndDecodesEveryFieldAtEveryGeneration) {
    const round_trip_case c = GetParam();
    log_capture log;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Seed and identifier together give the start value, so cases differ yet repeat from run
        // to run: seed 2 with id 3 starts at 15841.
        filler f(seed * 7919 + c.id, seed == 1);  // the first pass fills every list to capacity
        auto original = std::make_unique<prp_message_t>();
        fill_message(c, f, *original);

        bytes frame = encode(*original, log);
        ASSERT_FALSE(frame.empty());
        auto decoded = std::make_unique<prp_message_t>();
        size_t consumed = 0;
        ASSERT_EQ(prp_deserialize(frame.data(), frame.size(), decoded.get(), &consumed, log.setup()),
                  PRP_ERROR_NO_ERROR);
        EXPECT_EQ(consumed, frame.size());
        EXPECT_EQ(diff_messages(*original, *decoded), "");

        // Each older generation, written and read back by a newest reader, keeps
        // the fields it has.
        void* at = nullptr;
        // The call writes the identifier the message already has, so the original is unchanged;
        // what is wanted here is the record's number of generations.
        const layout::record* r = value_record(c, *original, &at);
        // The newest generation is left out because the pass above covers it. A record with three
        // generations runs g = 0 and 1, and one with a single generation skips the loop.
        for (int g = 0; r && g + 1 < r->generations; ++g) {
            SCOPED_TRACE("generation " + std::to_string(g));
            bytes old = encode(*original, log, g);
            ASSERT_FALSE(old.empty());
            ASSERT_EQ(prp_deserialize(old.data(), old.size(), decoded.get(), &consumed, log.setup()),
                      PRP_ERROR_NO_ERROR);
            EXPECT_EQ(diff_messages(*original, *decoded, g), "");
            // And a reader of that generation takes no newer words from a newest frame.
            ASSERT_EQ(prp_deserialize_version(g, frame.data(), frame.size(), decoded.get(), &consumed, log.setup()),
                      PRP_ERROR_NO_ERROR);
            // Passing g limits the comparison to fields which that generation has; the original
            // also holds newer ones that this reader does not take.
            EXPECT_EQ(diff_messages(*original, *decoded, g), "");
        }
    }
    // The log is shared by all seeds and generations, so one entry from any of these calls fails
    // the case.
    EXPECT_TRUE(log.entries.empty());
}

INSTANTIATE_TEST_SUITE_P(AllRecords, PrpRoundTrip, testing::ValuesIn(all_cases()), case_name);

// The tables themselves: every word inside its block, no word claimed twice, every
// member inside its record.
void check_record(const layout::record& r, std::set<const layout::record*>& seen, bool element = false) {
    // Element records can be shared by several lists; remembering visited ones checks each once
    // and also ends the recursion.
    if (!seen.insert(&r).second) return;
    SCOPED_TRACE(r.name);
    // Sizes must grow strictly, since a reader tells generations apart by how long a block is.
    for (int g = 1; g < r.generations; ++g) EXPECT_GT(r.sizes[g], r.sizes[g - 1]);
    std::set<uint32_t> words;
    for (uint16_t i = 0; i < r.field_count; ++i) {
        const layout::field& f = r.fields[i];
        // `count` is the number of 4-byte words taken in the block, and `bytes_in_memory` the room
        // taken in the C struct. The two differ by kind: a text takes one word, its tail offset,
        // but f.n bytes of memory.
        uint32_t count = 1, bytes_in_memory = 0;
        switch (f.k) {
        case layout::kind::w32: count = f.n; bytes_in_memory = 4 * f.n; break;
        case layout::kind::flag: count = f.n; bytes_in_memory = f.n; break;
        case layout::kind::w64: count = 2 * f.n; bytes_in_memory = 8 * f.n; break;
        case layout::kind::text: bytes_in_memory = f.n; break;
        case layout::kind::text_ptr: bytes_in_memory = sizeof(char*); break;
        case layout::kind::blob: count = 2; bytes_in_memory = sizeof(prp_blob_t); break;
        case layout::kind::list: count = 2; bytes_in_memory = f.n * f.stride; break;
        case layout::kind::inline_list:
            // The elements lie in the block itself after a count word. With room for 2 elements of
            // 12 bytes this is 1 + 2 * 3 = 7 words.
            count = 1 + f.n * f.element->sizes[0] / 4;
            bytes_in_memory = f.n * f.stride;
            break;
        // Two words are occupied in the block without a counterpart in memory, so
        // `bytes_in_memory` stays 0.
        case layout::kind::reserved_list: count = 2; break;
        case layout::kind::zero: break;
        }
        for (uint32_t w = f.word; w < f.word + count; ++w) {
            EXPECT_TRUE(words.insert(w).second) << "word " << w << " claimed twice";
            // The limit is the block size of the generation that brought the field in, so a
            // 164-byte block allows words 0 to 40. Checking against the newest size would miss a
            // field placed beyond its own generation.
            EXPECT_LT(w * 4, r.sizes[f.generation]) << "word " << w << " outside its block";
            // List elements are packed without a size word of their own, so their first field may
            // use word 0.
            if (!element) {
                EXPECT_NE(w, 0u) << "word 0 is the block size";
            }
        }
        EXPECT_LE(f.offset + bytes_in_memory, r.memory_size);
        if (f.k == layout::kind::list || f.k == layout::kind::inline_list) {
            EXPECT_LE(f.count_offset + 4, r.memory_size);
            // Elements are reached by stepping `stride` bytes through an array of structs; a
            // different value would land inside a neighbour.
            EXPECT_EQ(f.stride, f.element->memory_size);
            check_record(*f.element, seen, true);
        }
    }
}

TEST(PrpLayout, EveryWordOfEveryBlockBelongsToOneFieldInsideTheBlock) {
    std::set<const layout::record*> seen;
    auto check = [&](const layout::record* r) {
        // The lookups return null for identifiers without a record, and these are passed over.
        if (r) check_record(*r, seen);
    };
    for (uint32_t i = 0; i < PRP_STREAMCOUNT; ++i) check(layout::stream_record(i));
    for (uint32_t i = 0; i < PRP_COMPOUNDSTREAMCOUNT; ++i) check(layout::compound_stream_record(i));
    for (uint32_t i = 0; i < PRP_PROPERTYCOUNT; ++i) check(layout::property_record(i));
    for (uint32_t i = 0; i < PRP_COMMANDCOUNT; ++i) {
        check(layout::command_request_record(i));
        check(layout::command_response_record(i));
    }
    for (uint32_t i = 0; i < PRP_OPERATIONCOUNT; ++i) check(layout::operation_record(i));
    // Guards against a test that passes because the lookups found next to nothing.
    EXPECT_GT(seen.size(), 40u);
}

}  // namespace
