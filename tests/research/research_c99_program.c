/* A C99 application of the research API, linked with the shipped library only:
 * the records' layouts, then calls of every family on the simulated tracker its
 * script started (found through "eyetrackers.txt" in the working directory and
 * by its address): discovery, identity, settings, calibration with its
 * notifications, one subscription of each stream, stream errors, logging and the
 * clock options.
 *
 * usage: research_c99_program URL EMBEDDED (EMBEDDED 0 when the library refuses
 * legacy URLs: then only what needs no tracker runs). Exit status 0 when
 * everything was as expected, else the number of the step that was not. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kavri/kavri_research.h"
#include "research_c_program.h"

/* Turns the first unmet expectation into the exit status: a step function returns 0 or its step
   number, and main hands a nonzero value straight on. Callbacks report to the main thread through
   counters under one lock, so a step that needs events subscribes, waits for a counter to reach a
   value and then unsubscribes. Steps 4 to 10 need a tracker and run only when EMBEDDED is "1". The
   macro returns from the enclosing function, so it fits only in functions that return int. */
#define EXPECT(step, condition)                                                   \
    do {                                                                          \
        if (!(condition)) {                                                       \
            fprintf(stderr, "step %d: %s (line %d)\n", step, #condition, __LINE__); \
            return step;                                                          \
        }                                                                         \
    } while (0)

/* Hand-written from the field lists: floats and int32s of 4 bytes, int64s,
 * pointers and sizes of 8. */
static int layouts_hold(void) {
    /* The numbers follow from each other. Two gaze eyes of 60 bytes put device_time_stamp at 120,
       and two 8-byte stamps end the sample at 136. For the HMD sample, two eyes of 52 put the
       stamp at 104 and the end at 120. In the user position sample, 12 bytes from 16 bring
       right_validity to 28, and 4 more end it at 32. */
    return sizeof(KavriRynGazeEye) == 60 && sizeof(KavriResearchGazeSample) == 136 &&
           offsetof(KavriResearchGazeSample, right) == 60 &&
           offsetof(KavriResearchGazeSample, device_time_stamp) == 120 &&
           offsetof(KavriResearchGazeSample, system_time_stamp) == 128 && sizeof(KavriResearchHmdGazeEye) == 52 &&
           offsetof(KavriResearchHmdGazeEye, pupil_diameter) == 16 &&
           offsetof(KavriResearchHmdGazeEye, gaze_origin) == 24 &&
           offsetof(KavriResearchHmdGazeEye, pupil_position) == 40 &&
           offsetof(KavriResearchHmdGazeEye, pupil_position_validity) == 48 &&
           sizeof(KavriResearchHmdGazeSample) == 120 &&
           offsetof(KavriResearchHmdGazeSample, device_time_stamp) == 104 &&
           sizeof(KavriResearchUserPositionSample) == 32 &&
           offsetof(KavriResearchUserPositionSample, right_position) == 16 &&
           offsetof(KavriResearchUserPositionSample, right_validity) == 28 &&
           sizeof(KavriRynCallbackWrapperDescription) == 16 &&
           offsetof(KavriRynCallbackWrapperDescription, free_function) == 8 &&
           sizeof(KavriRynTimeSynchronizationData) == 24 && sizeof(KavriRynEyeOpennessData) == 32 &&
           offsetof(KavriResearchCalibrationOutcome, status) == 16 &&
           offsetof(KavriResearchCalibrationPointGroup, sample_count) == 16;
}

/* What the callbacks saw; they run on library threads. */
static pthread_mutex_t seen_lock = PTHREAD_MUTEX_INITIALIZER;
/* One condition serves all the counters, so a wakeup does not tell which of them changed and a
   waiter has to test its own again. */
static pthread_cond_t seen_changed = PTHREAD_COND_INITIALIZER;
/* Guarded by seen_lock. They start at zero and are never reset, so a wait compares against the
   total since the program began. */
static int gaze_samples, clock_exchanges, log_lines, mode_entered, mode_left;

/* The increment happens under the lock, so a waiter that has just found its counter too low is
   already waiting when the broadcast comes and cannot miss it. */
static void count(int* counter) {
    pthread_mutex_lock(&seen_lock);
    ++*counter;
    pthread_cond_broadcast(&seen_changed);
    pthread_mutex_unlock(&seen_lock);
}

/* Waits up to 15 s for the counter to reach the value. */
static int reaches(int* counter, int value) {
    struct timespec until;
    int reached;
    /* pthread_cond_timedwait takes an absolute deadline, and a condition variable with default
       attributes measures it on CLOCK_REALTIME. Being absolute, it is not extended by wakeups for
       other counters. */
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 15;
    pthread_mutex_lock(&seen_lock);
    /* A value already reached skips the wait. Any nonzero result, a timeout included, ends the
       loop. */
    while (*counter < value && pthread_cond_timedwait(&seen_changed, &seen_lock, &until) == 0) {
    }
    /* Tested again while the lock is still held, so an increment that arrived together with the
       timeout still counts as success. */
    reached = *counter >= value;
    pthread_mutex_unlock(&seen_lock);
    return reached;
}

/* Only the number of lines matters: step 11 asks for at least one, whatever its source, level or
   text. */
static void logger(int64_t time_stamp, int32_t source, int32_t level, const char* message) {
    (void)time_stamp;
    (void)source;
    (void)level;
    (void)message;
    count(&log_lines);
}

static void research_gaze(KavriResearchGazeSample* sample, void* user_data) {
    (void)user_data;
    /* A sample without a device time stamp is not counted, so step 9 passes only after three
       stamped ones. */
    if (sample->device_time_stamp != 0) count(&gaze_samples);
}
/* This and the other empty callbacks only give their streams a function to register. Unsubscribing
   names the subscription by that function, and the record types differ, so each stream has its
   own. */
static void ryn_gaze(KavriRynGazeData* data, void* user_data) {
    (void)data;
    (void)user_data;
}
static void research_guide(KavriResearchUserPositionSample* sample, void* user_data) {
    (void)sample;
    (void)user_data;
}
static void research_hmd(KavriResearchHmdGazeSample* sample, void* user_data) {
    (void)sample;
    (void)user_data;
}
static void clock_exchange(KavriRynTimeSynchronizationData* data, void* user_data) {
    (void)user_data;
    /* An exchange whose response is stamped before its request is not counted. If no well-ordered
       one arrives, step 9 times out and fails. */
    if (data->system_request_time_stamp <= data->system_response_time_stamp) count(&clock_exchanges);
}
static void openness(KavriRynEyeOpennessData* data, void* user_data) {
    (void)data;
    (void)user_data;
}
static void raw_image(KavriRynEyeImage* image, void* user_data) {
    (void)image;
    (void)user_data;
}
static void gif_image(KavriRynEyeImageGif* image, void* user_data) {
    (void)image;
    (void)user_data;
}
/* Other notification types may arrive during calibration and are ignored. */
static void notification(KavriRynNotification* n, void* user_data) {
    (void)user_data;
    if (n->notification_type == KAVRI_RYN_NOTIFICATION_CALIBRATION_MODE_ENTERED) count(&mode_entered);
    if (n->notification_type == KAVRI_RYN_NOTIFICATION_CALIBRATION_MODE_LEFT) count(&mode_left);
}
static void external_signal(KavriRynExternalSignalData* data, void* user_data) {
    (void)data;
    (void)user_data;
}
/* A reported stream error does not fail the program; step 8 and step 10 check only that the
   subscription is accepted and removed. */
static void stream_error(KavriResearchStreamErrorReport* report, void* user_data) {
    (void)report;
    (void)user_data;
}

static int general(void) {
    KavriResearchSdkVersion version;
    int64_t now = 0;
    /* Subscribed before the other library calls, so that the lines they log can be counted for
       step 11. */
    EXPECT(2, kavri_research_logging_subscribe(logger) == KAVRI_RYN_STATUS_OK);
    EXPECT(2, kavri_research_get_sdk_version(&version) == KAVRI_RYN_STATUS_OK);
    EXPECT(2, version.major == 1 && version.minor == 10 && version.revision == 1 && version.build == 2);
    EXPECT(2, kavri_research_get_system_time_stamp(&now) == KAVRI_RYN_STATUS_OK && now > 0);
    EXPECT(3, time_synchronization_set_global_option("num_packages", "10") == KAVRI_RYN_STATUS_OK);
    /* An unknown option name must be refused, not silently accepted; option values are passed as
       text. */
    EXPECT(3, time_synchronization_set_global_option("no such option", "1") == KAVRI_RYN_STATUS_INVALID_PARAMETER);
    return 0;
}

static int identity(KavriRynEyeTracker* tracker, const char* url) {
    /* These getters share one signature, so one loop covers them. kavri_research_get_address has
       to stay first, because the loop compares the text at index 0 with the URL. */
    int (*const texts[])(KavriRynEyeTracker*, char**) = {
        kavri_research_get_address, kavri_research_get_serial_number, kavri_research_get_device_name,
        kavri_research_get_model, kavri_research_get_firmware_version, kavri_research_get_runtime_version};
    size_t i;
    int capabilities = 0;
    for (i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        /* Reset on each pass, so a getter that returns OK without setting the pointer is caught by
           the NULL test instead of passing with the previous string. */
        char* text = NULL;
        EXPECT(5, texts[i](tracker, &text) == KAVRI_RYN_STATUS_OK && text != NULL);
        if (i == 0) EXPECT(5, strcmp(text, url) == 0);
        kavri_research_free_string(text);
    }
    EXPECT(5, kavri_research_get_capabilities(tracker, &capabilities) == KAVRI_RYN_STATUS_OK);
    /* Capabilities are bit flags, so the test masks out one bit and lets the others be set or not. */
    EXPECT(5, (capabilities & KAVRI_RYN_CAP_GAZE_DATA) != 0);
    return 0;
}

static int settings(KavriRynEyeTracker* tracker) {
    KavriResearchGazeOutputFrequencies* frequencies = NULL;
    KavriResearchEyeTrackingModes* modes = NULL;
    KavriResearchTrackBox box;
    KavriResearchDisplayArea area;
    KavriResearchHmdLensConfiguration lens;
    kavri_geometry_mounting_t mounting;
    char* mode = NULL;
    char* name = NULL;
    float frequency = 0;
    EXPECT(6, kavri_research_get_all_gaze_output_frequencies(tracker, &frequencies) == KAVRI_RYN_STATUS_OK);
    /* Guards the use of the first list element two calls below. */
    EXPECT(6, frequencies->count >= 1);
    EXPECT(6, kavri_research_get_gaze_output_frequency(tracker, &frequency) == KAVRI_RYN_STATUS_OK);
    /* Uses a frequency the tracker itself listed, so it has to be accepted. The list must stay
       allocated until this value has been read. */
    EXPECT(6, kavri_research_set_gaze_output_frequency(tracker, frequencies->frequencies[0]) == KAVRI_RYN_STATUS_OK);
    kavri_research_free_gaze_output_frequencies(frequencies);
    /* The status is tested first, so modes is followed only after a successful call. */
    EXPECT(6, kavri_research_get_all_eye_tracking_modes(tracker, &modes) == KAVRI_RYN_STATUS_OK && modes->count >= 1);
    EXPECT(6, kavri_research_get_eye_tracking_mode(tracker, &mode) == KAVRI_RYN_STATUS_OK);
    /* The mode text is taken from the list, so the list is freed only after this call. */
    EXPECT(6, kavri_research_set_eye_tracking_mode(tracker, modes->modes[0]) == KAVRI_RYN_STATUS_OK);
    kavri_research_free_string(mode);
    kavri_research_free_eye_tracking_modes(modes);
    EXPECT(6, kavri_research_get_track_box(tracker, &box) == KAVRI_RYN_STATUS_OK);
    EXPECT(6, kavri_research_get_display_area(tracker, &area) == KAVRI_RYN_STATUS_OK && area.width > 0);
    /* Writes back the area just read, which exercises the setter without changing the geometry. */
    EXPECT(6, kavri_research_set_display_area(tracker, &area) == KAVRI_RYN_STATUS_OK);
    /* Here the refusal is the expected result, so lens is never read. */
    EXPECT(6, kavri_research_get_hmd_lens_configuration(tracker, &lens) == KAVRI_RYN_STATUS_VL_NOT_SUPPORTED);
    EXPECT(6, kavri_research_get_geometry_mounting(tracker, &mounting) == KAVRI_RYN_STATUS_OK);
    EXPECT(6, kavri_research_set_device_name(tracker, "C program") == KAVRI_RYN_STATUS_OK);
    EXPECT(6, kavri_research_get_device_name(tracker, &name) == KAVRI_RYN_STATUS_OK);
    /* Reading the name back shows that the setter took effect. The tracker keeps this name for the
       rest of the run. */
    EXPECT(6, strcmp(name, "C program") == 0);
    kavri_research_free_string(name);
    return 0;
}

static int calibration(KavriRynEyeTracker* tracker) {
    static const float points[][2] = {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.5f}};
    KavriResearchCalibrationOutcome* outcome = NULL;
    KavriResearchCalibrationData* data = NULL;
    size_t i;
    /* Subscribed before calibration mode is entered; otherwise the entered notification could be
       raised with nobody listening and the wait below would time out. */
    EXPECT(7, kavri_research_subscribe_to_notifications(tracker, notification, NULL) == KAVRI_RYN_STATUS_OK);
    EXPECT(7, kavri_research_screen_based_calibration_enter_calibration_mode(tracker) == KAVRI_RYN_STATUS_OK);
    for (i = 0; i < 3; ++i)
        EXPECT(7, kavri_research_screen_based_calibration_collect_data(tracker, points[i][0], points[i][1]) ==
                      KAVRI_RYN_STATUS_OK);
    EXPECT(7, kavri_research_screen_based_calibration_compute_and_apply(tracker, &outcome) == KAVRI_RYN_STATUS_OK);
    /* Three collected points must give three groups in the outcome. */
    EXPECT(7, outcome->status == 1 && outcome->group_count == 3);
    kavri_research_free_screen_based_calibration_result(outcome);
    EXPECT(7, kavri_research_retrieve_calibration_data(tracker, &data) == KAVRI_RYN_STATUS_OK && data->size > 0);
    /* Applies the block just retrieved, so the tracker must accept its own data. The block is
       freed only afterwards, and all this happens before calibration mode is left. */
    EXPECT(7, kavri_research_apply_calibration_data(tracker, data) == KAVRI_RYN_STATUS_OK);
    kavri_research_free_calibration_data(data);
    EXPECT(7, kavri_research_screen_based_calibration_leave_calibration_mode(tracker) == KAVRI_RYN_STATUS_OK);
    /* Notifications arrive on another thread and may lag behind the calls that caused them, so
       both are awaited before the callback is removed. */
    EXPECT(7, reaches(&mode_entered, 1) && reaches(&mode_left, 1));
    EXPECT(7, kavri_research_unsubscribe_from_notifications(tracker, notification) == KAVRI_RYN_STATUS_OK);
    return 0;
}

