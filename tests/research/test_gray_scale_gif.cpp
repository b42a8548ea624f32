/*
 * Checks a grayscale GIF encoder from its finished bytes, from decoded pictures and from the way
 * it allocates. Pixels come row by row from generated pictures, go through one helper that calls
 * the encoder and takes over its heap block, and are compared with what two decoders read back: an
 * in-process reader and a Python script run once for all the pictures. Refused sizes and null
 * arguments must clear the outputs. The growth tests swap the encoder's realloc for a recording
 * one held in static state, so that state is reset before each of them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "research/gray_scale_gif.h"
#include "gif_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using research_test::read_gif;

struct Gif {
    int result = -1;
    Bytes file;
};

Gif encode(const Bytes& pixels, int32_t width, int32_t height) {
    // Both outputs start at junk values, not at null and 0, so a failing call has to clear them
    // itself before the result can count as an empty file.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    size_t size = 1;
    Gif g;
    g.result = kavri_create_gray_scale_gif(pixels.data(), width, height, &data, &size);
    if (data != nullptr) g.file.assign(data, data + size);
    // The encoder's block comes from the realloc family, so it is released with free. After a
    // failure the pointer is null, and free does nothing with that.
    std::free(data);
    return g;
}

Bytes grey_palette() {
    Bytes p;
    // Entry i is the triple i, i, i, so a pixel's value is also its palette index. The 256 entries
    // take 768 bytes.
    for (int i = 0; i < 256; ++i) p.insert(p.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
    return p;
}

TEST(GrayScaleGif, OneGreyPixelIsTheWholeFileByteForByte) {
    Bytes expected = {'G', 'I', 'F', '8', '7', 'a', 0x01, 0x00, 0x01, 0x00, 0xF7, 0x00, 0x00};
    Bytes palette = grey_palette();
    expected.insert(expected.end(), palette.begin(), palette.end());
    expected.insert(expected.end(), {0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00});
    // Minimum code size 8; codes 256, 7, 257 in 9 bits, least significant first.
    expected.insert(expected.end(), {0x08, 0x04, 0x00, 0x0F, 0x04, 0x04, 0x00, 0x3B});
    // 13 bytes of header, 768 of palette, 10 of image descriptor and 8 of image data with the
    // trailer make 799. A miscounted table above stops the test here, before the encoder is
    // blamed.
    ASSERT_EQ(expected.size(), 799u);

    Gif g = encode({7}, 1, 1);
    ASSERT_EQ(g.result, 0);
    EXPECT_EQ(g.file, expected);
}

struct Picture {
    const char* name;
    int32_t width;
    int32_t height;
    std::function<uint8_t(int32_t x, int32_t y)> pixel;
    bool resets;  // fills the code table, so the encoder must clear mid-stream
};

Bytes pixels_of(const Picture& p) {
    // Row-major with no padding: pixel (x, y) lands at y * width + x, the layout the encoder is
    // handed and the decoded image is compared in.
    Bytes b;
    b.reserve(size_t(p.width) * size_t(p.height));
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) b.push_back(p.pixel(x, y));
    return b;
}

std::vector<Picture> pictures() {
    // The noise lambda holds a shared pointer by value, so the buffer outlives this function for
    // as long as a copy of the picture exists.
    auto noise = std::make_shared<Bytes>(256 * 256);
    // A fixed seed gives the same noise on each run, which keeps the file size and the number of
    // growths repeatable.
    std::mt19937 rng(20);
    for (auto& v : *noise) v = static_cast<uint8_t>(rng());
    return {
        {"one_pixel", 1, 1, [](int32_t, int32_t) { return uint8_t(200); }, false},
        {"one_column", 1, 300, [](int32_t, int32_t y) { return uint8_t(y * 7); }, false},
        {"one_row", 300, 1, [](int32_t x, int32_t) { return uint8_t(x % 3 == 0 ? 255 : x); }, false},
        {"gradient", 640, 480, [](int32_t x, int32_t y) { return uint8_t((x + 2 * y) / 5); }, true},
        {"noise", 256, 256, [noise](int32_t x, int32_t y) { return (*noise)[size_t(y) * 256 + size_t(x)]; },
         true},
    };
}

TEST(GrayScaleGif, PicturesDecodeToTheirPixelsWithAGreyPalette) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    fs::path dir = fs::temp_directory_path() / ("kavri_gif_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string command = KAVRI_TEST_PYTHON3 " " KAVRI_TEST_SOURCE_DIR "/decode_gif.py";

    for (const Picture& p : pictures()) {
        SCOPED_TRACE(p.name);
        Bytes pixels = pixels_of(p);
        Gif g = encode(pixels, p.width, p.height);
        ASSERT_EQ(g.result, 0);

        auto image = read_gif(g.file.data(), g.file.size());
        ASSERT_TRUE(image.ok) << image.error;
        EXPECT_EQ(image.width, p.width);
        EXPECT_EQ(image.height, p.height);
        EXPECT_EQ(image.palette, grey_palette());
        EXPECT_EQ(image.pixels, pixels);
        EXPECT_LE(image.largest_code_size, 12);
        // A picture that fills the table must show at least one mid-stream clear and a small one
        // must show none. A clear that came with the table not yet full would fail the 4095 check
        // below.
        EXPECT_EQ(image.clears_at.empty(), !p.resets);
        for (int next : image.clears_at) EXPECT_EQ(next, 4095);

        fs::path gif = dir / (std::string(p.name) + ".gif");
        fs::path raw = dir / (std::string(p.name) + ".raw");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // well before the script opens the file.
        std::ofstream(gif, std::ios::binary).write(reinterpret_cast<const char*>(g.file.data()), g.file.size());
        std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()), pixels.size());
        // Each picture adds four arguments: the GIF, its raw pixels, the width and the height. The
        // script therefore starts once, after the loop.
        command += " " + gif.string() + " " + raw.string() + " " + std::to_string(p.width) + " " +
                   std::to_string(p.height);
    }
    // Error output is folded into the pipe so that a Python traceback ends up in the failure
    // message.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
    int status = ::pclose(pipe);
    fs::remove_all(dir);
    EXPECT_EQ(status, 0) << output;
}

TEST(GrayScaleGif, TheLargestWidthFitsTheHeader) {
    Bytes pixels(65535);
    // Runs of 256 equal pixels: indices 0 to 255 give 0, 256 to 511 give 1, and the last run, one
    // pixel short, gives 255.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i >> 8);
    Gif g = encode(pixels, 65535, 1);
    ASSERT_EQ(g.result, 0);
    auto image = read_gif(g.file.data(), g.file.size());
    ASSERT_TRUE(image.ok) << image.error;
    EXPECT_EQ(image.width, 65535);
    EXPECT_EQ(image.pixels, pixels);
}

TEST(GrayScaleGif, RefusesWhatTheFormatCannotHold) {
    const Bytes pixels(4, 1);
    struct Case {
        // The buffer holds just four pixels, so the 65536 cases also need the size to be refused
        // before any pixel is read.
        const uint8_t* pixels;
        int32_t width;
        int32_t height;
    } cases[] = {
        {pixels.data(), 0, 1},     {pixels.data(), 1, 0},  {pixels.data(), 0, 0},
        {pixels.data(), -1, 1},    {pixels.data(), 65536, 1}, {pixels.data(), 1, 65536},
        {nullptr, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        uint8_t* data = reinterpret_cast<uint8_t*>(1);
        size_t size = 1;
        EXPECT_EQ(kavri_create_gray_scale_gif(c.pixels, c.width, c.height, &data, &size), -1);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
    }
    size_t size = 0;
    uint8_t* data = nullptr;
    EXPECT_EQ(kavri_create_gray_scale_gif(pixels.data(), 2, 2, nullptr, &size), -1);
    EXPECT_EQ(kavri_create_gray_scale_gif(pixels.data(), 2, 2, &data, nullptr), -1);
    EXPECT_EQ(data, nullptr);
}

// Records each growth and refuses the one numbered fail_at (from 1).
struct Growth {
    static inline std::vector<size_t> sizes;
    static inline size_t fail_at = 0;
    static void* grow(void* block, size_t size) {
        sizes.push_back(size);
        // The size is recorded before the test, so the count is at least 1 here and a fail_at of 0
        // never refuses. A refusal leaves the old block allocated, as realloc does on failure, so
        // freeing it stays the encoder's job.
        return sizes.size() == fail_at ? nullptr : std::realloc(block, size);
    }
};

class GrayScaleGifGrowth : public ::testing::Test {
protected:
    void SetUp() override {
        Growth::sizes.clear();
        Growth::fail_at = 0;
        gif_set_realloc_for_testing(Growth::grow);
    }
    void TearDown() override { gif_set_realloc_for_testing(nullptr); }
};

TEST_F(GrayScaleGifGrowth, GrowsInStepsOf4096) {
    const Picture noise = pictures().back();
    Gif g = encode(pixels_of(noise), noise.width, noise.height);
    ASSERT_EQ(g.result, 0);
    ASSERT_GT(Growth::sizes.size(), 3u);
    for (size_t i = 0; i < Growth::sizes.size(); ++i) EXPECT_EQ(Growth::sizes[i], 4096 * (i + 1));
    // The last block holds the whole file, and the next check says one step less would not. A file
    // of 5000 bytes needs 8192: 8192 > 4999 and 4096 < 5000.
    EXPECT_GT(Growth::sizes.back(), g.file.size() - 1);
    EXPECT_LT(Growth::sizes.back() - 4096, g.file.size());
}

TEST_F(GrayScaleGifGrowth, AFailedGrowthGivesNoFile) {
    const Picture noise = pictures().back();
    const Bytes pixels = pixels_of(noise);
    // The first growth fails with no block yet in hand, the second and tenth with a partly written
    // one that must not be returned. Noise hardly compresses, so its file is long enough to reach
    // a tenth step.
    for (size_t fail_at : {1, 2, 10}) {
        SCOPED_TRACE(fail_at);
        Growth::sizes.clear();
        Growth::fail_at = fail_at;
        Gif g = encode(pixels, noise.width, noise.height);
        EXPECT_EQ(g.result, -1);
        EXPECT_TRUE(g.file.empty());
        // No growth is tried after the failed one.
        EXPECT_EQ(Growth::sizes.size(), fail_at);
    }
}

}  // namespace
