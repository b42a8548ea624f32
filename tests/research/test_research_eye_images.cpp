// Eye images: regions copied out of hand-built streaming-client records, raw
// and GIF subscribers, and region geometries that do not fit their data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "research/eye_images.h"
#include "stream_fixture.h"

namespace research_test {
namespace {

// Feeds hand-made image records to eye_image_receiver and checks what raw and GIF subscribers get
// for each region. An image_source owns twelve bytes and describes them as an image; a test adds
// regions, then passes the record along with the tracker's callback id in place of a user pointer.
// Raw subscribers get the region's pixels packed row by row, without the bytes the stride skips.
// The collectors copy the records, and raw_images also copies the pixels during the callback, so
// that both can be checked after the receiver returns.
struct raw_images {
    std::vector<KavriRynEyeImage> seen;
    std::vector<std::vector<uint8_t>> pixels;
    static void receive(KavriRynEyeImage* image, void* user_data) {
        auto* self = static_cast<raw_images*>(user_data);
        self->seen.push_back(*image);
        const auto* p = static_cast<const uint8_t*>(image->data);
        self->pixels.emplace_back(p, p + image->data_size);
    }
};

struct gif_images {
    std::vector<KavriRynEyeImageGif> seen;
    static void receive(KavriRynEyeImageGif* image, void* user_data) {
        static_cast<gif_images*>(user_data)->seen.push_back(*image);
    }
    // A second function address with the same effect. Unsubscribing names only the callback, so
    // two registrations on one tracker need two functions to be told apart.
    static void receive_too(KavriRynEyeImageGif* image, void* user_data) { receive(image, user_data); }
};

// A 4 x 3 byte image 0..11 with regions given by the test.
struct image_source {
    // image.data points into this vector, so the bytes are all pushed before the pointer is taken,
    // and a copied image_source would still point at the bytes of the first.
    std::vector<uint8_t> data;
    kavri_diagnostics_image_t image{};
    image_source() {
        for (int i = 0; i < 12; ++i) data.push_back(uint8_t(i));
        image.device_timestamp_us = 1000;
        image.system_timestamp_us = 2000;
        image.bits_per_pixel = 8;
        image.image_type = 2;
        image.data = data.data();
        image.data_size = data.size();
    }
    // Regions go in by position as id, left, top, width, height, stride and byte offset. The count
    // is not checked against the size of the array.
    void region(kavri_diagnostics_image_region_t r) { image.regions[image.region_count++] = r; }
};

using EyeImages = streams_layer;

TEST_F(EyeImages, RegionsReachRawAndGifSubscribersEncodedOnce) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    raw_images raw;
    gif_images a, b;
    ASSERT_EQ(eye_image_stream_subscribe(t, raw_images::receive, &raw), 0);
    ASSERT_EQ(eye_image_stream_subscribe_as_gif(t, gif_images::receive, &a), 0);
    ASSERT_EQ(eye_image_stream_subscribe_as_gif(t, gif_images::receive_too, &b), 0);
    const int32_t id = eye_image_callback_id(t);
    ASSERT_GE(id, 0);

    image_source s;
    s.region({7, 1, 0, 2, 2, 4, 1});  // stride 4 from byte 1: 1 2 / 5 6
    s.region({8, 0, 2, 4, 1, 0, 8});  // stride 0 is the width: 8 9 10 11
    eye_image_receiver(&s.image, reinterpret_cast<void*>(intptr_t(id)));

    ASSERT_EQ(raw.seen.size(), 2u);
    EXPECT_EQ(raw.seen[0].region_index, 0);
    EXPECT_EQ(raw.seen[1].region_index, 1);
    EXPECT_EQ(raw.seen[0].region_id, 7);
    EXPECT_EQ(raw.seen[0].region_left, 1);
    EXPECT_EQ(raw.seen[1].region_top, 2);
    EXPECT_EQ(raw.seen[0].type, KAVRI_RYN_EYE_IMAGE_TYPE_MULTI_ROI);
    EXPECT_EQ(raw.pixels[0], (std::vector<uint8_t>{1, 2, 5, 6}));
    EXPECT_EQ(raw.pixels[1], (std::vector<uint8_t>{8, 9, 10, 11}));
    ASSERT_EQ(a.seen.size(), 2u);
    ASSERT_EQ(b.seen.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // Both subscribers must see the same image_data for a region; an encoding made for each
        // subscriber would give two.
        EXPECT_EQ(a.seen[i].image_data, b.seen[i].image_data) << "encoded once per region";
        EXPECT_EQ(a.seen[i].region_index, i);
        EXPECT_GT(a.seen[i].image_size, 6u);
    }

