// Calibration compute-and-apply of the research API and its grouped outcome.
#include "research/research_two_call.h"
#include "research/research_calibration_result.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kavri/kavri_research.h"
#include "research/status.h"

namespace {

// Runs a calibration's compute step and builds its outcome: a status plus the samples grouped by
// calibration point. The exported functions allocate a zeroed outcome, call the lower compute and
// pass its status to outcome_of, which fetches and groups the samples after a success. Grouping
// compares neighbours only, so it depends on the samples having been sorted by point beforehand.
// The groups are counted first, then allocated and filled, and both passes must use the same
// comparison. The outcome, its group array and each group's sample array are separate heap blocks,
// released together by the free function.
bool same_point(const KavriRynCalibrationSample& a, const KavriRynCalibrationSample& b) {
    return a.point_x == b.point_x && a.point_y == b.point_y;
}

// Drops the point, which the group already holds. The values are matched by position, so their
// order must follow the struct's fields.
KavriResearchCalibrationEyeSamples eye_part(const KavriRynCalibrationSample& s) {
    return {s.left_x, s.left_y, s.left_validity, s.right_x, s.right_y, s.right_validity};
}

// Also handles a partly filled array: it was allocated zeroed, so groups not reached have null
// samples, which free ignores. A null array is accepted whatever the count.
void free_groups(KavriResearchCalibrationPointGroup* groups, size_t count) {
    for (size_t i = 0; groups != nullptr && i < count; ++i) std::free(groups[i].samples);
    std::free(groups);
}

// Steps 3 to 5 after a successful compute: the samples, grouped into the outcome.
int fill_outcome(KavriRynEyeTracker* t, KavriResearchCalibrationOutcome** out) {
    KavriRynCalibrationSample* samples = nullptr;
    size_t n = 0;
    bool counted = false;
    int status = research_two_call::fetch_from(t, kavri_ryn_screen_based_calibration_get_calibration_points, samples,
                                               n, sizeof(KavriRynCalibrationSample), &counted);
    // A failed count keeps the outcome, without groups.
    if (!counted) return status;
    // After a failed fetch the samples are not looked at and the group count is 0, which skips the
    // allocation below.
    const size_t groups = status == KAVRI_RYN_STATUS_OK ? count_calibration_point_groups(samples, n) : 0;
    KavriResearchCalibrationPointGroup* filled = nullptr;
    if (status == KAVRI_RYN_STATUS_OK && groups > 0) {
        filled = static_cast<KavriResearchCalibrationPointGroup*>(
            std::calloc(groups, sizeof(KavriResearchCalibrationPointGroup)));
        // If 3 groups were allocated and the second sample array fails, the first is freed, the
        // other two are null, and the whole outcome is given up with FATAL_ERROR.
        if (filled == nullptr || convert_calibration_points_format_from_ryn_to_research(filled, samples, n) != 0) {
            free_groups(filled, groups);
            filled = nullptr;
            status = KAVRI_RYN_STATUS_FATAL_ERROR;
        }
    }
    std::free(samples);
    // From here a failure takes the outcome back: it is freed and the caller's pointer nulled, so
    // there is nothing left to release.
    if (status != KAVRI_RYN_STATUS_OK) {
        kavri_research_free_screen_based_calibration_result(*out);
        *out = nullptr;
        return status;
    }
    (*out)->groups = filled;
    (*out)->group_count = groups;
    return KAVRI_RYN_STATUS_OK;
}

// computed: the lower compute's status; success is the outcome's status then.
int outcome_of(KavriRynEyeTracker* t, KavriResearchCalibrationOutcome** out, int computed, int success) {
    // On this branch the outcome stays allocated with status 0 and no groups, also when an error
    // is returned, so the caller has to free it in both cases.
    if (computed != KAVRI_RYN_STATUS_OK) {
        // The calibration ran and did not succeed: an answer, not a failure.
        return computed == KAVRI_RYN_STATUS_VL_OPERATION_FAILED ? KAVRI_RYN_STATUS_OK : computed;
    }
    (*out)->status = success;
    return fill_outcome(t, out);
}

// Zeroed memory makes a new outcome valid at once: status 0, no groups, and ready to be freed at
// any stage.
KavriResearchCalibrationOutcome* new_outcome() {
    return static_cast<KavriResearchCalibrationOutcome*>(std::calloc(1, sizeof(KavriResearchCalibrationOutcome)));
}

}  // namespace

