/* The research header as a C99 program sees it; the C++ test compares these
 * layouts with its own. */
#include <stddef.h>

#include "kavri/kavri_research.h"

void research_header_c_layout(size_t out[8]);

void research_header_c_layout(size_t out[8]) {
    out[0] = sizeof(KavriRynNotification);
    out[1] = offsetof(KavriRynNotification, notification_type);
    out[2] = offsetof(KavriRynNotification, value);
    out[3] = sizeof(KavriResearchDisplayArea);
    out[4] = offsetof(KavriResearchDisplayArea, top_left);
    out[5] = sizeof(KavriResearchStreamErrorReport);
    out[6] = offsetof(KavriResearchStreamErrorReport, message);
    out[7] = (size_t)KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS;
}
