// Encodes arbitrary grey images as GIF and reads each file back with the
// tests' reader: every picture must decode to its own pixels.
// Input: bytes 0-1 the width, 2-3 the height (each 0..1024, 0 must be
// refused), the rest the pixels, repeated with a twist to fill larger images.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gif_reader.h"
#include "research/gray_scale_gif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    int32_t width = (data[0] | (data[1] << 8)) % 1025;
    int32_t height = (data[2] | (data[3] << 8)) % 1025;
    if (width > 0 && int64_t(width) * height > 32768) height = 32768 / width;
    const uint8_t* seed = data + 4;
    size_t seed_size = size - 4;
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) + 1);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = seed_size == 0 ? 0 : uint8_t(seed[i % seed_size] ^ uint8_t((i / seed_size) * 131));
    }

    uint8_t* gif = nullptr;
    size_t gif_size = 0;
    int result = kavri_create_gray_scale_gif(pixels.data(), width, height, &gif, &gif_size);
    if (width == 0 || height == 0) {
        if (result != -1 || gif != nullptr || gif_size != 0) std::abort();
        return 0;
    }
    if (result != 0 || gif == nullptr) std::abort();
    research_test::GifImage image = research_test::read_gif(gif, gif_size);
    std::free(gif);
    pixels.pop_back();
    if (!image.ok || image.width != width || image.height != height || image.pixels != pixels) std::abort();
    for (int next : image.clears_at) {
        if (next != 4095) std::abort();
    }
    return 0;
}
