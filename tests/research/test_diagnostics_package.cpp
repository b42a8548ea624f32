// The diagnostics package's own parts: the archive of collected files, the
// receiving rule of the two-call protocol and the packages stored in between.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "archive_reader.h"
#include "research/diagnostics_package.h"

namespace research_test {
namespace {

// Ties the clearing of a collection to scope, so what was collected is released even when a failed
// ASSERT returns from the test early.
struct collection : diagnostics_collection {
    ~collection() { diagnostics_collection_clear(this); }
};

TEST(DiagnosticsPackage, CollectedLogsAndImagesBecomeArchiveFilesInOrder) {
    collection c;
    // One character more than the 254 that an archive name keeps, so the second entry shows the
    // cut.
    const std::string long_name(255, 'n');
    diagnostics_collect_log_file(&c, "logs/first.txt", "first log", 9);
    diagnostics_collect_log_file(&c, long_name.c_str(), "second", 6);
    // The image type arrives in a field that need not hold a terminator.
    const char png[4] = {'p', 'n', 'g', 'X'};
    // Image names carry a number that counts images alone from 0, so this one is "images/0.raw"
    // although two logs were collected before it.
    diagnostics_collect_image(&c, "\x01\x02\x03", 3, "raw", 16);
    diagnostics_collect_image(&c, "", 0, "bmp", 16);
    // The limit of 3 ends the type before the 'X', which gives "images/2.png". Reading on to a
    // terminator would run past the four-byte array.
    diagnostics_collect_image(&c, "\xff", 1, png, 3);
    ASSERT_EQ(c.status, 0);

    uint8_t* archive = nullptr;
    size_t size = 0;
    ASSERT_EQ(diagnostics_build_archive(&c, &archive, &size), KAVRI_RYN_STATUS_OK);
    // An 8-byte header, 263 bytes of overhead for each of five files (1315) and 19 bytes of data
    // make 1342. The empty image still costs its 263.
    EXPECT_EQ(size, 8u + 5 * 263 + 9 + 6 + 3 + 0 + 1);
    Archive r = read_archive(Bytes(archive, archive + size));
    std::free(archive);
    ASSERT_TRUE(r.ok);
    struct Expected {
        std::string name;
        std::string data;
    } expected[] = {
        {"logs/first.txt", "first log"}, {long_name.substr(0, 254), "second"}, {"images/0.raw", "\x01\x02\x03"},
        {"images/1.bmp", ""},            {"images/2.png", "\xff"},
    };
    ASSERT_EQ(r.files.size(), std::size(expected));
    for (size_t i = 0; i < r.files.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.files[i].name, expected[i].name);
        EXPECT_EQ(std::string(r.files[i].data.begin(), r.files[i].data.end()), expected[i].data);
        EXPECT_EQ(r.files[i].status, 0u);
        // Index 254 is the byte right after the longest name kept, so the 255-character name must
        // also end in a zero.
        EXPECT_EQ(r.files[i].name_field[254], 0);
    }
}

TEST(DiagnosticsPackage, NoFilesIsTheEightByteHeader) {
    collection c;
    uint8_t* archive = nullptr;
    size_t size = 0;
    ASSERT_EQ(diagnostics_build_archive(&c, &archive, &size), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(size, 8u);
    Archive r = read_archive(Bytes(archive, archive + size));
    std::free(archive);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.files.empty());
}

TEST(DiagnosticsPackage, AFileBeyondTheSizeFieldBuildsNoArchive) {
    // Sizes only: the build refuses before it reads any data.
    static uint8_t byte = 0;
    // The first value is the smallest that no longer fits in 32 bits. SIZE_MAX would also wrap to
    // a small number if the overhead were added to it before the comparison.
    for (size_t big : {size_t(UINT32_MAX) + 1, SIZE_MAX}) {
        // The plain type is used here, without the clearing destructor, because the entries point
        // at a static byte and at literals, which no cleanup may free.
        diagnostics_collection c;
        c.logs.push_back({const_cast<char*>("small"), &byte, 1});
        c.images.push_back({&byte, big, const_cast<char*>("raw")});
        // Both outputs start with junk, so the checks below prove that a refused build resets them
        // to null and 0 and does not just leave them alone.
        uint8_t* archive = reinterpret_cast<uint8_t*>(1);
        size_t size = 7;
        EXPECT_EQ(diagnostics_build_archive(&c, &archive, &size), KAVRI_RYN_STATUS_VL_INTERNAL);
        EXPECT_EQ(archive, nullptr);
        EXPECT_EQ(size, 0u);
    }
}

// The block has 10 bytes. A capacity of 10 or more copies it, a smaller one with no size known
// keeps a copy for later, and a smaller one with a size already known raises the flag.
TEST(DiagnosticsPackage, TheReceivingRuleCopiesKeepsOrFlags) {
    const std::string block = "0123456789";
    struct Case {
        size_t capacity;
        size_t size_before;
        bool copied;
        bool kept;
        bool too_small;
    } cases[] = {
        {10, 0, true, false, false},
        {64, 5, true, false, false},
        {9, 0, false, true, false},  // the size query: a copy waits for the next call
        {0, 0, false, true, false},
        {9, 4, false, false, true},  // the size was known and the block grew
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " " << c.size_before);
        // The extra byte gives the vector at least one element, so buffer[0] can be read even when
        // the capacity is 0.
        std::vector<char> buffer(c.capacity + 1, '#');
        KavriRynDiagnosticsRequest request{};
        // A capacity of 0 goes with a null buffer, the plain form of a size query.
        request.buffer = c.capacity != 0 ? buffer.data() : nullptr;
        request.capacity = c.capacity;
        request.package_size = c.size_before;
        diagnostics_retrieval r{&request, 0, nullptr, 0, 0};
        diagnostics_receive_block(&r, block.data(), block.size());
        // The full size is reported in each outcome, so a caller whose buffer was too small learns
        // how much to allocate.
        EXPECT_EQ(request.package_size, block.size());
        // The two sides are compared over the same length: for capacity 9 that is ten '#'
        // characters against the whole block, for capacity 0 one '#' against "0".
        EXPECT_EQ(std::string(buffer.data(), std::min(block.size(), buffer.size())) == block.substr(0, buffer.size()),
                  c.copied);
        EXPECT_EQ(r.copy != nullptr, c.kept);
        if (c.kept) {
            EXPECT_EQ(std::string(static_cast<char*>(r.copy), r.copy_size), block);
        }
        EXPECT_EQ(r.too_small, c.too_small ? 1 : 0);
        if (!c.copied) {
            EXPECT_EQ(buffer[0], '#');
        }
        // A kept copy belongs to whoever holds the retrieval. In the other cases the pointer is
        // null, and free does nothing with it.
        std::free(r.copy);
    }
}

