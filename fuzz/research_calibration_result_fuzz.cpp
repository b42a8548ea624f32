// A calibration blob as a device might send it, through the research layer's
// whole result path: parse, samples sorted by point, regrouped, freed. The same
// bytes as stream records through the converting callbacks, whose eyes must
// arrive bit for bit (NaNs of any payload included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kavri/kavri.h"
#include "kavri/kavri_research.h"
#include "research/research_calibration_result.h"
#include "research/research_streams.h"

namespace {

kavri_api_t* api() {
    static kavri_api_t* context = [] {
        kavri_api_t* a = nullptr;
        kavri_api_create(&a, nullptr, nullptr);
        return a;
    }();
    return context;
}

// Receives the points from kavri_calibration_parse and copies each into the vector behind
// user_data. Points after the 4096th are dropped, which bounds the memory and sorting one input
// can cause.
void keep(const kavri_calibration_point_t* point, void* user_data) {
    auto* points = static_cast<std::vector<kavri_calibration_point_t>*>(user_data);
    if (points->size() < 4096) points->push_back(*point);
}

// Starts from zeros, so a short input leaves the tail zero and a long one is cut: 10 bytes for a
// 16-byte record give 10 input bytes and 6 zeros. Record must be trivially copyable.
template <typename Record>
Record record_from(const uint8_t* data, size_t size) {
    Record r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(&r, data, size < sizeof r ? size : sizeof r);
    return r;
}

// The expected records. convert_streams sets them before any callback runs, and the check
// functions compare what arrives against them.
KavriRynGazeData gaze;
KavriRynHmdGazeData hmd;
KavriRynUserPositionGuide guide;

// Compares the eyes as bytes because == would call a NaN different from itself and would miss a
// changed sign of zero.
void check_gaze(KavriResearchGazeSample* s, void*) {
    if (std::memcmp(&s->left, &gaze.left, sizeof s->left) != 0 ||
        std::memcmp(&s->right, &gaze.right, sizeof s->right) != 0 ||
        s->device_time_stamp != gaze.device_time_stamp || s->system_time_stamp != gaze.system_time_stamp)
        std::abort();
}

void check_hmd_eye(const KavriResearchHmdGazeEye& r, const KavriRynHmdGazeEye& l) {
    if (std::memcmp(&r.gaze_direction, &l.gaze_direction, sizeof r.gaze_direction) != 0 ||
        std::memcmp(&r.gaze_origin, &l.gaze_origin, sizeof r.gaze_origin) != 0 ||
        std::memcmp(&r.pupil_diameter, &l.pupil_diameter, sizeof r.pupil_diameter) != 0 ||
        std::memcmp(&r.pupil_position, &l.pupil_position, sizeof r.pupil_position) != 0 ||
        r.gaze_direction_validity != l.gaze_direction_validity || r.gaze_origin_validity != l.gaze_origin_validity ||
        r.pupil_diameter_validity != l.pupil_diameter_validity ||
        r.pupil_position_validity != l.pupil_position_validity)
        std::abort();
}

void check_hmd(KavriResearchHmdGazeSample* s, void*) {
    check_hmd_eye(s->left, hmd.left);
    check_hmd_eye(s->right, hmd.right);
    if (s->device_time_stamp != hmd.device_time_stamp || s->system_time_stamp != hmd.system_time_stamp) std::abort();
}

// Compares the whole record in one go, padding included, so the two types must share one layout,
// and the sample must be at least as large as guide.
void check_guide(KavriResearchUserPositionSample* s, void*) {
    if (std::memcmp(s, &guide, sizeof guide) != 0) std::abort();
}

void convert_streams(const uint8_t* data, size_t size) {
    gaze = record_from<KavriRynGazeData>(data, size);
    hmd = record_from<KavriRynHmdGazeData>(data, size);
    guide = record_from<KavriRynUserPositionGuide>(data, size);
    // The function pointer is stored without its real type, so callback must be replaced before
    // each different wrapper runs. The wrappers get copies of the records, so a write through
    // their argument cannot alter the expected values.
    research_callback_wrapper w = {reinterpret_cast<void (*)(void)>(check_gaze), nullptr};
    KavriRynGazeData g = gaze;
    gaze_data_callback_wrapper(&g, &w);
    w.callback = reinterpret_cast<void (*)(void)>(check_hmd);
    KavriRynHmdGazeData h = hmd;
    hmd_gaze_data_callback_wrapper(&h, &w);
    w.callback = reinterpret_cast<void (*)(void)>(check_guide);
    KavriRynUserPositionGuide u = guide;
    user_position_guide_callback_wrapper(&u, &w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    convert_streams(data, size);
    std::vector<kavri_calibration_point_t> points;
    kavri_calibration_parse(api(), data, size, keep, &points);
    std::vector<KavriRynCalibrationSample> samples(points.size());
    calibration_samples_from_points(points.data(), points.size(), samples.data());
    const size_t n = count_calibration_point_groups(samples.data(), samples.size());
    auto* outcome = static_cast<KavriResearchCalibrationOutcome*>(std::calloc(1, sizeof(KavriResearchCalibrationOutcome)));
    if (outcome == nullptr) return 0;
    // calloc may return null for zero elements, which would look like a failed allocation below.
    // With n = 0 one spare group is allocated while group_count stays 0, so the conversion of an
    // empty result is still exercised.
    outcome->groups = static_cast<KavriResearchCalibrationPointGroup*>(
        std::calloc(n > 0 ? n : 1, sizeof(KavriResearchCalibrationPointGroup)));
    outcome->group_count = n;
    if (outcome->groups != nullptr &&
        convert_calibration_points_format_from_ryn_to_research(outcome->groups, samples.data(), samples.size()) == 0) {
        // Regrouping may neither lose nor repeat a sample: groups of 3 and 2 must come from
        // exactly 5 samples.
        size_t total = 0;
        for (size_t g = 0; g < n; ++g) total += outcome->groups[g].sample_count;
        if (total != samples.size()) std::abort();
    }
    kavri_research_free_screen_based_calibration_result(outcome);
    return 0;
}
