/* The settings, calibration and identity records as a C99 program sees them. */
#include <stddef.h>

#include "kavri/kavri_research.h"

/* Writes the sizes and member offsets that the C compiler gives the research records into twelve
   fixed slots. The slot order is the only key to their meaning, so a reader must use the same
   order, and the array needs room for twelve elements. */
void research_api_c_layout(size_t out[12]);

void research_api_c_layout(size_t out[12]) {
    out[0] = sizeof(KavriRynDisplayAreaCorners);
    out[1] = offsetof(KavriRynDisplayAreaCorners, top_right);
    out[2] = sizeof(KavriResearchTrackBox);
    out[3] = offsetof(KavriResearchTrackBox, front_upper_right);
    out[4] = sizeof(KavriResearchHmdLensConfiguration);
    out[5] = sizeof(KavriRynCalibrationSample);
    out[6] = offsetof(KavriRynCalibrationSample, left_validity);
    out[7] = offsetof(KavriRynCalibrationSample, right_validity);
    out[8] = sizeof(KavriResearchCalibrationData);
    out[9] = offsetof(KavriResearchCalibrationData, size);
    out[10] = sizeof(KavriResearchSdkVersion);
    out[11] = offsetof(KavriResearchEyeTrackingModes, count);
}
