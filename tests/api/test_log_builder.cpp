/*
 * Checks that create_tags and log_builder turn variadic arguments into what a log callback
 * receives. The delivery tests put a Captured behind the user pointer of a logging_setup;
 * log_builder then calls capture, which copies level, source, message, tags and metadata into it
 * for the asserts. The copies matter because the strings are compared after log_builder has
 * returned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/logging.h"

namespace {

struct Captured {
    // Starts at -1, a level no test sends, so a callback that never ran cannot pass for level 0.
    logging_level level = -1;
    std::string source, message;
    std::vector<std::string> tags;
    std::vector<std::pair<std::string, std::string>> metadata;
};

void capture(logging_level level, void* user, const char* source, const char* message,
             logging_tag_list tags, const logging_metadata* md) {
    auto* c = static_cast<Captured*>(user);
    c->level = level;
    c->source = source ? source : "";
    c->message = message;
    for (uint32_t i = 0; i < tags.count; ++i) c->tags.emplace_back(tags.tags[i]);
    for (uint32_t i = 0; i < md->count; ++i) c->metadata.emplace_back(md->entries[i].key, md->entries[i].value);
}

TEST(CreateTags, StopsAtNullAndKeepsAtMostFive) {
    auto none = create_tags(0, (const char*)nullptr);
    EXPECT_EQ(none.count, 0u);
    auto two = create_tags(0, "a", "b", (const char*)nullptr, "c", (const char*)nullptr);
    ASSERT_EQ(two.count, 2u);
    EXPECT_STREQ(two.tags[1], "b");
    // Six tags come before the null: the count stops at 5 and "6" is dropped, so the last kept
    // index is 4.
    auto six = create_tags(0, "1", "2", "3", "4", "5", "6", (const char*)nullptr);
    ASSERT_EQ(six.count, 5u);
    EXPECT_STREQ(six.tags[4], "5");
}

TEST(LogBuilder, DeliversMessageFileNameFunctionAndTag) {
    Captured c;
    logging_setup setup{capture, nullptr, "prp-client", &c};
    log_builder(setup, 0, create_tags(0, "PRP", (const char*)nullptr), nullptr, "prp_client",
                "operator()", 402, "%s (%08x)", "PRP_ERROR_ENUM_CONNECTION_FAILED", 3u);
    EXPECT_EQ(c.level, 0);
    EXPECT_EQ(c.source, "prp-client");
    EXPECT_EQ(c.message, "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)");
    EXPECT_EQ(c.tags, std::vector<std::string>{"PRP"});
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(c.metadata, (std::vector<P>{P{"FileName", "prp_client(402)"}, P{"Function", "operator()"}}));
}

TEST(LogBuilder, WithoutLogFunctionDoesNothingAndWithoutFunctionNameOmitsIt) {
    // With a null log function there is nothing to observe; the test passes if the call simply
    // returns.
    logging_setup silent{nullptr, nullptr, "x", nullptr};
    log_builder(silent, 0, create_tags(0, (const char*)nullptr), nullptr, "f", "g", 1, "text");
    Captured c;
    logging_setup setup{capture, nullptr, nullptr, &c};
    log_builder(setup, 2, create_tags(0, (const char*)nullptr), nullptr, "f", nullptr, 7, "%d", 5);
    EXPECT_EQ(c.message, "5");
    ASSERT_EQ(c.metadata.size(), 1u);
    EXPECT_EQ(c.metadata[0].second, "f(7)");
}

TEST(LogBuilder, CutsTheMessageAt1024Characters) {
    Captured c;
    logging_setup setup{capture, nullptr, "s", &c};
    std::string longtext(3000, 'x');
    // 3000 characters go in and 1024 come out, not counting the terminator.
    log_builder(setup, 0, create_tags(0, (const char*)nullptr), nullptr, "f", "g", 1, "%s", longtext.c_str());
    EXPECT_EQ(c.message.size(), 1024u);
}

}  // namespace
