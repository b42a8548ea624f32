// The record rings as the receivers fill them: what stays queued when nobody
// drains, what an image of another size drops, who owns the copied buffers, and
// the records built from buffered images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "platmod_fixture.h"

namespace platmod_test {
namespace {

// The receivers are called directly on a module opened without a tracker, so nothing arrives
// except what a test pushes. GoogleTest builds a new fixture for each test, which lets the heap
// and drop counts start from zero.
class Rings : public ::testing::Test {
protected:
    void SetUp() override { fixture.open_offline(); }
    platmod_t* m() { return fixture.module(); }

    module_fixture fixture;
};

// The size is given separately from width and height, so tests can describe images whose
// dimensions and byte count disagree. Values 1 and 77 are markers that DiagnosticsImageRecords
// looks for in the finished record.
tracker_diagnostics_image_t diagnostics(int64_t t, uint32_t width, uint32_t height, uint64_t size) {
    tracker_diagnostics_image_t h = {};
    h.timestamp = t;
    h.bits_per_pixel = 8;
    h.width = width;
    h.height = height;
    h.column5 = 1;
    h.column6 = 77;
    h.image_size = size;
    return h;
}

// The two counts are stored as given, even when negative or too large, while the arrays are filled
// to their full length. A reader that trusted a count would therefore show up, and the numbering
// (100 + i for groups, i for leds) tells which element was copied.
tracker_image_collection_t collection(int64_t t, int32_t groups, int32_t leds, uint64_t size) {
    tracker_image_collection_t c;
    std::memset(&c, 0, sizeof c);
    c.timestamp = t;
    c.column2_value = 2;
    c.column7_value = 7;
    c.region_group_count = groups;
    for (int i = 0; i < TRACKER_MAX_REGION_GROUPS; ++i) c.region_groups[i].value1 = 100 + i;
    c.column13_value = 13;
    c.led_count = leds;
    for (int i = 0; i < TRACKER_MAX_LEDS; ++i) c.leds[i] = {uint32_t(i), 1, 2, 0.5f};
    c.image_size = size;
    return c;
}

// Two entries more than a ring holds: its two drops are taken once, under the
// ring's own count, and nowhere else. The streams the module delivers itself
// are counted only while their callback is set.
TEST_F(Rings, EveryRingCountsWhatAFullWriteDropsUnderItsOwnCount) {
    using drops_t = platmod_ring_drops_t;
    // One row per counter. The member pointers let a single loop check any counter of the struct.
    // For raw gaze and foveated point, feeds names the gaze counter too, because the three share
    // one ring and one overflow can count under several names.
    struct ring_case {
        const char* name;
        uint32_t drops_t::*count;
        int slots;
        std::function<int(platmod_t*, int)> push;
        int legacy_slot;  // -1: counted whatever is subscribed
        uint32_t drops_t::*feeds = nullptr;  // the contract's count of the same ring
    };
    const uint8_t pixels[16] = {};
    // Used by three rows: the same samples overflow the same ring, and just the subscribed slot
    // differs.
    const auto gaze = [](platmod_t* m, int i) {
        const tracker_gaze_data_t s = gaze_sample((i + 1) * 1000);
        return receive_gaze_data_tracker(m, &s);
    };
    const auto diagnostics_image = [&](platmod_t* m, int i) {
        const tracker_diagnostics_image_t h = diagnostics(i, 4, 4, sizeof pixels);
        return receive_diagnostics_image_tracker(m, &h, pixels);
    };
    const ring_case cases[] = {
        {"gaze", &drops_t::gaze, PLATMOD_GAZE_RING_SLOTS, gaze, -1},
        {"wearable", &drops_t::wearable, PLATMOD_WEARABLE_RING_SLOTS,
         [](platmod_t* m, int i) {
             tracker_wearable_data_t w = {};
             w.timestamp = i;
             return receive_wearable_data_tracker(m, &w);
         },
         -1},
        {"head pose", &drops_t::head_pose, PLATMOD_HEAD_POSE_RING_SLOTS,
         [](platmod_t* m, int i) {
             vlsp_op_subscription_headpose_t h = {};
             h.timestamp = i;
             receive_head_pose_data(m, &h);
             return 1;
         },
         -1},
        {"notifications", &drops_t::notifications, PLATMOD_NOTIFICATION_RING_SLOTS,
         [](platmod_t* m, int) {
             tracker_notification_t n = {};
             n.type = TRACKER_NOTIFICATION_TRACK_BOX_CHANGED;
             return receive_notification_tracker(m, &n);
         },
         -1},
        {"image collections", &drops_t::image_collections, PLATMOD_IMAGE_COLLECTION_RING_SLOTS,
         [](platmod_t* m, int i) {
             const tracker_image_collection_t c = collection(i, 1, 1, 0);
             return receive_image_collection_tracker(m, &c, nullptr);
         },
         -1},
        {"custom data", &drops_t::custom, PLATMOD_CUSTOM_RING_SLOTS,
         [](platmod_t* m, int i) {
             const tracker_custom_data_t d = {uint32_t(i), 0, nullptr};
             return receive_custom_data_tracker(m, &d);
         },
         -1},
        {"diagnostics images", &drops_t::diagnostics_images, PLATMOD_IMAGE_RING_SLOTS, diagnostics_image, -1},
        {"raw gaze", &drops_t::gaze_raw, PLATMOD_GAZE_RING_SLOTS, gaze, SLOT_GAZE_RAW, &drops_t::gaze},
        {"foveated point", &drops_t::foveated_point, PLATMOD_GAZE_RING_SLOTS, gaze, SLOT_FOVEATED_POINT,
         &drops_t::gaze},
        {"sync port", &drops_t::syncport, PLATMOD_SYNCPORT_RING_SLOTS,
         [](platmod_t* m, int i) {
             const tracker_digital_syncport_data_t d = {i, uint32_t(i), 0};
             return receive_digital_syncport_data_tracker(m, &d);
         },
         SLOT_SYNCPORT},
        {"images", &drops_t::image, PLATMOD_IMAGE_RING_SLOTS,
         [&](platmod_t* m, int i) {
             const tracker_image_t h = {i, 8, 4, 4, sizeof pixels};
             return receive_image_tracker(m, &h, pixels);
         },
         SLOT_IMAGE},
        {"clean IR images", &drops_t::clean_ir, PLATMOD_IMAGE_RING_SLOTS,
         [&](platmod_t* m, int i) {
             const tracker_clean_ir_t h = {i, 8, 4, 4, sizeof pixels, 1};
             return receive_clean_ir_tracker(m, &h, pixels);
         },
         SLOT_CLEAN_IR},
    };
    constexpr uint32_t drops_t::*all[] = {
        &drops_t::gaze,   &drops_t::wearable,       &drops_t::head_pose,          &drops_t::notifications,
        &drops_t::image_collections, &drops_t::custom, &drops_t::diagnostics_images, &drops_t::gaze_raw,
        &drops_t::foveated_point, &drops_t::syncport, &drops_t::image,           &drops_t::clean_ir};
    // Compares the number of listed counters with the number of 32-bit fields in the struct. A
    // counter added to the struct but not to the list stops the build instead of going unchecked.
    static_assert(sizeof all == sizeof(drops_t) / sizeof(uint32_t) * sizeof all[0]);
    for (const ring_case& c : cases) {
        // Rows without a legacy slot run once, as subscribed. The others run twice, first without
        // a callback, where their own count must stay 0, then with one.
        for (int subscribed = c.legacy_slot < 0 ? 1 : 0; subscribed <= 1; ++subscribed) {
            SCOPED_TRACE(std::string(c.name) + (subscribed == 1 ? "" : ", not subscribed"));
            module_fixture f;
            f.open_offline();
            // Nothing drains in this test, so the callback is never called and its record type
            // does not matter; it just has to be set.
            if (subscribed == 1 && c.legacy_slot >= 0)
                f.set_slot(platmod_slot_t(c.legacy_slot), ignore<int>, nullptr);
            // A ring of n slots holds n - 1 records. With the five image slots, six pushes leave
            // four images and drop two. Each push must still return 1: losing the oldest record is
            // not a failure of the write.
            for (int i = 0; i < c.slots + 1; ++i) ASSERT_EQ(c.push(f.module(), i), 1);
            drops_t drops;
            platmod_ktp_take_ring_drops(f.module(), &drops);
            for (const auto count : all) {
                // For raw gaze without a callback, gaze is 2 and gaze_raw is 0; with one, both are
                // 2 and foveated_point stays 0. A null feeds matches no entry of the list.
                const bool counted = (count == c.count && subscribed == 1) || count == c.feeds;
                EXPECT_EQ(drops.*count, counted ? 2u : 0u);
            }
            platmod_ktp_take_ring_drops(f.module(), &drops);
            EXPECT_EQ(drops.*c.count, 0u) << "taken once";
        }
    }
}

// An image of a new size drops the images queued of the old one: counted too.
TEST_F(Rings, AnImageOfANewSizeCountsTheImagesItDrops) {
    const std::vector<uint8_t> small(16, 1), large(64, 9);
    // Three images fit in a ring that holds four, so no drop comes from overflow and the count of
    // 3 is due to the size change alone. The new image itself is queued and not counted.
    for (int i = 0; i < 3; ++i) {
        const tracker_diagnostics_image_t h = diagnostics(i, 4, 4, small.size());
        ASSERT_EQ(receive_diagnostics_image_tracker(m(), &h, small.data()), 1);
    }
    const tracker_diagnostics_image_t other = diagnostics(3, 8, 8, large.size());
    ASSERT_EQ(receive_diagnostics_image_tracker(m(), &other, large.data()), 1);
    platmod_ring_drops_t drops;
    platmod_ktp_take_ring_drops(m(), &drops);
    EXPECT_EQ(drops.diagnostics_images, 3u);
}

// Two samples more than the gaze ring holds: the two oldest go, each counted.
TEST_F(Rings, AFullGazeRingDropsItsOldestAndCountsEachDrop) {
    // One slot stays free, so that equal read and write indices can mean an empty ring.
    constexpr int holds = PLATMOD_GAZE_RING_SLOTS - 1;
    recorder<platmod_stream_advanced_gaze_t> gaze;
    for (int i = 1; i <= holds + 2; ++i) {
        const tracker_gaze_data_t s = gaze_sample(i * 1000);
        ASSERT_EQ(receive_gaze_data_tracker(m(), &s), 1);
    }
    platmod_ring_drops_t drops;
    platmod_ktp_take_ring_drops(m(), &drops);
    EXPECT_EQ(drops.gaze, 2u);
    EXPECT_EQ(drops.wearable, 0u);
    EXPECT_EQ(drops.head_pose, 0u);
    platmod_ktp_take_ring_drops(m(), &drops);
    EXPECT_EQ(drops.gaze, 0u) << "taken once";
    // The callback is set after the samples were written: they were queued with nobody subscribed
    // and are delivered once somebody is. The samples at 1000 and 2000 were dropped, so delivery
    // starts at 3000.
    fixture.set_slot(SLOT_ADVANCED_GAZE, recorder<platmod_stream_advanced_gaze_t>::receive, &gaze);
    fixture.drain();
    ASSERT_EQ(gaze.size(), size_t(holds));
    EXPECT_EQ(gaze.records.front().timestamp_us, 3000);
    EXPECT_EQ(gaze.records.back().timestamp_us, int64_t(holds + 2) * 1000);
    EXPECT_FALSE(platmod_data_in_buffer(m()));
}


TEST_F(Rings, SixImagesOfOneSizeLeaveTheFourNewestAndAnotherSizeDropsThem) {
    recorder<platmod_stream_diagnostics_image_t> images;
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<std::vector<uint8_t>> seen;
    // The callback copies the pixels because r->data points at the module's processing copy, which
    // the next delivered image overwrites. Kept pointers would show the last image several times.
    fixture.set_slot(SLOT_DIAGNOSTICS_IMAGE,
                     +[](const platmod_stream_diagnostics_image_t* r, void* u) {
                         auto* out = static_cast<std::vector<std::vector<uint8_t>>*>(u);
                         const auto* p = static_cast<const uint8_t*>(r->data);
                         out->emplace_back(p, p + r->size);
                     },
                     &seen);
    for (int i = 0; i < 6; ++i) {
        const std::vector<uint8_t> bytes(16, static_cast<uint8_t>(i));
        const tracker_diagnostics_image_t h = diagnostics(i, 4, 4, bytes.size());
        ASSERT_EQ(receive_diagnostics_image_tracker(m(), &h, bytes.data()), 1);
    }
    fixture.drain();
    ASSERT_EQ(seen.size(), 4u);
    // Images 0 and 1 were overwritten, so position i holds the image filled with i + 2.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i], std::vector<uint8_t>(16, static_cast<uint8_t>(i + 2)));

    seen.clear();
    const std::vector<uint8_t> small(16, 1), large(64, 9);
    const tracker_diagnostics_image_t a = diagnostics(10, 4, 4, small.size());
    const tracker_diagnostics_image_t b = diagnostics(11, 8, 8, large.size());
    // The small image is still queued when the large one arrives. Slots share one buffer cut for a
    // single image size, so the old image cannot stay next to the new one.
    ASSERT_EQ(receive_diagnostics_image_tracker(m(), &a, small.data()), 1);
    ASSERT_EQ(receive_diagnostics_image_tracker(m(), &b, large.data()), 1);
    fixture.drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], large);
    // One buffer of five images per size ever held, the last still owned, and
    // the processing step's copy, grown to the largest image delivered.
    const auto& sizes = fixture.heap().sizes;
    // For 64-byte images the ring takes 5 x 64 = 320 bytes at once and the processing step takes
    // 64. The blocks used for the 16-byte images have gone back by now, which leaves two live.
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 5 * 64u), 1);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 64u), 1);
    EXPECT_EQ(fixture.heap().live(), 2);
}