// Brings the package store up and down around each test, so a package left behind by one is not
// counted in the next.
class StoredPackages : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(diagnostics_initialize(), KAVRI_RYN_STATUS_OK); }
    void TearDown() override { diagnostics_terminate(); }
    // The store gets its own malloc copy and owns it from a successful call on, which is why
    // nothing is freed here and a literal could not be passed directly.
    static void store(const char* address, const std::string& bytes) {
        void* copy = std::malloc(bytes.size());
        std::memcpy(copy, bytes.data(), bytes.size());
        ASSERT_EQ(diagnostics_store_package(address, copy, bytes.size()), KAVRI_RYN_STATUS_OK);
    }
};

TEST_F(StoredPackages, OnePackagePerAddressTheNewestKept) {
    store("tracker-a", "first");
    store("tracker-a", "second");
    store("tracker-b", "other");
    store("tracker-a", "third");
    // Four packages went in under two addresses: each later one for "tracker-a" replaced the one
    // before, so two remain.
    EXPECT_EQ(diagnostics_stored_count(), 2u);
    void* bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(diagnostics_take_package("tracker-a", &bytes, &size), 1);
    EXPECT_EQ(std::string(static_cast<char*>(bytes), size), "third");
    std::free(bytes);
    // Taking removes the package and hands its bytes to the caller, so a second take finds nothing
    // and leaves the other address alone.
    EXPECT_EQ(diagnostics_take_package("tracker-a", &bytes, &size), 0);
    EXPECT_EQ(diagnostics_stored_count(), 1u);
    // "tracker-b" stays until terminate, which frees it.
}

TEST_F(StoredPackages, DeliveringAStoredPackageCopiesItOrDropsItWhenTooSmall) {
    char buffer[8] = {};
    KavriRynDiagnosticsRequest request{};
    request.buffer = buffer;
    // The capacity is below the 5-byte package although the array has 8 bytes, so a copy that
    // ignored it would show in buffer[0] without overrunning the array.
    request.capacity = 4;
    int status = -1;
    store("tracker-a", "12345");
    // The return value 1 only says that a package was found. Whether it was delivered is in the
    // status, and a package that did not fit is gone, as the 0 from the next call shows.
    EXPECT_EQ(diagnostics_deliver_stored("tracker-a", &request, &status), 1);
    EXPECT_EQ(status, KAVRI_RYN_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(diagnostics_deliver_stored("tracker-a", &request, &status), 0);

    store("tracker-a", "12345");
    request.capacity = sizeof buffer;
    EXPECT_EQ(diagnostics_deliver_stored("tracker-a", &request, &status), 1);
    EXPECT_EQ(status, KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(std::string(buffer, 5), "12345");
    EXPECT_EQ(diagnostics_stored_count(), 0u);
}

TEST_F(StoredPackages, TwoThreadsTakingOnePackageGetItOnce) {
    for (int round = 0; round < 200; ++round) {
        store("tracker-a", "package");
        std::atomic<int> taken{0};
        // Holds both threads at the start until each has been created, so that their takes overlap
        // as closely as possible.
        std::atomic<bool> go{false};
        auto take = [&] {
            while (!go.load()) std::this_thread::yield();
            void* bytes = nullptr;
            size_t size = 0;
            if (diagnostics_take_package("tracker-a", &bytes, &size) == 1) {
                ++taken;
                std::free(bytes);
            }
        };
        std::thread a(take), b(take);
        go = true;
        a.join();
        b.join();
        // Read only after both joins, when the count is final. A 2 would mean both threads got the
        // same pointer and freed it twice; a 0 would mean the package was lost.
        ASSERT_EQ(taken.load(), 1);
    }
}

}  // namespace
}  // namespace research_test
