// Random eye-image records through the region copy to raw and GIF consumers: the
// header (bit depths, region count, four regions of seven words, type) comes
// from the input's first bytes and the rest is the image's data.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "research/eye_images.h"
#include "research/gray_scale_gif.h"

namespace {

int32_t word(const uint8_t*& at, size_t& left) {
    int32_t value = 0;
    if (left >= 4) {
        std::memcpy(&value, at, 4);
        at += 4;
        left -= 4;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavri_diagnostics_image_t image;
    std::memset(&image, 0, sizeof image);
    const uint8_t* at = data;
    size_t left = size;
    // Small depths and region sizes, so that regions that fit are common.
    image.bits_per_pixel = word(at, left) % 33;
    image.padding_bits_per_pixel = word(at, left) % 17;
    image.region_count = word(at, left) % 6;
    for (kavri_diagnostics_image_region_t& r : image.regions) {
        r.id = word(at, left);
        r.left = word(at, left);
        r.top = word(at, left);
        r.width = word(at, left);
        r.height = word(at, left);
        r.row_stride = word(at, left);
        r.offset = word(at, left);
    }
    image.image_type = word(at, left);
    // The data lives in a block of its own, so that any overread is caught.
    void* pixels = left != 0 ? std::malloc(left) : nullptr;
    if (pixels != nullptr) std::memcpy(pixels, at, left);
    image.data = pixels;
    image.data_size = left;

    KavriRynEyeImage regions[KAVRI_IMAGE_REGIONS_MAX];
    int skipped = 0;
    const int count = eye_image_copy_regions(&image, 1, regions, &skipped);
    for (int i = 0; i < count; ++i) {
        const auto* raw = static_cast<const uint8_t*>(regions[i].data);
        volatile uint8_t sum = 0;
        for (uint64_t b = 0; b < regions[i].data_size; ++b) sum = uint8_t(sum + raw[b]);
        // GIF pictures of small regions only: the encoder's cost grows with the area.
        if (uint64_t(regions[i].width) * uint64_t(regions[i].height) <= 1u << 16) {
            uint8_t* gif = nullptr;
            size_t gif_size = 0;
            if (kavri_create_gray_scale_gif(raw, regions[i].width, regions[i].height, &gif, &gif_size) == 0)
                std::free(gif);
        }
        std::free(const_cast<void*>(regions[i].data));
    }
    std::free(pixels);
    return 0;
}