TEST_F(Rings, ImagesOfSizeZeroNeedNoBufferAndAFivefoldOverflowIsRefused) {
    recorder<platmod_stream_diagnostics_image_t> images;
    fixture.set_slot(SLOT_DIAGNOSTICS_IMAGE, recorder<platmod_stream_diagnostics_image_t>::receive, &images);
    const tracker_diagnostics_image_t empty = diagnostics(1, 0, 0, 0);
    // A null pointer is accepted here because there are no bytes to copy. The record is still
    // queued and delivered, with null data, and the heap is never asked.
    ASSERT_EQ(receive_diagnostics_image_tracker(m(), &empty, nullptr), 1);
    EXPECT_TRUE(fixture.heap().sizes.empty());
    fixture.drain();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images.records[0].data, nullptr);
    EXPECT_EQ(images.records[0].size, 0u);

    // A quarter of the 64-bit maximum fits by itself, but five slots of it do not: 5 x (2^62 - 1)
    // would wrap to 2^62 - 5, a number that looks like a valid size. The refusal must come before
    // any allocation or copy, as only one real byte stands behind the pointer.
    const tracker_diagnostics_image_t huge = diagnostics(2, 4, 4, std::numeric_limits<uint64_t>::max() / 4);
    const uint8_t byte = 0;
    EXPECT_EQ(receive_diagnostics_image_tracker(m(), &huge, &byte), 0);
    EXPECT_TRUE(fixture.heap().sizes.empty());
    EXPECT_TRUE(fixture.log().contains("\"PLATMOD_ERROR_INTERNAL\" (00000001) in function \"receive_diagnostics_image_tracker\""));
    // The other side of the empty image: four bytes are announced without pixels to copy, so the
    // receiver returns 0.
    const tracker_image_t no_pixels = {3, 8, 2, 2, 4};
    EXPECT_EQ(receive_image_tracker(m(), &no_pixels, nullptr), 0);
}

