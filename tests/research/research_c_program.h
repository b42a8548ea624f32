/* What the C99 research programs share. Include after defining
 * _POSIX_C_SOURCE 200809L. */
#ifndef RESEARCH_C_PROGRAM_H
#define RESEARCH_C_PROGRAM_H

#include <stddef.h>
#include <time.h>

#include "kavri/kavri_research.h"

/* The one tracker find-all lists, polled for up to 20 s; NULL when none came. */
static KavriRynEyeTracker* wait_for_tracker(void) {
    int attempt;
    for (attempt = 0; attempt < 1000; ++attempt) {
        KavriResearchEyeTrackerList* list = NULL;
        KavriRynEyeTracker* found = NULL;
        struct timespec pause = {0, 20000000L};
        if (kavri_research_find_all_eyetrackers(&list) != KAVRI_RYN_STATUS_OK) return NULL;
        if (list->count == 1) found = list->eyetrackers[0];
        kavri_research_free_eyetrackers(list);
        if (found != NULL) return found;
        nanosleep(&pause, NULL);
    }
    return NULL;
}

#endif