extern "C" {

void calibration_samples_from_points(kavri_calibration_point_t* points, size_t count,
                                     KavriRynCalibrationSample* samples) {
    // Comparing bytes gives a consistent order even for NaN, which a comparison with < would not.
    // The order is not numeric: on a little-endian machine an x of 0.5 sorts before 0.1.
    std::sort(points, points + count, [](const kavri_calibration_point_t& a, const kavri_calibration_point_t& b) {
        return std::memcmp(&a.point, &b.point, sizeof a.point) < 0;
    });
    for (size_t i = 0; i < count; ++i) {
        const kavri_calibration_point_t& p = points[i];
        samples[i] = {p.point.x,
                      p.point.y,
                      p.left_position.x,
                      p.left_position.y,
                      convert_vl_calibration_eye_validity(p.left_status),
                      p.right_position.x,
                      p.right_position.y,
                      convert_vl_calibration_eye_validity(p.right_status)};
    }
}

size_t count_calibration_point_groups(const KavriRynCalibrationSample* samples, size_t count) {
    if (samples == nullptr || count == 0) return 0;
    // The first sample opens a group and each change adds one, so the points P, P, Q give 2.
    size_t groups = 1;
    for (size_t i = 1; i < count; ++i)
        if (!same_point(samples[i], samples[i - 1])) ++groups;
    return groups;
}

int convert_calibration_points_format_from_ryn_to_research(KavriResearchCalibrationPointGroup* groups,
                                                           const KavriRynCalibrationSample* samples, size_t count) {
    size_t group = 0, begin = 0;
    // Runs one step past the last sample so that the final group is closed too. For P, P, Q, i = 2
    // closes a group of 2 samples and i = 3 closes one of 1. The test i < count must come first,
    // as samples[3] does not exist. With no samples the loop does not run.
    for (size_t i = 1; i <= count; ++i) {
        if (i < count && same_point(samples[i], samples[i - 1])) continue;
        KavriResearchCalibrationPointGroup& g = groups[group++];
        g.point_x = samples[begin].point_x;
        g.point_y = samples[begin].point_y;
        g.sample_count = i - begin;
        g.samples = static_cast<KavriResearchCalibrationEyeSamples*>(
            std::calloc(g.sample_count, sizeof(KavriResearchCalibrationEyeSamples)));
        if (g.samples == nullptr) return 1;
        for (size_t k = begin; k < i; ++k) g.samples[k - begin] = eye_part(samples[k]);
        begin = i;
    }
    return 0;
}

KAVRI_EXPORT int kavri_research_screen_based_calibration_compute_and_apply(KavriRynEyeTracker* eyetracker,
                                                                           KavriResearchCalibrationOutcome** outcome) {
    // The outcome is allocated before the compute, so running out of memory here is reported
    // without the device's calibration having been touched.
    if (eyetracker == nullptr || outcome == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    *outcome = new_outcome();
    if (*outcome == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    return outcome_of(eyetracker, outcome, kavri_ryn_calibration_compute_and_apply(eyetracker), 1);
}

KAVRI_EXPORT int kavri_research_screen_based_monocular_calibration_compute_and_apply(
    KavriRynEyeTracker* eyetracker, KavriResearchCalibrationOutcome** outcome) {
    if (eyetracker == nullptr || outcome == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    *outcome = new_outcome();
    if (*outcome == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    // Preset to both eyes, so the outcome's status is 1 unless the compute reports that just the
    // left eye (2) or just the right eye (3) was calibrated.
    kavri_enabled_eye_t eyes = KAVRI_ENABLED_EYE_BOTH;
    const int computed = kavri_ryn_monocular_calibration_compute_and_apply(eyetracker, &eyes);
    const int success = eyes == KAVRI_ENABLED_EYE_LEFT ? 2 : eyes == KAVRI_ENABLED_EYE_RIGHT ? 3 : 1;
    return outcome_of(eyetracker, outcome, computed, success);
}

// Returns a bare status without samples: 1 for success, 0 for a calibration that ran and failed,
// both with OK. Other errors leave the caller's variable unchanged.
KAVRI_EXPORT int kavri_research_hmd_based_calibration_compute_and_apply(KavriRynEyeTracker* eyetracker,
                                                                        int32_t* status) {
    if (eyetracker == nullptr || status == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    const int computed = kavri_ryn_calibration_compute_and_apply(eyetracker);
    if (computed == KAVRI_RYN_STATUS_OK) *status = 1;
    if (computed == KAVRI_RYN_STATUS_VL_OPERATION_FAILED) *status = 0;
    return computed == KAVRI_RYN_STATUS_VL_OPERATION_FAILED ? KAVRI_RYN_STATUS_OK : computed;
}

// Frees the sample arrays, the group array and then the outcome, in that order because each is
// reached through the next. Null is accepted.
KAVRI_EXPORT void kavri_research_free_screen_based_calibration_result(KavriResearchCalibrationOutcome* outcome) {
    if (outcome == nullptr) return;
    free_groups(outcome->groups, outcome->group_count);
    std::free(outcome);
}
}