TEST_F(Rings, ARefusedImageBufferDropsTheQueueAndTheNextImageTriesAgain) {
    recorder<platmod_stream_diagnostics_image_t> images;
    fixture.set_slot(SLOT_DIAGNOSTICS_IMAGE, recorder<platmod_stream_diagnostics_image_t>::receive, &images);
    const std::vector<uint8_t> bytes(16, 3);
    const tracker_diagnostics_image_t first = diagnostics(1, 4, 4, 16);
    ASSERT_EQ(receive_diagnostics_image_tracker(m(), &first, bytes.data()), 1);
    // The change from 16 to 32 bytes needs a new ring buffer, and the heap now refuses it. The
    // image queued before is lost along with the refused one, which is why the drain below
    // delivers timestamp 2 and not 1.
    fixture.heap().fail = true;
    const std::vector<uint8_t> other(32, 4);
    const tracker_diagnostics_image_t second = diagnostics(2, 4, 8, 32);
    EXPECT_EQ(receive_diagnostics_image_tracker(m(), &second, other.data()), 0);
    fixture.heap().fail = false;
    // The same image is accepted once the heap works, so a refused allocation must not leave the
    // ring believing that it already has a buffer of this size.
    ASSERT_EQ(receive_diagnostics_image_tracker(m(), &second, other.data()), 1);
    fixture.drain();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images.records[0].timestamp_us, 2);
}


