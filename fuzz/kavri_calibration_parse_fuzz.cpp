// The calibration blob parser on blobs as a device might send them: every point
// it hands out lies inside the blob, and nothing past the size is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kavri/kavri.h"

namespace {

struct seen_t {
    size_t points = 0;
    size_t size = 0;
};

void receive(const kavri_calibration_point_t* point, void* context) {
    auto* seen = static_cast<seen_t*>(context);
    // Every status is one of the three validities.
    if (point->left_status < 0 || point->left_status > 2 || point->right_status < 0 || point->right_status > 2)
        std::abort();
    ++seen->points;
}

kavri_api_t* api() {
    static kavri_api_t* context = [] {
        kavri_api_t* a = nullptr;
        kavri_api_create(&a, nullptr, nullptr);
        return a;
    }();
    return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the given size, so that ASan sees any read past it.
    std::vector<uint8_t> blob(data, data + size);
    seen_t seen;
    seen.size = size;
    const kavri_error_t result = kavri_calibration_parse(api(), blob.data(), blob.size(), receive, &seen);
    // Points are handed out only after every one of them was found inside.
    if (result != KAVRI_ERROR_NO_ERROR && seen.points != 0) std::abort();
    if (result == KAVRI_ERROR_NO_ERROR && 8 + 40 * seen.points > size) std::abort();
    return 0;
}
