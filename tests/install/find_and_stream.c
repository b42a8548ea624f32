/* Finds the eye trackers, prints who they are, then gaze data of the first one for a second. */
#include <stdio.h>
#include <unistd.h>

#include <kavri/kavri_research.h>

static void on_gaze(KavriResearchGazeSample* gaze, void* user_data) { /* on the tracker's pump thread */
    int* samples = (int*)user_data;
    if (++*samples <= 5)
        printf("  %lld us: left eye at (%.3f, %.3f) on the display area\n", (long long)gaze->system_time_stamp,
               gaze->left.gaze_point_on_display_area.x, gaze->left.gaze_point_on_display_area.y);
}

static void print_text(KavriRynEyeTracker* tracker, const char* label, int (*get)(KavriRynEyeTracker*, char**)) {
    char* text = NULL;
    if (get(tracker, &text) != KAVRI_RYN_STATUS_OK) return;
    printf("  %s: %s\n", label, text);
    kavri_research_free_string(text);
}

int main(void) {
    KavriResearchEyeTrackerList* list = NULL;
    KavriRynEyeTracker* tracker;
    int samples = 0;
    size_t i;

    if (kavri_research_find_all_eyetrackers(&list) != KAVRI_RYN_STATUS_OK || list->count == 0) return 1;
    for (i = 0; i < list->count; ++i) {
        print_text(list->eyetrackers[i], "address", kavri_research_get_address);
        print_text(list->eyetrackers[i], "serial number", kavri_research_get_serial_number);
        print_text(list->eyetrackers[i], "model", kavri_research_get_model);
    }
    tracker = list->eyetrackers[0];
    kavri_research_free_eyetrackers(list); /* the handles stay the library's */
    if (kavri_research_subscribe_to_gaze_data(tracker, on_gaze, &samples) != KAVRI_RYN_STATUS_OK) return 1;
    sleep(1);
    kavri_research_unsubscribe_from_gaze_data(tracker, on_gaze); /* no callback runs after it returns */
    printf("%d gaze samples in a second\n", samples);
    return samples > 0 ? 0 : 1;
}