TEST_F(Rings, TwentyOneImageCollectionsFreeExactlyTheOldest) {
    // Unlike images, each collection owns a heap copy of its own, so dropping a record has to free
    // that copy. The fill byte equals the timestamp, which lets the callback check that record and
    // buffer stayed together.
    for (int i = 0; i < 21; ++i) {
        const std::vector<uint8_t> bytes(8, static_cast<uint8_t>(i));
        const tracker_image_collection_t c = collection(i, 1, 1, bytes.size());
        ASSERT_EQ(receive_image_collection_tracker(m(), &c, bytes.data()), 1);
    }
    // 21 copies; a ring of 20 keeps 19, so the two oldest went back.
    EXPECT_EQ(fixture.heap().sizes.size(), 21u);
    EXPECT_EQ(fixture.heap().frees, 2);
    std::vector<int64_t> times;
    fixture.set_slot(SLOT_IMAGE_COLLECTION,
                     +[](const platmod_stream_image_collection_t* r, void* u) {
                         static_cast<std::vector<int64_t>*>(u)->push_back(r->timestamp_us);
                         EXPECT_EQ(static_cast<const uint8_t*>(r->data)[0], r->timestamp_us);
                     },
                     &times);
    fixture.drain();
    ASSERT_EQ(times.size(), 19u);
    EXPECT_EQ(times.front(), 2);
    // Delivered records give their buffers back as well: two were freed by overflow and the other
    // 19 by the drain.
    EXPECT_EQ(fixture.heap().live(), 0);
}

