// Every framing and payload error, provoked and reported with its code and log line.
#include <gtest/gtest.h>

#include <functional>

#include "prp_test_support.h"

using namespace prp_test;

namespace {

// A valid gaze-point stream package, to be broken in one place.
bytes gaze_point_body() {
    // Counted from the start of the body, word 2 is the operation, word 3 the size of the first
    // tail, word 5 the stream and word 7 the size of the record block. The cases below overwrite
    // these positions. The body has 15 words, 60 bytes, and a frame around it has 72.
    bytes body = body_start(1, 1);
    add_words(body, {8, 3, 4});
    add_words(body, {24, 0, 10, 1, 0, 0, 4});
    add_words(body, {0});
    return body;
}

// A custom stream package whose record and tail are given.
bytes custom_body(std::initializer_list<uint32_t> record_and_tail) {
    // In the cases below the record is 16 bytes, with the blob's size and offset as its last two
    // words, followed by a tail of 8 bytes that starts with its own size. Five bytes at offset 4
    // would end at byte 9 of those 8, and offset 2 would fall inside the tail's size word.
    bytes body = body_start(1, 1);
    add_words(body, {8, 1, 4});
    add_words(body, record_and_tail);
    add_words(body, {0});
    return body;
}

// The bytes are taken by value, so the original stays intact. The index counts from the start of
// what is passed: on a framed message words 0 to 2 are the header, while on a bare body word 2 is
// the operation. Bodies are changed before they are framed.
bytes with_word(bytes b, size_t word, uint32_t value) {
    for (int i = 0; i < 4; ++i) b[4 * word + i] = uint8_t(value >> (8 * i));
    return b;
}

struct decode_case {
    const char* name;
    bytes frame;
    prp_error_t expected;
};

// Most cases break one thing and leave the rest of the chain consistent, so the expected code
// comes from that one check. Lambdas build the frames that need more than one changed word.
std::vector<decode_case> decode_cases() {
    const bytes good = framed(gaze_point_body());
    bytes header_only = {0x4b, 0x50, 0x52, 0x50, 0x2c, 0, 0, 0, 0x67, 0x50, 0x52, 0x50};
    std::vector<decode_case> cases = {
        {"12 bytes are not enough", header_only, PRP_ERROR_NEED_MORE_DATA},
        {"13 bytes with a bad magic", with_word(bytes(good.begin(), good.begin() + 13), 0, 0x5052504C),
         PRP_ERROR_INVALID_DATA},
        {"bad check word", with_word(good, 2, 0x12345678), PRP_ERROR_INVALID_DATA},
        {"truncated body", bytes(good.begin(), good.end() - 1), PRP_ERROR_NEED_MORE_DATA},
        {"body size below 4", framed({0, 0}), PRP_ERROR_INVALID_DATA},
        {"absurd body size", [&] {
             // The size and its check word are changed together, otherwise the check word would be
             // refused first. The added byte brings the data to the 13 needed for judging the
             // header. Asking for more data here would keep a reader waiting for a frame of almost
             // 4 GB.
             bytes b = with_word(with_word(header_only, 1, 0xfffffff0), 2, 0xfffffff0 ^ 0x5052504B);
             b.push_back(0);
             return b;
         }(), PRP_ERROR_INVALID_DATA},
        {"chain ends before the body does", [] {
             // The body already ends with its zero word. framed counts the second one in the
             // length, so the chain stops four bytes before the announced end.
             bytes body = gaze_point_body();
             add_words(body, {0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"size word jumps past the body", framed(with_word(gaze_point_body(), 7, 400)), PRP_ERROR_INVALID_DATA},
        {"size word shorter than itself", framed(with_word(gaze_point_body(), 3, 2)), PRP_ERROR_INVALID_DATA},
        {"header block shorter than 12", [] {
             // The first block carries one value word where body_start writes two. The blocks
             // behind it are well formed.
             bytes body;
             add_words(body, {8, 1, 4, 8, 3, 4, 24, 0, 10, 1, 0, 0, 4, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"operation 12", framed(with_word(gaze_point_body(), 2, 12)), PRP_ERROR_INVALID_DATA},
        {"no operation block", [] {
             // The chain ends right after the header block, so there is a transaction but nothing
             // for it to carry.
             bytes body = body_start(1, 1);
             add_words(body, {0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"value block missing its tail", [] {
             bytes body = body_start(1, 1);
             // The final zero stands where the value block's tail should give its size, which is
             // at least 4 even for an empty tail.
             add_words(body, {8, 3, 4, 24, 0, 10, 1, 0, 0, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"block shorter than its kind", [] {
             bytes body = body_start(1, 1);
             // One value word is left out and the size word says 20 to match, so the chain adds up
             // and only the comparison with the expected 24 bytes can fail.
             add_words(body, {8, 3, 4, 20, 0, 10, 1, 0, 4, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"compound-only stream package", framed(with_word(gaze_point_body(), 5, 12)), PRP_ERROR_INVALID_DATA},
        {"stream 34", framed(with_word(gaze_point_body(), 5, 34)), PRP_ERROR_INVALID_DATA},
        {"property 25", [] {
             bytes body = body_start(1, 2);
             // An empty value block and tail follow the identifier, so the chain is well formed up
             // to its zero word and only the identifier can be refused. The command and compound
             // stream cases below are built the same way.
             add_words(body, {8, 25, 4, 4, 4, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"command 33", [] {
             bytes body = body_start(1, 9);
             add_words(body, {8, 33, 4, 4, 4, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"compound stream 5", [] {
             bytes body = body_start(1, 11);
             add_words(body, {8, 5, 4, 4, 4, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"enumeration values for a property without any", [] {
             bytes body = body_start(1, 8);
             // The count of 1 matches the single value block that follows, so a missing block
             // can't be the reason for the refusal.
             add_words(body, {16, 0, 8, 1, 4, 8, 0, 4, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"enumeration count above 32", [] {
             bytes body = body_start(1, 8);
             add_words(body, {16, 0, 0, 33, 4});
             // All 33 value blocks are really present, each with an empty tail, so the frame isn't
             // short of data.
             for (int i = 0; i < 33; ++i) add_words(body, {4, 4});
             add_words(body, {0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"enumeration with fewer value blocks than its count", [] {
             bytes body = body_start(1, 8);
             // The count promises two values, but the zero word that ends the chain comes after
             // the first.
             add_words(body, {16, 0, 9, 2, 4, 8, 0, 4, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"blob past its tail", framed(custom_body({16, 5, 5, 4, 8, 1})), PRP_ERROR_INVALID_DATA},
        {"blob offset inside the tail's size word", framed(custom_body({16, 5, 2, 2, 8, 1})),
         PRP_ERROR_INVALID_DATA},
        {"blob offset past its tail", framed(custom_body({16, 5, 1, 0xfffffff0, 8, 1})), PRP_ERROR_INVALID_DATA},
        {"text offset past its tail", [] {
             bytes body = body_start(1, 2);
             // The value block holds the text's offset, 12, while its tail has only 8 bytes, size
             // word included.
             add_words(body, {8, 8, 4, 8, 12, 8, 0x41414141, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"text not terminated inside its tail", [] {
             bytes body = body_start(1, 2);
             // The offset is valid and the four characters fill the tail to its end. The zero word
             // behind it belongs to the chain, so the search for a terminator must not run on into
             // it.
             add_words(body, {8, 8, 4, 8, 4, 8, 0x41414141, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"list elements past the tail", [] {
             bytes body = body_start(1, 1);
             // Two elements of 24 bytes are announced at offset 4, while the tail has four bytes
             // behind its size word.
             add_words(body, {8, 10, 4, 24, 0, 1, 1, 2, 4, 8, 0, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"negative list count", [] {
             bytes body = body_start(1, 1);
             // The count reads as -1 when signed. It must be refused as such and not treated as an
             // empty list, although the empty tail would suit one.
             add_words(body, {8, 10, 4, 24, 0, 1, 1, 0xffffffff, 4, 4, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"device log text outside the tail", [] {
             bytes body = body_start(1, 1);
             // The single entry lies completely inside the 16-byte tail. Its text offset of 200
             // doesn't, so offsets inside list elements need the same range check as those in the
             // record.
             add_words(body, {8, 32, 4, 12, 1, 4, 16, 0, 1, 200, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"stimulus points above their capacity", [] {
             bytes body = body_start(1, 2);
             // This list sits inside the block itself. Its size word, its count and 32 points of
             // 36 bytes make 1160, so the block has the right size and only the count of 33 is
             // wrong.
             add_words(body, {8, 19, 4, 1160, 33});
             for (int i = 0; i < 32 * 9; ++i) add_words(body, {0});
             add_words(body, {4, 0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
        {"hardware unit list above its capacity", [] {
             bytes body = body_start(1, 2);
             add_words(body, {8, 12, 4, 24, 1, 4, 0, 4 + 232 + 65 * 8, 0});
             add_words(body, {4 + 232 + 65 * 8});
             // The unit list starts at offset 236, right after the tail's size word and the 232
             // bytes of these 58 words. All 65 units of 8 bytes are present, so the refusal comes
             // from the capacity and not from a range check.
             for (int i = 0; i < 58; ++i) add_words(body, {i == 42 ? 65u : i == 43 ? 236u : 0u});
             for (int i = 0; i < 65 * 2; ++i) add_words(body, {0});
             add_words(body, {0});
             return framed(body);
         }(), PRP_ERROR_INVALID_DATA},
    };
    return cases;
}

TEST(PrpDecodeErrors, EachBadFrameIsRefusedWithItsCodeAndLogged) {
    for (const auto& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        log_capture log;
        auto m = std::make_unique<prp_message_t>();
        // Starting from 99 shows that a failed call sets the count to zero, so a caller that drops
        // the consumed bytes anyway loses nothing.
        size_t consumed = 99;
        EXPECT_EQ(prp_deserialize(c.frame.data(), c.frame.size(), m.get(), &consumed, log.setup()), c.expected);
        EXPECT_EQ(consumed, 0u);
        // An incomplete frame is the normal state between two reads, so it must not leave a log
        // line each time.
        if (c.expected == PRP_ERROR_NEED_MORE_DATA) {
            EXPECT_TRUE(log.entries.empty());
            continue;
        }
        // Exactly one entry is expected, so an error is logged once on its way out and not again
        // by each caller it passes.
        ASSERT_EQ(log.entries.size(), 1u);
        const log_entry& e = log.entries[0];
        EXPECT_EQ(e.level, LOGGING_LEVEL_ERROR);
        EXPECT_EQ(e.source, "prp-client");
        EXPECT_EQ(e.message, "PRP_ERROR_INVALID_DATA (00000004)");
        EXPECT_EQ(e.function, "prp_deserialize_version");
        EXPECT_EQ(e.file.rfind("prp_deserialize(", 0), 0u) << e.file;
        EXPECT_EQ(e.tags, std::vector<std::string>{"PRP"});
    }
}

TEST(PrpDecodeErrors, ArgumentsAreChecked) {
    log_capture log;
    const bytes frame = framed(gaze_point_body());
    auto m = std::make_unique<prp_message_t>();
    size_t consumed = 0;
    logging_setup silent{nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(prp_deserialize(frame.data(), frame.size(), m.get(), &consumed, silent), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_deserialize(nullptr, frame.size(), m.get(), &consumed, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_deserialize(frame.data(), frame.size(), nullptr, &consumed, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_deserialize(frame.data(), frame.size(), m.get(), nullptr, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    // Four calls fail but only three are logged, since the first has no log function to report
    // through.
    ASSERT_EQ(log.entries.size(), 3u);
    EXPECT_EQ(log.entries[0].message, "PRP_ERROR_INVALID_PARAMETER (00000003)");
}

TEST(PrpDecodeErrors, FrameFollowedByTheStartOfAnotherReportsItsOwnLength) {
    log_capture log;
    bytes data = framed(gaze_point_body());
    const size_t first = data.size();
    bytes second = framed(custom_body({16, 5, 0, 0, 4}));
    // The 20 bytes cover the second frame's header and the start of its body. The first call must
    // report 72 bytes, not the 92 in the buffer, because the next frame is looked for at that
    // position.
    data.insert(data.end(), second.begin(), second.begin() + 20);
    auto m = std::make_unique<prp_message_t>();
    size_t consumed = 0;
    EXPECT_EQ(prp_deserialize(data.data(), data.size(), m.get(), &consumed, log.setup()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(consumed, first);
    EXPECT_EQ(prp_deserialize(data.data() + first, data.size() - first, m.get(), &consumed, log.setup()),
              PRP_ERROR_NEED_MORE_DATA);
}

TEST(PrpDecodeErrors, ListsAboveTheirCapacityAreCut) {
    // 70 faces announced, 64 present: the record keeps 64.
    bytes body = body_start(1, 1);
    // The tail has 1536 bytes for faces, while 70 of them would need 1680. The count must
    // therefore be cut to 64 before the range is checked, or the frame would be refused. The
    // hardware unit list in decode_cases shows that not every list is cut this way.
    add_words(body, {8, 10, 4, 24, 0, 1, 1, 70, 4});
    add_words(body, {4 + 64 * 24});
    for (uint32_t i = 0; i < 64; ++i) add_words(body, {0, 0, 0, 0, i, 1});
    add_words(body, {0});
    const bytes frame = framed(body);
    log_capture log;
    auto m = std::make_unique<prp_message_t>();
    size_t consumed = 0;
    ASSERT_EQ(prp_deserialize(frame.data(), frame.size(), m.get(), &consumed, log.setup()), PRP_ERROR_NO_ERROR);
    const auto& faces = m->payload.stream_package.record.multiple_faces;
    EXPECT_EQ(faces.face_count, 64);
    EXPECT_EQ(faces.faces[63].id, 63u);
}

// --- encoder ---------------------------------------------------------------

struct encode_case {
    const char* name;
    // Runs on a message that prp_init_message has already prepared, so a case sets only the fields
    // that matter, and an empty function leaves the prepared message as it is.
    std::function<void(prp_message_t&)> fill;
    prp_error_t expected;
    const char* function;  // where the error is logged, or null when silent
    size_t buffer = 4096;
};

// Two codes divide these cases. Something the encoder has no layout for, such as an unknown
// identifier or values for a property that has none, gives PRP_ERROR_INTERNAL. Contents that can't
// be written, such as too high a count or a missing text, give PRP_ERROR_INVALID_PARAMETER.
std::vector<encode_case> encode_cases() {
    // A static variable can be used inside the lambdas below without being captured.
    static const char* const no_text = nullptr;
    return {
        {"operation 12", [](prp_message_t& m) { m.operation = PRP_OPERATIONCOUNT; }, PRP_ERROR_INTERNAL,
         "serialize_operation"},
        {"compound-only stream",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
             m.payload.stream_package.stream = PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER;
         },
         PRP_ERROR_INTERNAL, "serialize_stream_package"},
        {"compound stream 5",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
             m.payload.compound_stream_package.compound_stream = PRP_COMPOUNDSTREAMCOUNT;
         },
         PRP_ERROR_INTERNAL, "serialize_compound_stream_package"},
        {"property 25 in a get response",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
             m.payload.property_get_response.property = PRP_PROPERTYCOUNT;
         },
         PRP_ERROR_INTERNAL, "serialize_property"},
        {"property 25 in a notifications start response",
         [](prp_message_t& m) {
             // The property is nested in a command response here, yet the error is logged under
             // the same function as for a get response.
             m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
             m.payload.command_response.command = PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START;
             m.payload.command_response.response.property_notifications_start.property = PRP_PROPERTYCOUNT;
         },
         PRP_ERROR_INTERNAL, "serialize_property"},
        {"command 33 request",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
             m.payload.command_request.command = PRP_COMMANDCOUNT;
         },
         PRP_ERROR_INTERNAL, "serialize_command_request"},
        {"command 33 response",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
             m.payload.command_response.command = PRP_COMMANDCOUNT;
         },
         PRP_ERROR_INTERNAL, "serialize_command_response"},
        {"enumeration values for a property without any",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE;
             m.payload.property_enumeration_response.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
             m.payload.property_enumeration_response.values.invalid.count = 1;
         },
         PRP_ERROR_INTERNAL, "serialize_enumerable_property"},
        {"enumeration above 32 values",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE;
             m.payload.property_enumeration_response.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
             m.payload.property_enumeration_response.values.advanced_gaze_output_frequency.count = 33;
         },
         PRP_ERROR_INVALID_PARAMETER, "serialize_enumerable_property"},
        {"list count above the record's capacity",
         [](prp_message_t& m) {
             // The encoder refuses a count above the capacity, where the decoder may cut a list
             // that is too long.
             m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
             m.payload.stream_package.stream = PRP_STREAM_ENUM_IMAGE_COLLECTION;
             m.payload.stream_package.record.image_collection.image_count = 11;
         },
         PRP_ERROR_INVALID_PARAMETER, "serialize_stream_package"},
        {"device log entry without text",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
             m.payload.stream_package.stream = PRP_STREAM_ENUM_DEVICE_LOG;
             // The count of 1 makes the first entry part of the message, so its null text matters.
             m.payload.stream_package.record.device_log.count = 1;
             m.payload.stream_package.record.device_log.entries[0].text = no_text;
         },
         PRP_ERROR_INVALID_PARAMETER, "serialize_stream_package"},
        {"buffer of 15 bytes", [](prp_message_t&) {}, PRP_ERROR_BUFFER_TOO_SMALL, nullptr, 15},
        {"capacity below 16 bytes", [](prp_message_t&) {}, PRP_ERROR_BUFFER_TOO_SMALL, nullptr, 31},
        {"gaze point that does not fit, silently",
         [](prp_message_t& m) {
             // The frame header takes 12 bytes, the transaction block 16 and the stream block 12.
             // That fills the 40 bytes exactly, so the record is the first part that doesn't fit.
             m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
             m.payload.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
         },
         PRP_ERROR_BUFFER_TOO_SMALL, nullptr, 40},
        {"foveated sample that does not fit, logged",
         [](prp_message_t& m) {
             // The buffer is the same 40 bytes as in the gaze point case, but for this stream the
             // lack of space is logged. Both behaviours are pinned, so a change to either shows up
             // here.
             m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
             m.payload.stream_package.stream = PRP_STREAM_ENUM_WEARABLE_FOVEATED;
         },
         PRP_ERROR_BUFFER_TOO_SMALL, "serialize_stream_package", 40},
        {"terminator that does not fit",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
             m.payload.command_request.command = PRP_COMMAND_ENUM_STREAM_START;
         },
         PRP_ERROR_BUFFER_TOO_SMALL, nullptr, 59},
    };
}

TEST(PrpEncodeErrors, EachUnencodableMessageIsRefusedWithItsCode) {
    for (const auto& c : encode_cases()) {
        SCOPED_TRACE(c.name);
        auto m = std::make_unique<prp_message_t>();
        // Initialising has to come before fill, which would otherwise have its fields overwritten.
        prp_init_message(m.get());
        c.fill(*m);
        log_capture log;
        bytes buffer(c.buffer);
        // The encoder leaves the size untouched on failure, unlike the decoder, which resets its
        // count to zero. Callers can't take a needed buffer size from it.
        size_t size = 12345;
        EXPECT_EQ(prp_serialize(m.get(), buffer.size(), buffer.data(), &size, log.setup()), c.expected);
        EXPECT_EQ(size, 12345u) << "frame size written on failure";
        if (c.function == nullptr) {
            EXPECT_TRUE(log.entries.empty());
            continue;
        }
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].function, c.function);
        EXPECT_EQ(log.entries[0].file.rfind("prp_serialize(", 0), 0u);
        EXPECT_EQ(log.entries[0].message,
                  std::string(string_from_prp_error(c.expected)) + " (0000000" + char('0' + c.expected) + ")");
    }
}

TEST(PrpEncodeErrors, ArgumentsAreChecked) {
    log_capture log;
    auto m = std::make_unique<prp_message_t>();
    prp_init_message(m.get());
    uint8_t buffer[64];
    size_t size = 0;
    logging_setup silent{nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(prp_serialize(m.get(), sizeof buffer, buffer, &size, silent), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_serialize(nullptr, sizeof buffer, buffer, &size, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_serialize(m.get(), sizeof buffer, nullptr, &size, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_serialize(m.get(), sizeof buffer, buffer, nullptr, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(log.entries.size(), 3u);
    // The plain call passes through the function that takes a version, so the log names that one.
    EXPECT_EQ(log.entries[0].function, "prp_serialize_version");
    EXPECT_EQ(log.entries[0].message, "PRP_ERROR_INVALID_PARAMETER (00000003)");
}

TEST(PrpEncodeErrors, GrowingTheBufferAfterBufferTooSmallSucceeds) {
    // What callers do: double and retry.
    std::vector<uint8_t> image(10000, 7);
    auto m = std::make_unique<prp_message_t>();
    prp_init_message(m.get());
    m->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m->payload.stream_package.stream = PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE;
    m->payload.stream_package.record.primary_camera_image.image = {image.data(), image.size()};
    log_capture log;
    bytes buffer(256);
    size_t size = 0;
    prp_error_t err;
    // A failed attempt doesn't report the size it needed, so the buffer is doubled from 256 until
    // the frame fits. 8192 is too small for 10084 bytes, and 16384 is the next step. Any other
    // error ends the loop too and is caught by the check below.
    while ((err = prp_serialize(m.get(), buffer.size(), buffer.data(), &size, log.setup())) == PRP_ERROR_BUFFER_TOO_SMALL)
        buffer.resize(buffer.size() * 2);
    EXPECT_EQ(err, PRP_ERROR_NO_ERROR);
    EXPECT_EQ(buffer.size(), 16384u);
    // The parts are the frame header, the transaction block, the stream block, the record, the
    // size word of its tail, the image and the closing zero word, 10084 bytes in all. The image
    // length is a multiple of four, so no padding is added.
    EXPECT_EQ(size, 12u + 16 + 12 + 36 + 4 + 10000 + 4);
}

}  // namespace