    // Either unsubscribe removes a registration.
    ASSERT_EQ(eye_image_stream_unsubscribe(t, reinterpret_cast<KavriRynEyeImageCallback>(gif_images::receive)), 0);
    eye_image_receiver(&s.image, reinterpret_cast<void*>(intptr_t(id)));
    // The same two regions were delivered again: the removed callback stays at 2, while
    // receive_too goes from 2 to 4.
    EXPECT_EQ(a.seen.size(), 2u);
    EXPECT_EQ(b.seen.size(), 4u);
}

TEST_F(EyeImages, RegionsThatDoNotFitTheirDataAreSkipped) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    raw_images raw;
    ASSERT_EQ(eye_image_stream_subscribe(t, raw_images::receive, &raw), 0);
    const int32_t id = eye_image_callback_id(t);
    struct geometry {
        const char* name;
        kavri_diagnostics_image_region_t region;
        int bits;
        uint64_t size;
    };
    // Each row breaks one rule. With offset 1, three rows of 4 bytes end at 1 + 2 * 4 + 4 = 13,
    // past 12. At 16 bits the same rows need 4 * 2 * 3 = 24 bytes. 65536 * 65536 is 2^32, which
    // would wrap to 0 in 32 bits and seem to fit.
    const geometry refused[] = {
        {"width 0", {1, 0, 0, 0, 2, 0, 0}, 8, 12},
        {"height 0", {1, 0, 0, 2, 0, 0, 0}, 8, 12},
        {"no bytes per pixel", {1, 0, 0, 2, 2, 0, 0}, 4, 12},
        {"stride below the width", {1, 0, 0, 3, 2, 2, 0}, 8, 12},
        {"last pixel past the data", {1, 0, 0, 4, 3, 0, 1}, 8, 12},
        {"16-bit pixels past the data", {1, 0, 0, 4, 3, 0, 0}, 16, 12},
        {"negative offset", {1, 0, 0, 1, 1, 0, -1}, 8, 12},
        {"products beyond 32 bits", {1, 0, 0, 65536, 65536, 0, 0}, 8, 12},
        {"data size smaller than said", {1, 0, 0, 4, 3, 0, 0}, 8, 11},
    };
    for (const geometry& g : refused) {
        SCOPED_TRACE(g.name);
        image_source s;
        s.image.bits_per_pixel = g.bits;
        s.image.data_size = g.size;
        s.region(g.region);
        EXPECT_EQ(eye_image_region_fits(&s.image, 0), 0);
        eye_image_receiver(&s.image, reinterpret_cast<void*>(intptr_t(id)));
        // The collector is shared by all the rows, so a region let through by one of them fails
        // here under that row's name.
        EXPECT_TRUE(raw.seen.empty());
    }
    // The whole image as one region fits exactly; so do 16-bit pixels of half the rows.
    image_source whole;
    whole.region({1, 0, 0, 4, 3, 0, 0});
    EXPECT_EQ(eye_image_region_fits(&whole.image, 0), 1);
    image_source wide;
    wide.image.bits_per_pixel = 16;
    wide.region({1, 0, 0, 2, 3, 0, 0});
    // Two 16-bit pixels make a row of 4 bytes, and three rows take exactly the 12 bytes there are.
    EXPECT_EQ(eye_image_region_fits(&wide.image, 0), 1);
    eye_image_receiver(&wide.image, reinterpret_cast<void*>(intptr_t(id)));
    ASSERT_EQ(raw.seen.size(), 1u);
    EXPECT_EQ(raw.seen[0].data_size, 12u);
    EXPECT_EQ(raw.pixels[0], whole.data);
    // One line for the run of refused regions.
    ASSERT_TRUE(logs.wait_for("Eye image region skipped for eye tracker kavri-prp://one (KS-1)"));
    // A request that does nothing but is waited for, so the tracker has worked through it before
    // the lines are counted.
    ASSERT_EQ(eyetracker_call(t, [](KavriRynEyeTracker*, kavri_device_t**, void*) { return 0; }, nullptr, 1), 0);
    EXPECT_EQ(logs.count("Eye image region skipped", 1), 1u);
}

}  // namespace
}  // namespace research_test