TEST_F(Rings, ImageCollectionCountsAreCutToWhatTheRecordHolds) {
    struct row {
        int32_t groups, leds;
        uint32_t descriptors, entries;
    };
    // Negative counts become 0, counts up to 10 groups and 64 leds pass unchanged, and larger ones
    // are cut. The rows on each limit and one above it catch an off-by-one, and INT32_MAX catches
    // arithmetic that overflows. Five records fit in the ring, so all rows are still queued at the
    // drain.
    const row rows[] = {{-1, -5, 0, 0}, {3, 2, 3, 2}, {10, 64, 10, 64}, {11, 65, 10, 64}, {INT32_MAX, INT32_MAX, 10, 64}};
    recorder<platmod_stream_image_collection_t> seen;
    fixture.set_slot(SLOT_IMAGE_COLLECTION, recorder<platmod_stream_image_collection_t>::receive, &seen);
    for (const row& r : rows) {
        const tracker_image_collection_t c = collection(1, r.groups, r.leds, 0);
        ASSERT_EQ(receive_image_collection_tracker(m(), &c, nullptr), 1);
    }
    fixture.drain();
    ASSERT_EQ(seen.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        const platmod_stream_image_collection_t& r = seen.records[i];
        EXPECT_EQ(r.descriptor_count, rows[i].descriptors);
        EXPECT_EQ(r.entry_count, rows[i].entries);
        EXPECT_EQ(r.header[0], 2u);
        EXPECT_EQ(r.header[5], 7u);
        EXPECT_EQ(r.values[4], 13u);
        EXPECT_EQ(r.data, nullptr);
        // The count is unsigned, so subtracting 1 from zero would index far outside the array.
        // Group i carries 100 + i, so the last of n groups shows 99 + n: 102 for the row with
        // three.
        if (r.descriptor_count > 0) {
            EXPECT_EQ(r.descriptors[r.descriptor_count - 1].values[0], 99 + r.descriptor_count);
        }
        // The first descriptor past the count must be zero although the source had data there:
        // with three groups, descriptors[3] is 0 and not 103. At ten there is no such element to
        // read.
        if (r.descriptor_count < 10) {
            EXPECT_EQ(r.descriptors[r.descriptor_count].values[0], 0u);
        }
        if (r.entry_count > 0) {
            EXPECT_EQ(r.entries[r.entry_count - 1].values[0], r.entry_count - 1);
        }
    }
}

