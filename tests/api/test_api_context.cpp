/*
 * Tests the API context and its log formatting through two fakes: a heap that records requests and
 * can refuse them, and a sink that stores the delivered lines. The fixture creates a context on
 * both before a test, then destroys it and checks that nothing is left allocated. Plain formatted
 * logging, the structured line with its source field, metadata and tags, and a bounded string copy
 * are compared character by character. LineRoom chooses the message length so that a known number
 * of characters is left, which puts the cut-offs at exact boundaries.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api_context.h"
#include "api/logging.h"

namespace {

struct Sink {
    std::vector<std::pair<int, std::string>> lines;
};

void sink_log(void* context, kavri_log_level_t level, const char* text) {
    static_cast<Sink*>(context)->lines.emplace_back(level, text);
}

// Counts every request and can be told to refuse them.
struct Heap {
    bool fail = false;
    std::vector<size_t> requests;
    std::set<void*> live;
};

void* heap_alloc(void* context, size_t size) {
    auto* heap = static_cast<Heap*>(context);
    // Recorded before the refusal, so a test sees the size asked for even when the caller gets
    // null.
    heap->requests.push_back(size);
    if (heap->fail) return nullptr;
    void* p = std::malloc(size);
    heap->live.insert(p);
    return p;
}

void heap_free(void* context, void* ptr) {
    auto* heap = static_cast<Heap*>(context);
    // Erasing gives 1 only for a live block, so a second free of the same pointer or a foreign
    // pointer fails here.
    EXPECT_EQ(heap->live.erase(ptr), 1u) << "freed what it did not allocate";
    std::free(ptr);
}

class ApiContext : public ::testing::Test {
protected:
    void SetUp() override {
        kavri_custom_alloc_t alloc{&heap, heap_alloc, heap_free};
        kavri_custom_log_t log{&sink, sink_log};
        ASSERT_EQ(internal_api_context_create(&api, &alloc, &log), KAVRI_ERROR_NO_ERROR);
        // Drops the context's own request, so tests see only what they cause. Its block stays in
        // live, which is why one live block is the resting state.
        heap.requests.clear();
    }
    void TearDown() override {
        // Must come before the check of live, as the context is itself a block of this heap.
        EXPECT_EQ(internal_api_context_destroy(api), KAVRI_ERROR_NO_ERROR);
        EXPECT_TRUE(heap.live.empty());
    }
    const std::string& only_line() {
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. With no line,
        // the static string gives the returned reference something to refer to. The reference ends
        // with the next clear of the sink.
        EXPECT_EQ(sink.lines.size(), 1u);
        static const std::string none;
        return sink.lines.empty() ? none : sink.lines.back().second;
    }
    Heap heap;
    Sink sink;
    kavri_api_t* api = nullptr;
};

TEST(ApiContextCreate, WithDefaultsAllocatesLogsNothingAndDestroys) {
    // A non-null start value shows that create really writes the pointer; the failure test below
    // uses it to see the pointer reset to null.
    kavri_api_t* api = reinterpret_cast<kavri_api_t*>(0x1);
    ASSERT_EQ(internal_api_context_create(&api, nullptr, nullptr), KAVRI_ERROR_NO_ERROR);
    ASSERT_NE(api, nullptr);
    void* p = internal_api_alloc(api, 64);
    ASSERT_NE(p, nullptr);
    internal_api_free(api, p);
    internal_api_log(api, KAVRI_LOG_LEVEL_ERROR, "goes nowhere");
    internal_logf(api, KAVRI_LOG_LEVEL_ERROR, "%s", std::string(1000, 'x').c_str());
    int64_t a = 0, b = 0;
    internal_system_clock(api, &a);
    internal_system_clock(api, &b);
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
    EXPECT_EQ(internal_api_context_destroy(api), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(internal_api_context_destroy(nullptr), KAVRI_ERROR_INVALID_PARAMETER);
}

// Has its own heap instead of the fixture, whose SetUp demands that create succeeds.
TEST(ApiContextCreate, AllocationFailureGives7AndClearsTheOutPointer) {
    Heap heap;
    heap.fail = true;
    kavri_custom_alloc_t alloc{&heap, heap_alloc, heap_free};
    kavri_api_t* api = reinterpret_cast<kavri_api_t*>(0x1);
    EXPECT_EQ(internal_api_context_create(&api, &alloc, nullptr), KAVRI_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(api, nullptr);
    // Exactly one request: after the refusal nothing is retried and nothing more is allocated.
    EXPECT_EQ(heap.requests, std::vector<size_t>{sizeof(kavri_api_t)});
}

TEST_F(ApiContext, AllocAndLogUseTheCallersFunctionsAndContexts) {
    void* p = internal_api_alloc(api, 40);
    // The size reaches the caller's function unchanged, with no header added, and the pointer
    // returned is the very one it gave.
    EXPECT_EQ(heap.requests, std::vector<size_t>{40});
    EXPECT_EQ(heap.live.count(p), 1u);
    internal_api_free(api, p);
    internal_api_log(api, KAVRI_LOG_LEVEL_DEBUG, "hello");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], (std::pair<int, std::string>{KAVRI_LOG_LEVEL_DEBUG, "hello"}));
}

struct LogfCase {
    size_t length;
    bool allocator_fails;
    // The expected allocation sizes, refused ones included; delivered is the number of characters
    // that must reach the sink.
    std::vector<size_t> requests;
    size_t delivered;
};

// From 255 characters on, a buffer of length + 1 is requested, so 300 asks for 301. If that is
// refused, the line falls back to its first 255 characters: 255 still arrives whole, 300 loses 45.
TEST_F(ApiContext, LogfUsesTheStackUpTo254AndTheAllocatorBeyond) {
    const LogfCase cases[] = {
        {0, false, {}, 0},
        {254, false, {}, 254},
        {255, false, {256}, 255},
        {300, false, {301}, 300},
        {255, true, {256}, 255},
        {300, true, {301}, 255},
    };
    for (const LogfCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.allocator_fails ? " failing" : ""));
        heap.fail = c.allocator_fails;
        heap.requests.clear();
        sink.lines.clear();
        std::string text;
        for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
        internal_logf(api, KAVRI_LOG_LEVEL_WARNING, "%s", text.c_str());
        EXPECT_EQ(heap.requests, c.requests);
        ASSERT_EQ(sink.lines.size(), 1u);
        EXPECT_EQ(sink.lines[0].first, KAVRI_LOG_LEVEL_WARNING);
        EXPECT_EQ(sink.lines[0].second, text.substr(0, c.delivered));
        EXPECT_EQ(heap.live.size(), 1u);  // only the context itself
    }
    // Nothing is checked afterwards; the call only has to return without touching the missing
    // context.
    internal_logf(nullptr, KAVRI_LOG_LEVEL_ERROR, "%s", "no context");
}

TEST_F(ApiContext, LogfWritesTheErrorLineForm) {
    internal_logf(api, KAVRI_LOG_LEVEL_ERROR, "%s(%i): error \"%s\" (%08x) in function \"%s\"",
                  "kavri_device.cpp", 88, "KAVRI_ERROR_NOT_SUPPORTED", 3u, "kavri_device_create");
    EXPECT_EQ(only_line(),
              "kavri_device.cpp(88): error \"KAVRI_ERROR_NOT_SUPPORTED\" (00000003) in function "
              "\"kavri_device_create\"");
}

// ---- The formatted line -----------------------------------------------------------

TEST_F(ApiContext, PrpClientErrorIsDeliveredExactly) {
    // The setup carries the function to call, the source name and the context. The builder turns
    // file and line into the FileName entry, and the level, tags and formatted message into the
    // rest.
    logging_setup setup{internal_log, nullptr, "prp-client", api};
    log_builder(setup, LOGGING_LEVEL_ERROR, create_tags(0, "PRP", (const char*)nullptr), nullptr,
                "prp_client", "operator()", 402, "%s (%08x)", "PRP_ERROR_ENUM_CONNECTION_FAILED",
                3u);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].first, KAVRI_LOG_LEVEL_ERROR);
    EXPECT_EQ(sink.lines[0].second,
              "ERROR [prp-client] \"PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)\" "
              "{FileName:\"prp_client(402)\",Function:\"operator()\",Tags:[\"PRP\"]}");
}

// Names take five characters, padded with a dash. A level below the range is delivered as an
// error, while 5, above it, is dropped altogether.
TEST_F(ApiContext, LevelNamesAndMappedLevels) {
    const struct {
        logging_level level;
        const char* name;
        int delivered_level;
    } cases[] = {{0, "ERROR", 0}, {1, "WARN-", 1}, {2, "INFO-", 2},
                 {3, "DEBUG", 3}, {4, "TRACE", 4}, {-1, "ERROR", 0}};
    logging_metadata md{};
    md.count = 1;
    md.entries[0] = {"K", "v"};
    for (const auto& c : cases) {
        sink.lines.clear();
        internal_log(c.level, api, "VMC", "m", create_tags(0, (const char*)nullptr), &md);
        ASSERT_EQ(sink.lines.size(), 1u) << c.level;
        EXPECT_EQ(sink.lines[0].first, c.delivered_level);
        EXPECT_EQ(sink.lines[0].second, std::string(c.name) + " [VMC-------] \"m\" {K:\"v\",}");
    }
    sink.lines.clear();
    internal_log(5, api, "VMC", "m", create_tags(0, (const char*)nullptr), &md);
    EXPECT_TRUE(sink.lines.empty());
}

TEST_F(ApiContext, SourceFieldIsAlwaysTenCharacters) {
    // Short sources are padded with dashes, longer ones cut after ten characters, and null is
    // treated like an empty source.
    const struct {
        const char* source;
        const char* field;
    } cases[] = {{"VMC", "VMC-------"},
                 {"prp-client", "prp-client"},
                 {"twelve-chars", "twelve-cha"},
                 {"", "----------"},
                 {nullptr, "----------"}};
    logging_metadata md{};
    md.count = 1;
    md.entries[0] = {"K", "v"};
    for (const auto& c : cases) {
        sink.lines.clear();
        internal_log(0, api, c.source, "m", create_tags(0, (const char*)nullptr), &md);
        EXPECT_EQ(only_line(), std::string("ERROR [") + c.field + "] \"m\" {K:\"v\",}");
    }
}

// The section gets 4,044 characters minus the message length (4,095 in the line,
// 29 for the time stamp that is never delivered, 22 around the message).
std::string message_leaving_room(size_t room) { return std::string(4044 - room, 'm'); }

class LineRoom : public ApiContext {
protected:
    std::string line_for(size_t room, const logging_metadata* md, logging_tag_list tags) {
        sink.lines.clear();
        internal_log(0, api, "src", message_leaving_room(room).c_str(), tags, md);
        return only_line();
    }
    // Its length is 4,066 - room: 20 characters before the message, 4,044 - room of message and 2
    // after it. A delivered line ends at 4,066, so room is what remains for the section.
    std::string head(size_t room) {
        return "ERROR [src-------] \"" + message_leaving_room(room) + "\" ";
    }
};

TEST_F(LineRoom, TagsThatDoNotFitAreLeftOutWholeAndTheBraceStays) {
    logging_metadata md{};
    md.count = 1;
    md.entries[0] = {"FileName", "f(1)"};  // {FileName:"f(1)", takes 17
    const logging_tag_list tags = create_tags(0, "alpha", "beta", "gamma", (const char*)nullptr);
    // The tags take 29; they need more than that left after the metadata.
    EXPECT_EQ(line_for(47, &md, tags),
              head(47) + "{FileName:\"f(1)\",Tags:[\"alpha\",\"beta\",\"gamma\"]");
    // Here 46 - 17 leaves 29, which is not more than 29, so the tags go as a whole and the closing
    // brace finds room. At 47 the tags went in and the brace was lost.
    EXPECT_EQ(line_for(46, &md, tags), head(46) + "{FileName:\"f(1)\",}");
    EXPECT_EQ(line_for(200, &md, tags),
              head(200) + "{FileName:\"f(1)\",Tags:[\"alpha\",\"beta\",\"gamma\"]}");
}

TEST_F(LineRoom, MetadataThatDoesNotFitIsLeftOutButItsCommaStays) {
    logging_metadata md{};
    md.count = 2;
    const std::string big(40, 'v');
    md.entries[0] = {"Big", big.c_str()};
    md.entries[1] = {"K", "v"};
    const logging_tag_list none = create_tags(0, (const char*)nullptr);
    // The first entry takes 46: 5 for its name, colon and opening quote, 40 for the value, 1 for
    // the closing quote. After the brace only 45 are left, so it is skipped, yet the shorter
    // second entry still goes in.
    EXPECT_EQ(line_for(46, &md, none), head(46) + "{,K:\"v\",}");
    // Exactly enough room for the entry is enough; what follows is cut at the line's end.
    const std::string line = line_for(47, &md, none);
    EXPECT_EQ(line, head(47) + "{Big:\"" + big + "\"");
    EXPECT_EQ(line.size(), 4095u - 29u);
}

TEST_F(LineRoom, SmallRoomGetsNoSectionAndLongMessagesAreCut) {
    logging_metadata md{};
    md.count = 1;
    md.entries[0] = {"FileName", "f(1)"};
    const logging_tag_list tags = create_tags(0, "T", (const char*)nullptr);
    // With 2 left no section is begun. With 3 the brace goes in, the 15-character entry does not
    // fit, and only its comma follows.
    EXPECT_EQ(line_for(2, &md, tags), head(2));
    EXPECT_EQ(line_for(3, &md, tags), head(3) + "{,");

    sink.lines.clear();
    internal_log(0, api, "src", std::string(6000, 'm').c_str(), tags, &md);
    const std::string line = only_line();
    EXPECT_EQ(line.size(), 4095u - 29u);
    // The 20 characters before the message leave 4,046 for it, so the closing quote is lost too.
    EXPECT_EQ(line, ("ERROR [src-------] \"" + std::string(6000, 'm')).substr(0, 4066));
}

TEST_F(ApiContext, EntryWithoutMetadataOrTagsEndsAfterTheMessage) {
    // A null message prints as an empty one, and without metadata and tags there are no braces at
    // all. The null context below adds no line.
    internal_log(2, api, "VMC", nullptr, create_tags(0, (const char*)nullptr), nullptr);
    EXPECT_EQ(only_line(), "INFO- [VMC-------] \"\" ");
    internal_log(2, nullptr, "VMC", "no context", create_tags(0, (const char*)nullptr), nullptr);
    EXPECT_EQ(sink.lines.size(), 1u);
}

TEST_F(ApiContext, InvalidTagCountAndMissingMetadataPartsAreSkipped) {
    // A count of 6 discards the whole list instead of shortening it. Every slot is filled, so a
    // tag printed by mistake would show as x. Each incomplete entry still leaves its comma.
    logging_tag_list six{};
    six.count = 6;
    for (auto& t : six.tags) t = "x";
    logging_metadata md{};
    md.count = 3;
    md.entries[0] = {nullptr, "v"};
    md.entries[1] = {"K", nullptr};
    md.entries[2] = {"A", "b"};
    internal_log(0, api, "VMC", "m", six, &md);
    EXPECT_EQ(only_line(), "ERROR [VMC-------] \"m\" {,,A:\"b\",}");
}

TEST_F(ApiContext, FiveTagsInOrder) {
    logging_metadata md{};
    // With no entries the section starts directly with the tags, without a leading comma.
    internal_log(1, api, "VMC", "m", create_tags(0, "a", "b", "c", "d", "e", (const char*)nullptr),
                 &md);
    EXPECT_EQ(only_line(), "WARN- [VMC-------] \"m\" {Tags:[\"a\",\"b\",\"c\",\"d\",\"e\"]}");
}

TEST(TerminatedStringCopy, CopiesPadsAndAlwaysTerminates) {
    const struct {
        const char* source;
        size_t size;
        // Built with an explicit length, since a plain literal would end at its first zero byte.
        std::string expected;  // all size bytes
    } cases[] = {
        {"abc", 6, std::string("abc\0\0\0", 6)},
        {"abcdef", 6, std::string("abcde\0", 6)},
        {"abcdefgh", 6, std::string("abcde\0", 6)},
        {"abc", 1, std::string("\0", 1)},
        {"", 3, std::string("\0\0\0", 3)},
    };
    for (const auto& c : cases) {
        char buffer[8];
        // The filler shows both missing padding and a write beyond the size; sizes stay at 6 or
        // below, so the byte checked after them lies inside the buffer.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(terminated_string_copy(buffer, c.source, c.size), buffer);
        EXPECT_EQ(std::string(buffer, c.size), c.expected) << c.source << " " << c.size;
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the size";
    }
}

}  // namespace