static int streams(KavriRynEyeTracker* tracker) {
    EXPECT(8, kavri_research_subscribe_to_stream_errors(tracker, stream_error, NULL) == KAVRI_RYN_STATUS_OK);
    EXPECT(8, kavri_research_subscribe_to_gaze_data(tracker, research_gaze, NULL) == KAVRI_RYN_STATUS_OK);
    /* Runs beside the research gaze subscription above, so both gaze interfaces are active on one
       tracker at the same time. */
    EXPECT(8, kavri_ryn_subscribe_to_gaze_data(tracker, ryn_gaze, NULL) == KAVRI_RYN_STATUS_OK);
    EXPECT(8, kavri_research_subscribe_to_time_synchronization_data(tracker, clock_exchange, NULL) ==
                  KAVRI_RYN_STATUS_OK);
    EXPECT(8, kavri_research_subscribe_to_user_position_guide(tracker, research_guide, NULL) == KAVRI_RYN_STATUS_OK);
    EXPECT(8, kavri_research_subscribe_to_hmd_gaze_data(tracker, research_hmd, NULL) == KAVRI_RYN_STATUS_OK);
    EXPECT(8, kavri_research_subscribe_to_eye_openness(tracker, openness, NULL) == KAVRI_RYN_STATUS_OK);
    EXPECT(8, kavri_research_subscribe_to_eye_image(tracker, raw_image, NULL) == KAVRI_RYN_STATUS_OK);
    EXPECT(8, kavri_research_subscribe_to_eye_image_as_gif(tracker, gif_image, NULL) == KAVRI_RYN_STATUS_OK);
    EXPECT(8, kavri_research_subscribe_to_external_signal_data(tracker, external_signal, NULL) == KAVRI_RYN_STATUS_OK);
    /* Only gaze and clock exchanges are awaited. For the other streams the accepted subscription
       is the whole check, so data from them is not required. */
    EXPECT(9, reaches(&gaze_samples, 3));
    EXPECT(9, reaches(&clock_exchanges, 1));
    /* Comes after the waits, since removing the callbacks earlier would stop the counters they
       depend on. */
    EXPECT(10, kavri_research_unsubscribe_from_gaze_data(tracker, research_gaze) == KAVRI_RYN_STATUS_OK);
    EXPECT(10, kavri_ryn_unsubscribe_from_gaze_data(tracker, ryn_gaze) == KAVRI_RYN_STATUS_OK);
    EXPECT(10, kavri_research_unsubscribe_from_time_synchronization_data(tracker, clock_exchange) ==
                   KAVRI_RYN_STATUS_OK);
    EXPECT(10, kavri_research_unsubscribe_from_user_position_guide(tracker, research_guide) == KAVRI_RYN_STATUS_OK);
    EXPECT(10, kavri_research_unsubscribe_from_hmd_gaze_data(tracker, research_hmd) == KAVRI_RYN_STATUS_OK);
    EXPECT(10, kavri_research_unsubscribe_from_eye_openness(tracker, openness) == KAVRI_RYN_STATUS_OK);
    EXPECT(10, kavri_research_unsubscribe_from_eye_image(tracker, raw_image) == KAVRI_RYN_STATUS_OK);
    EXPECT(10, kavri_research_unsubscribe_from_eye_image_as_gif(tracker, gif_image) == KAVRI_RYN_STATUS_OK);
    EXPECT(10, kavri_research_unsubscribe_from_external_signal_data(tracker, external_signal) == KAVRI_RYN_STATUS_OK);
    /* Stream errors are subscribed first and removed last, so the callback covers the whole life
       of the other subscriptions. */
    EXPECT(10, kavri_research_unsubscribe_from_stream_errors(tracker, stream_error) == KAVRI_RYN_STATUS_OK);
    return 0;
}