TEST_F(Rings, CustomDataOfSizeZeroIsDeliveredAsNullAndFreedBuffersAreNotSeenAgain) {
    struct seen_t {
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> records;
        std::vector<const void*> pointers;
    } seen;
    // The data pointer is recorded apart from the bytes, because an empty vector alone could not
    // tell null data from a non-null pointer with size 0.
    fixture.set_slot(SLOT_CUSTOM,
                     +[](const platmod_stream_custom_t* r, void* u) {
                         auto* s = static_cast<seen_t*>(u);
                         const auto* p = static_cast<const uint8_t*>(r->data);
                         s->pointers.push_back(r->data);
                         s->records.push_back({r->size, p != nullptr ? std::vector<uint8_t>(p, p + r->size)
                                                                     : std::vector<uint8_t>()});
                     },
                     &seen);
    const uint8_t bytes[3] = {1, 2, 3};
    const tracker_custom_data_t full = {0, 3, bytes};
    // Size 0 with a non-null pointer: the size decides, so no copy is made and the consumer sees
    // null.
    const tracker_custom_data_t empty = {0, 0, bytes};
    ASSERT_EQ(receive_custom_data_tracker(m(), &full), 1);
    fixture.drain();
    // The slot the first record used comes round again with an empty record.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(receive_custom_data_tracker(m(), &empty), 1);
    fixture.drain();
    ASSERT_EQ(seen.records.size(), 5u);
    EXPECT_EQ(seen.records[0].second, std::vector<uint8_t>({1, 2, 3}));
    for (size_t i = 1; i < seen.records.size(); ++i) {
        EXPECT_EQ(seen.pointers[i], nullptr);
        EXPECT_EQ(seen.records[i].first, 0u);
    }
    EXPECT_EQ(fixture.heap().sizes.size(), 1u);
    EXPECT_EQ(fixture.heap().live(), 0);
}

TEST_F(Rings, CustomDataDroppedFromAFullRingIsFreed) {
    const uint8_t bytes[2] = {7, 8};
    const tracker_custom_data_t record = {0, 2, bytes};
    // Four of the seven records fit; the copies of the three dropped ones must have been freed at
    // the time of the drop, since nothing has been drained.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(receive_custom_data_tracker(m(), &record), 1);
    EXPECT_EQ(fixture.heap().live(), 4);
    fixture.heap().fail = true;
    EXPECT_EQ(receive_custom_data_tracker(m(), &record), 0);
    EXPECT_TRUE(fixture.log().contains("in function \"receive_custom_data_tracker\""));
    fixture.heap().fail = false;
    // Clearing has to free the copies of records that were never delivered, not just reset the
    // indices.
    platmod_clear_buffers(m());
    EXPECT_EQ(fixture.heap().live(), 0);
    EXPECT_FALSE(platmod_data_in_buffer(m()));
}

