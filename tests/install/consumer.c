/* A user's program built against the installed package only: the research
 * layer comes up, tells its version, finds no tracker and goes down. */
#include <stdio.h>

#include <kavri/kavri_research.h>

int main(void) {
    KavriResearchSdkVersion version;
    KavriResearchEyeTrackerList* trackers = NULL;
    int status;

    /* Loading the library already brought the layer up. */
    status = kavri_ryn_initialize();
    if (status != KAVRI_RYN_STATUS_OK && status != KAVRI_RYN_STATUS_ALREADY_INITIALIZED) {
        fprintf(stderr, "initialize: status %d\n", status);
        return 1;
    }
    status = kavri_research_get_sdk_version(&version);
    if (status != KAVRI_RYN_STATUS_OK) {
        fprintf(stderr, "version: status %d\n", status);
        return 1;
    }
    status = kavri_research_find_all_eyetrackers(&trackers);
    if (status != KAVRI_RYN_STATUS_OK || trackers == NULL) {
        fprintf(stderr, "find all: status %d\n", status);
        return 1;
    }
    if (trackers->count != 0) {
        fprintf(stderr, "find all: %lu trackers where none runs\n", (unsigned long)trackers->count);
        kavri_research_free_eyetrackers(trackers);
        return 1;
    }
    kavri_research_free_eyetrackers(trackers);
    status = kavri_ryn_terminate();
    if (status != KAVRI_RYN_STATUS_OK) {
        fprintf(stderr, "terminate: status %d\n", status);
        return 1;
    }
    printf("version %d.%d.%d, no tracker found\n", version.major, version.minor, version.revision);
    return 0;
}
