// The research calibration outcome: the flat, point-sorted samples regrouped by
// calibration point.
#pragma once

#include <cstddef>

#include "kavri/kavri_config.h"
#include "kavri/kavri_research.h"

extern "C" {

// Sorts the parsed points by their point's bytes (so equal points become
// neighbours; no order among them) and writes one sample each.
void calibration_samples_from_points(kavri_calibration_point_t* points, size_t count,
                                     KavriRynCalibrationSample* samples);

// Groups of the sorted samples: 1 plus each change of point (exact floats, so a
// NaN point always starts a group of its own); 0 for no samples.
size_t count_calibration_point_groups(const KavriRynCalibrationSample* samples, size_t count);
// Fills exactly count_calibration_point_groups groups; 0, or 1 when memory ran
// out (the groups filled so far keep their arrays, the rest are NULL).
int convert_calibration_points_format_from_ryn_to_research(KavriResearchCalibrationPointGroup* groups,
                                                           const KavriRynCalibrationSample* samples, size_t count);
}