// Diagnostics image: depth b = 8 x S / (width x height), second value b - u1,
// region 0 {u5, 0, 0, width, height, width x (b / 8), 0}.
TEST_F(Rings, DiagnosticsImageRecords) {
    struct row {
        uint32_t width, height;
        uint64_t size;
        int32_t second;
        uint32_t stride;
    };
    // The first row gives b = 8 x 32 / 16 = 16, so the second value is 16 - 8 = 8 and the stride 4
    // x 2 = 8. With 2^33 bytes for 65536 x 65536, 2^36 / 2^32 is again 16 and the stride 131072.
    // An empty image gives b = 0 and so -8, which is why the second value is signed.
    const row rows[] = {
        {4, 4, 32, 8, 8},          // 16 bits
        {0, 4, 32, 0, 0},          // no width: b = u1
        {4, 0, 32, 0, 4},          // no height: b = u1, width x 1
        {3, 3, 9, 0, 3},           // 8 bits
        {65536, 65536, 0, -8, 0},  // the product needs 64 bits; 32 would wrap to 0
        {65536, 65536, 1ull << 33, 8, 131072},
        {65536, 65537, 4295032832ull, 0, 65536},  // 32 bits would divide by 65536
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.width);
        const tracker_diagnostics_image_t h = diagnostics(5, r.width, r.height, r.size);
        // One byte is enough for sizes up to 2^33, because building the record stores the pointer
        // and does not read through it.
        const uint8_t pixels = 0;
        const platmod_stream_diagnostics_image_t d = platmod_diagnostics_image_record(h, &pixels);
        EXPECT_EQ(d.timestamp_us, 5);
        EXPECT_EQ(d.first_value, 8u);
        EXPECT_EQ(d.second_value, r.second);
        EXPECT_EQ(d.region_count, 1);
        const uint32_t region[7] = {77, 0, 0, r.width, r.height, r.stride, 0};
        EXPECT_EQ(std::memcmp(d.regions[0].values, region, sizeof region), 0);
        // Just region 0 is filled; the next one stays zero.
        EXPECT_EQ(d.regions[1].values[3], 0u);
        EXPECT_EQ(d.image_type, 1u);
        EXPECT_EQ(d.size, r.size);
        EXPECT_EQ(d.data, &pixels);
    }
    tracker_diagnostics_image_t other = diagnostics(5, 1, 1, 1);
    // The image type is 1 for column5 = 1, as checked in the rows, and 0 for the value 2 tried
    // here.
    other.column5 = 2;
    EXPECT_EQ(platmod_diagnostics_image_record(other, nullptr).image_type, 0u);

    // Through the ring: the record points at a copy of the slot's pixels.
    recorder<platmod_stream_diagnostics_image_t> seen;
    fixture.set_slot(SLOT_DIAGNOSTICS_IMAGE, recorder<platmod_stream_diagnostics_image_t>::receive, &seen);
    const std::vector<uint8_t> bytes(32, 6);
    const tracker_diagnostics_image_t h = diagnostics(9, 4, 4, bytes.size());
    ASSERT_EQ(receive_diagnostics_image_tracker(m(), &h, bytes.data()), 1);
    fixture.drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.records[0].second_value, 8);
    // The pointer is compared with the module's delivery buffer, not with the ring's. That buffer
    // outlives the drain, so its bytes can still be read here.
    EXPECT_EQ(seen.records[0].data, m()->delivery.pixels);
    EXPECT_EQ(std::memcmp(m()->delivery.pixels, bytes.data(), bytes.size()), 0);
}

