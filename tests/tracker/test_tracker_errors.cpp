// Error names, the parser-result table, the report form, the parser's log and
// its one-block allocator cache.
#include <new>

#include "tracker_fixture.h"

namespace tracker_test {
namespace {

// The error's number is the index into this list, so the order of the list fixes the values 0 to
// 10 as well as the names. Numbers outside it give a text with the value in hex.
TEST(TrackerErrors, NamesAndUndefinedValues) {
    const char* const names[] = {
        "TRACKER_ERROR_NO_ERROR",          "TRACKER_ERROR_INTERNAL",           "TRACKER_ERROR_NOT_SUPPORTED",
        "TRACKER_ERROR_INVALID_PARAMETER", "TRACKER_ERROR_CONNECTION_FAILED",  "TRACKER_ERROR_BUFFER_TOO_SMALL",
        "TRACKER_ERROR_ALLOCATION_FAILED", "TRACKER_ERROR_OPERATION_FAILED",   "TRACKER_ERROR_FIRMWARE_NO_RESPONSE",
        "TRACKER_ERROR_BAD_STATE",         "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS",
    };
    for (int i = 0; i <= 10; ++i) EXPECT_STREQ(tracker_string_from_error(tracker_error_t(i)), names[i]);
    EXPECT_STREQ(tracker_string_from_error(tracker_error_t(11)), "Undefined tracker error (0xb).");
    // A negative value is printed as its unsigned 32-bit pattern.
    EXPECT_STREQ(tracker_string_from_error(tracker_error_t(-1)), "Undefined tracker error (0xffffffff).");
}

// The index is the parser's result code. Only 0 is success; codes that matter to a caller keep a
// meaning of their own, such as 17 for a bad state and 21 for too many subscribers, and the rest
// collapse into TRACKER_ERROR_INTERNAL.
TEST(TrackerErrors, ParserResultsMapThroughOneTable) {
    const tracker_error_t expected[] = {
        TRACKER_ERROR_NO_ERROR,          TRACKER_ERROR_INTERNAL,      TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_INTERNAL,      TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_INTERNAL,      TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_NOT_SUPPORTED,     TRACKER_ERROR_NOT_SUPPORTED, TRACKER_ERROR_OPERATION_FAILED,
        TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_NOT_SUPPORTED, TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_NOT_SUPPORTED,     TRACKER_ERROR_INTERNAL,      TRACKER_ERROR_BAD_STATE,
        TRACKER_ERROR_INVALID_PARAMETER, TRACKER_ERROR_INTERNAL,      TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_TOO_MANY_SUBSCRIBERS,
    };
    for (uint32_t r = 0; r < 22; ++r) EXPECT_EQ(tracker_error_from_parser_result(r), expected[r]) << r;
    // 22 is the first code past the table. It and the largest value must fall back to an internal
    // error instead of indexing beyond the end.
    EXPECT_EQ(tracker_error_from_parser_result(22), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(tracker_error_from_parser_result(0xFFFFFFFF), TRACKER_ERROR_INTERNAL);
}

// A tracker object with nothing but what the adapters and reports read.
struct bare_tracker {
    // Raw storage with the right size and alignment; the tracker is built in it directly, without
    // tracker_create and so without a connection.
    alignas(tracker_t) unsigned char memory[sizeof(tracker_t)];
    // Members initialize in declaration order, so memory has to stay above t.
    tracker_t* t = new (memory) tracker_t();
    log_capture log;
    int allocations = 0;
    int frees = 0;
    bare_tracker() {
        t->logging = log.setup();
        // Set after the line above, which overwrites the whole logging structure.
        t->logging.source = "tracker";
        t->use_custom_alloc = true;
        // The context is this object's address, so a bare_tracker must not be copied or moved
        // while its tracker is in use.
        t->custom_alloc = {this,
                           [](void* c, size_t n) {
                               ++static_cast<bare_tracker*>(c)->allocations;
                               return std::malloc(n);
                           },
                           [](void* c, void* p) {
                               ++static_cast<bare_tracker*>(c)->frees;
                               std::free(p);
                           }};
    }
    // An object made by placement new needs its destructor called by hand. The storage is part of
    // bare_tracker and is not freed here.
    ~bare_tracker() { t->~tracker_t(); }
};

TEST(TrackerErrors, AReportNamesTheErrorTheFileLineAndFunction) {
    bare_tracker b;
    // Works only while the report stands on the very next line; anything inserted between the two
    // makes the expected number wrong.
    const int line = __LINE__ + 1;
    // The macro returns the error it reports, so a caller can report and return in one expression.
    EXPECT_EQ(TRACKER_REPORT(b.t->logging, TRACKER_ERROR_FIRMWARE_NO_RESPONSE, "process_until_response"),
              TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    ASSERT_EQ(b.log.entries.size(), 1u);
    const auto& e = b.log.entries[0];
    // The number in parentheses at the end is the error value as eight hex digits;
    // TRACKER_ERROR_FIRMWARE_NO_RESPONSE is 8.
    EXPECT_EQ(e.message, "TRACKER_ERROR_FIRMWARE_NO_RESPONSE in test_tracker_errors.cpp(" + std::to_string(line) +
                             "), process_until_response (00000008)");
    EXPECT_EQ(e.level, LOGGING_LEVEL_ERROR);
    EXPECT_EQ(e.source, "tracker");
    EXPECT_EQ(e.tags, std::vector<std::string>{"tracker"});
    // The macro logs from inside a lambda, whose function name is operator(). The name passed as
    // an argument appears only in the message.
    EXPECT_EQ(e.function, "operator()");
    EXPECT_EQ(e.file, "test_tracker_errors.cpp(" + std::to_string(line) + ")");
    // Passing on success reports nothing.
    EXPECT_EQ(TRACKER_RELAY(b.t->logging, TRACKER_ERROR_NO_ERROR, "x"), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(b.log.entries.size(), 1u);
    // Without a log function everything is dropped.
    b.t->logging.log = nullptr;
    // The error is still returned when there is nowhere to log it.
    EXPECT_EQ(TRACKER_REPORT(b.t->logging, TRACKER_ERROR_INTERNAL, "x"), TRACKER_ERROR_INTERNAL);
    tracker_ktp_log(b.t, 3, "dropped");
    EXPECT_EQ(b.log.entries.size(), 1u);
}

// Level 3 passes through, while 7 is outside the accepted range and becomes 0. The tag separates
// these lines from the tracker's own reports, and the function field stays empty.
TEST(TrackerErrors, ParserLogLinesKeepTheirLevelUnderTheKtpTag) {
    bare_tracker b;
    tracker_ktp_log(b.t, 3, "three");
    tracker_ktp_log(b.t, 7, "seven");
    tracker_ktp_log(b.t, 0, "zero");
    ASSERT_EQ(b.log.entries.size(), 3u);
    EXPECT_EQ(b.log.entries[0].level, 3);
    EXPECT_EQ(b.log.entries[1].level, 0);
    EXPECT_EQ(b.log.entries[2].level, 0);
    for (const auto& e : b.log.entries) {
        EXPECT_EQ(e.source, "tracker");
        EXPECT_EQ(e.tags, std::vector<std::string>{"ktp"});
        EXPECT_TRUE(e.function.empty());
    }
    EXPECT_EQ(b.log.entries[0].message, "three");
}

// Walks the cache through its states by counting what reaches the underlying allocator: a block
// idle in the cache, one in use beside a second, and one replaced because it is too small.
TEST(TrackerErrors, TheParserBlockCacheAllocatesOnlyForLargerOrConcurrentBlocks) {
    bare_tracker b;
    void* first = tracker_ktp_alloc(b.t, 5000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(b.allocations, 1);
    tracker_ktp_free(b.t, first);
    // The freed block stays with the tracker for the next request, so the allocator has not seen
    // it come back.
    EXPECT_EQ(b.frees, 0);
    EXPECT_EQ(tracker_ktp_alloc(b.t, 3000), first);  // reused without allocating
    EXPECT_EQ(b.allocations, 1);
    // A second block while the first is held is a plain one, released on free.
    void* second = tracker_ktp_alloc(b.t, 100);
    EXPECT_EQ(b.allocations, 2);
    tracker_ktp_free(b.t, second);
    EXPECT_EQ(b.frees, 1);
    // The first block returns to the cache, so the count of frees stays at 1 until a larger
    // request replaces it.
    tracker_ktp_free(b.t, first);
    // Too small for 8000: released, and the new block is cached instead.
    void* larger = tracker_ktp_alloc(b.t, 8000);
    EXPECT_EQ(b.allocations, 3);
    EXPECT_EQ(b.frees, 2);
    // cached_block names the cached block even while it is in use; cached_block_free is set only
    // while it is idle, as the check after the free shows.
    EXPECT_EQ(b.t->cached_block, larger);
    EXPECT_EQ(b.t->cached_block_size, 8000u);
    tracker_ktp_free(b.t, larger);
    EXPECT_EQ(b.t->cached_block_free, larger);
    // tracker_free goes past the cache to the allocator. The block is still cached and
    // bare_tracker does not release it, so the test has to.
    tracker_free(b.t, larger);
}

}  // namespace
}  // namespace tracker_test
