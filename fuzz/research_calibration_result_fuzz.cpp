// A calibration blob as a device might send it, through the research layer's
// whole result path: parse, samples sorted by point, regrouped, freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kavri/kavri.h"
#include "kavri/kavri_research.h"
#include "research/research_calibration_result.h"

namespace {

kavri_api_t* api() {
    static kavri_api_t* context = [] {
        kavri_api_t* a = nullptr;
        kavri_api_create(&a, nullptr, nullptr);
        return a;
    }();
    return context;
}

void keep(const kavri_calibration_point_t* point, void* user_data) {
    auto* points = static_cast<std::vector<kavri_calibration_point_t>*>(user_data);
    if (points->size() < 4096) points->push_back(*point);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<kavri_calibration_point_t> points;
    kavri_calibration_parse(api(), data, size, keep, &points);
    std::vector<KavriRynCalibrationSample> samples(points.size());
    calibration_samples_from_points(points.data(), points.size(), samples.data());
    const size_t n = count_calibration_point_groups(samples.data(), samples.size());
    auto* outcome = static_cast<KavriResearchCalibrationOutcome*>(std::calloc(1, sizeof(KavriResearchCalibrationOutcome)));
    if (outcome == nullptr) return 0;
    outcome->groups = static_cast<KavriResearchCalibrationPointGroup*>(
        std::calloc(n > 0 ? n : 1, sizeof(KavriResearchCalibrationPointGroup)));
    outcome->group_count = n;
    if (outcome->groups != nullptr &&
        convert_calibration_points_format_from_ryn_to_research(outcome->groups, samples.data(), samples.size()) == 0) {
        size_t total = 0;
        for (size_t g = 0; g < n; ++g) total += outcome->groups[g].sample_count;
        if (total != samples.size()) std::abort();
    }
    kavri_research_free_screen_based_calibration_result(outcome);
    return 0;
}