// Images that arrive while an image callback runs (its receiver no longer
// waits for the processing step): the record's pixels stay as they were, also
// when the ring's buffer is replaced for a new size, and what arrived waits
// for the step to deliver it.
TEST_F(Rings, ImagesArrivingDuringTheirCallbackLeaveItsPixelsAlone) {
    struct state_t {
        platmod_t* m = nullptr;
        int calls = 0;
        bool intact = true;
        std::vector<std::vector<uint8_t>> seen;
    } state;
    state.m = m();
    // Static, so that the callback lambda can use it without a capture; a capturing lambda would
    // not convert to a function pointer. The fill value doubles as the timestamp.
    static const auto push = [](platmod_t* module, uint32_t side, uint8_t fill) {
        const std::vector<uint8_t> bytes(size_t(side) * side, fill);
        const tracker_image_t h = {fill, 8, side, side, bytes.size()};
        EXPECT_EQ(receive_image_tracker(module, &h, bytes.data()), 1);
    };
    fixture.set_slot(SLOT_IMAGE, +[](const kavri_image_t* r, void* u) {
        auto* st = static_cast<state_t*>(u);
        const auto* p = static_cast<const uint8_t*>(r->data);
        // The snapshot is taken before the callback pushes anything and compared with the same
        // pointer afterwards. If r->data pointed into the ring, the four new images or the
        // replaced buffer could change what it shows.
        const std::vector<uint8_t> before(p, p + size_t(r->width) * r->height);
        const int call = st->calls++;
        if (call == 0)
            for (uint8_t i = 1; i <= 4; ++i) push(st->m, 4, i);  // the ring full, nothing dropped
        if (call == 1) push(st->m, 8, 9);                        // a new size: a new buffer
        st->intact = st->intact && std::equal(before.begin(), before.end(), p);
        st->seen.push_back(before);
    }, &state);
    push(m(), 4, 0);
    fixture.drain();
    // The first drain starts with one queued image and delivers one, leaving the four pushed by
    // its callback. The second starts with four, delivers image 1, and then the large image that
    // arrived during that callback.
    ASSERT_EQ(state.seen.size(), 1u);
    EXPECT_EQ(m()->images.ring.count(), 4);
    fixture.drain();
    // Image 1, then the new size's image: the size change dropped 2 to 4 as always.
    ASSERT_EQ(state.seen.size(), 3u);
    EXPECT_EQ(state.seen[0], std::vector<uint8_t>(16, 0));
    EXPECT_EQ(state.seen[1], std::vector<uint8_t>(16, 1));
    EXPECT_EQ(state.seen[2], std::vector<uint8_t>(64, 9));
    EXPECT_TRUE(state.intact);
    EXPECT_TRUE(m()->images.ring.empty());
}

TEST_F(Rings, ClearBuffersAndStopHandEveryBufferBack) {
    const std::vector<uint8_t> bytes(12, 1);
    const tracker_image_collection_t c = collection(1, 0, 0, bytes.size());
    const tracker_custom_data_t custom = {0, bytes.size(), bytes.data()};
    const tracker_image_t image = {1, 8, 3, 4, bytes.size()};
    const tracker_clean_ir_t clean_ir = {1, 8, 3, 4, bytes.size(), 1};
    // Four receivers, four blocks: a copy each for the collection and the custom record, and a
    // ring buffer each for the two image streams. No callback is set, so the records stay queued
    // until they are cleared.
    ASSERT_EQ(receive_image_collection_tracker(m(), &c, bytes.data()), 1);
    ASSERT_EQ(receive_custom_data_tracker(m(), &custom), 1);
    ASSERT_EQ(receive_image_tracker(m(), &image, bytes.data()), 1);
    ASSERT_EQ(receive_clean_ir_tracker(m(), &clean_ir, bytes.data()), 1);
    EXPECT_TRUE(platmod_data_in_buffer(m()));
    platmod_clear_buffers(m());
    EXPECT_FALSE(platmod_data_in_buffer(m()));
    EXPECT_EQ(fixture.heap().live(), 2);  // the image buffers stay for the next image
    // Stopping frees the two image ring buffers that clearing left in place. A second stop finds
    // nothing to release and still reports no error.
    ASSERT_EQ(platmod_stop(m()), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fixture.heap().live(), 0);
    EXPECT_EQ(platmod_stop(m()), PLATMOD_ERROR_NO_ERROR);
}

}  // namespace
}  // namespace platmod_test