int main(int argc, char** argv) {
    KavriRynEyeTracker* tracker;
    KavriRynEyeTracker* by_address = NULL;
    int failed;
    if (argc != 3) {
        fprintf(stderr, "usage: %s URL EMBEDDED\n", argv[0]);
        /* Lies outside the step numbers 1 to 11, so a wrong call cannot be mistaken for a failed
           step. */
        return 100;
    }
    if (!layouts_hold()) return 1;
    if ((failed = general()) != 0) return failed;
    if (strcmp(argv[2], "1") == 0) {
        tracker = wait_for_tracker();
        EXPECT(4, tracker != NULL);
        EXPECT(4, kavri_research_get_eyetracker(argv[1], &by_address) == KAVRI_RYN_STATUS_OK);
        /* The handles are compared as pointers: looking up the address must give the same tracker
           object that discovery listed, not a second one for the same device. */
        EXPECT(4, by_address == tracker);
        if ((failed = identity(tracker, argv[1])) != 0) return failed;
        if ((failed = settings(tracker)) != 0) return failed;
        if ((failed = calibration(tracker)) != 0) return failed;
        if ((failed = streams(tracker)) != 0) return failed;
    }
    /* With EMBEDDED "1" at least one log line is required. Otherwise a missing line is excused,
       though the wait still comes first. */
    EXPECT(11, reaches(&log_lines, 1) || strcmp(argv[2], "1") != 0);
    EXPECT(11, kavri_research_logging_unsubscribe() == KAVRI_RYN_STATUS_OK);
    /* Last library call, made after the logger has been removed; it must succeed whether or not a
       tracker was used. */
    EXPECT(11, kavri_ryn_terminate() == KAVRI_RYN_STATUS_OK);
    return 0;
}
