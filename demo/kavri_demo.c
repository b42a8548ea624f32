/* kavri-demo: the research API end to end against the simulated tracker, as a
 * user's program would use it: public header and shared library only.
 *
 * usage: kavri-demo [path of kavri-sim-tracker]
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <kavri/kavri_research.h>

/* Runs a simulated eye tracker as a child process and drives it through the library: discovery,
   frequency set-up, calibration, ten seconds of gaze data and one eye image. main starts the
   child, lets run() go through the steps in order and stop at the first failure, then terminates
   the library before it stops the child. Gaze samples and images arrive in callbacks that fill
   mutex-guarded structs on the main thread's stack, so a step unsubscribes before it releases what
   its callback uses. sim_pid is shared with the signal handler, so that an interrupted run also
   stops the child. */
extern char** environ;

#ifndef KAVRI_DEMO_SIM_TRACKER
/* Used when the build names no path and no argument is given. posix_spawn does not search PATH, so
   a bare name like this one is looked up in the working directory. */
#define KAVRI_DEMO_SIM_TRACKER "kavri-sim-tracker"
#endif

/* The simulated tracker listens on the abstract local socket "KAVRI-demo". */
#define DEMO_SIM_LISTEN "kavri-ktp://demo"
#define DEMO_GAZE_SECONDS 10
/* Capacity of each sample array: 10 * 12000 + 1000 = 121000 entries, or 968000 bytes of int64_t.
   Samples beyond it are still counted but their times are not stored, so readers of the arrays
   must clamp the count to this value. */
#define DEMO_MAX_SAMPLES (DEMO_GAZE_SECONDS * 12000 + 1000)

/* Positive only while a child is there to stop; volatile because on_stop_signal reads it
   asynchronously. */
static volatile pid_t sim_pid = -1;

/* Keeps to kill, write and _exit, which are async-signal-safe; stdio or exit() could deadlock if
   the signal landed inside them. The exit code follows the shell convention, for example 128 + 2 =
   130 for SIGINT. */
static void on_stop_signal(int signal_number) {
    static const char text[] = "\nkavri-demo: interrupted, stopping the simulated tracker\n";
    if (sim_pid > 0) kill(sim_pid, SIGTERM);
    if (write(STDERR_FILENO, text, sizeof text - 1) < 0) { /* nothing left to tell */
    }
    _exit(128 + signal_number);
}

static void stop_sim(void) {
    if (sim_pid <= 0) return;
    kill(sim_pid, SIGTERM);
    waitpid(sim_pid, NULL, 0);
    /* With the child reaped, its pid may be reused. Clearing it makes a second call do nothing and
       keeps the signal handler from signalling an unrelated process. */
    sim_pid = -1;
}

/* Callers pass the library's status, or -1 when the demo itself found the problem and there is no
   status to show. The result is 1 in both cases, so a step can end with return fail(...). */
static int fail(const char* what, int status) {
    if (status >= 0)
        fprintf(stderr, "kavri-demo: %s failed (research status %d)\n", what, status);
    else
        fprintf(stderr, "kavri-demo: %s\n", what);
    return 1;
}

/* Sleeps the full time even when signals interrupt it: nanosleep writes the remaining time back
   into wait and the loop resumes with that. For example, 1500000 us becomes 1 s and 500000000 ns. */
static void pause_us(int64_t us) {
    struct timespec wait;
    wait.tv_sec = (time_t)(us / 1000000);
    wait.tv_nsec = (long)(us % 1000000) * 1000;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

/* For the demo's own timeouts and pacing, since setting the wall clock does not move it. Sample
   time stamps are compared with kavri_research_get_system_time_stamp instead. */
static int64_t monotonic_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* Starts the simulated tracker and waits until its first line says it listens. */
static int start_sim(const char* program) {
    char* argv[] = {(char*)program, "--listen", DEMO_SIM_LISTEN, "--calibration-blob", "parsed",
                    "--stamp-at-write",
                    /* the diagnostics image stream (1286) carries the eye images */
                    "--stream-types", "1280,1281,1284,1285,1286,1287", NULL};
    posix_spawn_file_actions_t actions;
    int out[2];
    pid_t pid;
    char line[256];
    size_t used = 0;
    int64_t deadline = monotonic_us() + 10 * 1000000;
    int rc;

    if (pipe(out) != 0) return fail("no pipe for the simulated tracker", -1);
    posix_spawn_file_actions_init(&actions);
    /* The order matters: the write end is first duplicated onto the child's stdout, and only then
       are both original pipe descriptors closed in the child. */
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    rc = posix_spawn(&pid, program, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    /* The parent must drop its copy of the write end. Otherwise read would never report end of
       file if the child exited early, and the loop below would wait out its whole deadline. */
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        fprintf(stderr, "kavri-demo: cannot start %s: %s\n", program, strerror(rc));
        return 1;
    }
    /* Set as soon as the child exists, so that both the signal handler and the failure path below
       can stop it. */
    sim_pid = pid;
    /* Gathers output until "listening" shows up. The search covers everything read so far, so a
       word split between two reads is still found. One byte is kept for the terminator, so at most
       255 bytes are examined; a full buffer, end of file, an error or the 10 s deadline leads to
       the failure path. */
    while (used < sizeof line - 1) {
        struct pollfd p = {out[0], POLLIN, 0};
        int64_t left = deadline - monotonic_us();
        ssize_t got;
        /* The time left is cut to whole milliseconds, so with under 1 ms to go poll only checks
           once and does not block. */
        if (left <= 0 || poll(&p, 1, (int)(left / 1000)) <= 0) break;
        got = read(out[0], line + used, sizeof line - 1 - used);
        if (got <= 0) break;
        used += (size_t)got;
        line[used] = 0;
        if (strstr(line, "listening") != NULL) {
            /* Its stdout stays open on our side, so that it never writes into a closed pipe. */
            return 0;
        }
    }
    close(out[0]);
    stop_sim();
    return fail("the simulated tracker did not start listening", -1);
}

/* The library's latest errors and warnings, told only when the demo fails: a
 * run without velmo services or avahi-daemon logs those once and goes on. */
#define DEMO_LOG_LINES 8
/* Guards the ring and its counter, since on_log may run on a different thread from
   print_library_log. */
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static char log_lines[DEMO_LOG_LINES][256];
/* Counts all messages kept so far, not the lines held; the slot is this value modulo
   DEMO_LOG_LINES. */
static unsigned log_count;

static void on_log(int64_t time_stamp, int32_t source, int32_t level, const char* message) {
    (void)time_stamp;
    (void)source;
    /* Level 0 is printed as an error and level 1 as a warning; anything higher is dropped so that
       it cannot push those out of the ring. */
    if (level > 1) return;
    pthread_mutex_lock(&log_lock);
    snprintf(log_lines[log_count % DEMO_LOG_LINES], sizeof log_lines[0], "%s: %s", level == 0 ? "error" : "warning",
             message);
    ++log_count;
    pthread_mutex_unlock(&log_lock);
}

static void print_library_log(void) {
    unsigned i, first;
    pthread_mutex_lock(&log_lock);
    /* Oldest message still held. After 11 messages first is 3, and the loop prints slots 3 to 7
       and then 0 to 2, which is oldest to newest. */
    first = log_count > DEMO_LOG_LINES ? log_count - DEMO_LOG_LINES : 0;
    if (log_count > 0) fprintf(stderr, "kavri-demo: the library's latest errors and warnings:\n");
    for (i = first; i < log_count; ++i) fprintf(stderr, "  %s\n", log_lines[i % DEMO_LOG_LINES]);
    pthread_mutex_unlock(&log_lock);
}

/* Prints one text property through the getter passed in. A failing getter shows its status and the
   demo goes on, as these properties are only for display. The string comes from the library and
   goes back through its own free function. */
static void print_text(KavriRynEyeTracker* tracker, const char* label,
                       int (*get)(KavriRynEyeTracker*, char**)) {
    char* text = NULL;
    int status = get(tracker, &text);
    if (status == KAVRI_RYN_STATUS_OK) {
        printf("  %-17s %s\n", label, text);
        kavri_research_free_string(text);
    } else {
        printf("  %-17s (status %d)\n", label, status);
    }
}

/* Waits for the browser to report and connect at least one tracker. */
static int find_trackers(KavriResearchEyeTrackerList** list) {
    int64_t deadline = monotonic_us() + 15 * 1000000;
    for (;;) {
        int status = kavri_research_find_all_eyetrackers(list);
        if (status != KAVRI_RYN_STATUS_OK) return fail("finding eye trackers", status);
        if ((*list)->count > 0) return 0;
        kavri_research_free_eyetrackers(*list);
        *list = NULL;
        if (monotonic_us() > deadline) return fail("no eye tracker found", -1);
        pause_us(200 * 1000); /* the browser polls twice a second */
    }
}

/* Prints the tracker's properties and gives back its highest gaze frequency through highest.
   Success guarantees a value above zero, which stream_gaze needs because it divides by the
   frequency. */
static int show_tracker(KavriRynEyeTracker* tracker, float* highest) {
    KavriResearchGazeOutputFrequencies* frequencies = NULL;
    int status;
    size_t i;

    print_text(tracker, "address", kavri_research_get_address);
    print_text(tracker, "serial number", kavri_research_get_serial_number);
    print_text(tracker, "model", kavri_research_get_model);
    print_text(tracker, "firmware version", kavri_research_get_firmware_version);
    status = kavri_research_get_all_gaze_output_frequencies(tracker, &frequencies);
    if (status != KAVRI_RYN_STATUS_OK) return fail("reading the gaze output frequencies", status);
    printf("  %-17s", "gaze frequencies");
    *highest = 0;
    for (i = 0; i < frequencies->count; ++i) {
        printf(" %g", frequencies->frequencies[i]);
        if (frequencies->frequencies[i] > *highest) *highest = frequencies->frequencies[i];
    }
    printf(" Hz\n");
    kavri_research_free_gaze_output_frequencies(frequencies);
    return *highest > 0 ? 0 : fail("the tracker offers no gaze output frequency", -1);
}

static const char* calibration_status_text(int32_t status) {
    switch (status) {
        case 1: return "success";
        case 2: return "success, left eye only";
        case 3: return "success, right eye only";
        default: return "failure";
    }
}

/* Enters calibration mode, collects data at five points, applies the result and prints the mean
   per point and eye. Once the mode has been entered, each path out of here leaves it again,
   including a failed collection. */
static int calibrate(KavriRynEyeTracker* tracker) {
    static const float points[5][2] = {{0.5f, 0.5f}, {0.1f, 0.1f}, {0.1f, 0.9f}, {0.9f, 0.1f}, {0.9f, 0.9f}};
    KavriResearchCalibrationOutcome* outcome = NULL;
    int status;
    int i;
    size_t g, s;

    status = kavri_research_screen_based_calibration_enter_calibration_mode(tracker);
    if (status != KAVRI_RYN_STATUS_OK) return fail("entering calibration mode", status);
    for (i = 0; i < 5; ++i) {
        status = kavri_research_screen_based_calibration_collect_data(tracker, points[i][0], points[i][1]);
        if (status != KAVRI_RYN_STATUS_OK) {
            kavri_research_screen_based_calibration_leave_calibration_mode(tracker);
            return fail("collecting calibration data", status);
        }
    }
    status = kavri_research_screen_based_calibration_compute_and_apply(tracker, &outcome);
    /* Done before the status is checked, so that a failed computation does not leave the tracker
       in calibration mode. */
    kavri_research_screen_based_calibration_leave_calibration_mode(tracker);
    if (status != KAVRI_RYN_STATUS_OK) return fail("computing the calibration", status);

    printf("\nCalibration (5 points): %s\n", calibration_status_text(outcome->status));
    printf("  %-12s %8s %22s %22s\n", "point", "samples", "left eye mean", "right eye mean");
    for (g = 0; g < outcome->group_count; ++g) {
        const KavriResearchCalibrationPointGroup* group = &outcome->groups[g];
        double lx = 0, ly = 0, rx = 0, ry = 0;
        size_t left = 0, right = 0;
        char at[32];
        for (s = 0; s < group->sample_count; ++s) {
            const KavriResearchCalibrationEyeSamples* sample = &group->samples[s];
            /* Only samples the calibration used enter the mean. Each eye has its own counter,
               because a sample may be used for one eye and not the other; a zero counter prints
               "none used" instead of dividing by zero. */
            if (sample->left_validity == KAVRI_RYN_CALIBRATION_EYE_VALIDITY_VALID_AND_USED) {
                lx += sample->left_x;
                ly += sample->left_y;
                ++left;
            }
            if (sample->right_validity == KAVRI_RYN_CALIBRATION_EYE_VALIDITY_VALID_AND_USED) {
                rx += sample->right_x;
                ry += sample->right_y;
                ++right;
            }
        }
        snprintf(at, sizeof at, "(%.2f, %.2f)", group->point_x, group->point_y);
        printf("  %-12s %8lu", at, (unsigned long)group->sample_count);
        if (left) printf("       (%.3f, %.3f)", lx / (double)left, ly / (double)left);
        else printf(" %22s", "none used");
        if (right) printf("       (%.3f, %.3f)\n", rx / (double)right, ry / (double)right);
        else printf(" %22s\n", "none used");
    }
    /* Copied out because the result is freed before the verdict. One-eye outcomes, 2 and 3, count
       as success here. */
    status = outcome->status;
    kavri_research_free_screen_based_calibration_result(outcome);
    return status != 0 ? 0 : fail("the calibration did not succeed", -1);
}

/* ---- gaze data --------------------------------------------------------------- */

struct gaze_stats {
    pthread_mutex_t lock;
    double period_us;
    int64_t* latencies; /* callback time minus the sample's system time stamp, us */
    int64_t* written;   /* the sample's system time stamp, us */
    size_t count;
    int64_t first_device_stamp;
    int64_t last_device_stamp;
    int64_t offset_us; /* system minus device time stamp of the latest sample */
    size_t both_eyes_valid;
};

static void on_gaze(KavriResearchGazeSample* gaze, void* user_data) {
    struct gaze_stats* stats = (struct gaze_stats*)user_data;
    int64_t now = 0;
    /* Read before taking the lock, so that waiting for the main thread to release it does not add
       to the measured latency. */
    kavri_research_get_system_time_stamp(&now);
    pthread_mutex_lock(&stats->lock);
    if (stats->count == 0) stats->first_device_stamp = gaze->device_time_stamp;
    stats->last_device_stamp = gaze->device_time_stamp;
    stats->offset_us = gaze->system_time_stamp - gaze->device_time_stamp;
    if (gaze->left.gaze_point_validity == 1 && gaze->right.gaze_point_validity == 1) ++stats->both_eyes_valid;
    if (stats->count < DEMO_MAX_SAMPLES) {
        stats->latencies[stats->count] = now - gaze->system_time_stamp;
        stats->written[stats->count] = gaze->system_time_stamp;
    }
    /* Goes on past the array capacity, because samples_lost needs the true number received. */
    ++stats->count;
    pthread_mutex_unlock(&stats->lock);
}

/* Samples the tracker wrote between the first and the latest one received, less
 * those received: rows carry their write times, so one late row is no loss. */
static size_t samples_lost(const struct gaze_stats* stats) {
    double span, expected;
    if (stats->count < 2) return 0;
    span = (double)(stats->last_device_stamp - stats->first_device_stamp);
    expected = (double)(int64_t)(span / stats->period_us + 0.5) + 1;
    return expected > (double)stats->count ? (size_t)(expected - (double)stats->count) : 0;
}

static int compare_int64(const void* a, const void* b) {
    int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    /* Compares instead of subtracting, as a 64-bit difference could overflow or be cut to the
       wrong sign in an int. */
    return x < y ? -1 : x > y;
}

/* The latencies of the samples written from start on, before end. */
static size_t written_between(const struct gaze_stats* stats, size_t count, int64_t start, int64_t end,
                              int64_t* into) {
    size_t i, n = 0;
    for (i = 0; i < count; ++i)
        if (stats->written[i] >= start && stats->written[i] < end) into[n++] = stats->latencies[i];
    return n;
}

/* Also serves the out-of-memory path, since free accepts null. Any subscription must have ended
   first, because on_gaze uses the lock and both arrays. */
static void free_stats(struct gaze_stats* stats, int64_t* sorted) {
    pthread_mutex_destroy(&stats->lock);
    free(stats->latencies);
    free(stats->written);
    free(sorted);
}

/* Percentile of a sorted array. */
static int64_t percentile(const int64_t* sorted, size_t count, double p) {
    size_t at;
    if (count == 0) return 0;
    /* Picks the nearest rank without interpolating. With 1000 values and p = 0.99, 0.99 * 999 +
       0.5 = 989.51, so index 989 is returned; p = 1 gives the last element. */
    at = (size_t)(p * (double)(count - 1) + 0.5);
    return sorted[at];
}

/* Subscribes, waits for the first sample, reports once a second for ten seconds, then waits
   briefly for stragglers and prints the summary. The arrays are allocated up front so that the
   callback never has to allocate. */
static int stream_gaze(KavriRynEyeTracker* tracker, float frequency) {
    struct gaze_stats stats;
    int64_t* sorted;
    int64_t start, next, window_start, window_end, latest, first_latency;
    size_t shown = 0, count, lost, in_window;
    int terminal = isatty(STDOUT_FILENO);
    int status, second;
    int64_t p50, p99, p999, worst, offset;

    memset(&stats, 0, sizeof stats);
    pthread_mutex_init(&stats.lock, NULL);
    /* Taken from the frequency the tracker reported back, as samples_lost measures gaps against
       it; a wrong rate would show up as false losses. */
    stats.period_us = 1e6 / frequency;
    stats.latencies = (int64_t*)malloc(DEMO_MAX_SAMPLES * sizeof(int64_t));
    stats.written = (int64_t*)malloc(DEMO_MAX_SAMPLES * sizeof(int64_t));
    sorted = (int64_t*)malloc(DEMO_MAX_SAMPLES * sizeof(int64_t));
    if (!stats.latencies || !stats.written || !sorted) {
        free_stats(&stats, sorted);
        return fail("out of memory", -1);
    }

    printf("\nGaze data for %d s at %g Hz\n", DEMO_GAZE_SECONDS, frequency);
    fflush(stdout);
    status = kavri_research_subscribe_to_gaze_data(tracker, on_gaze, &stats);
    if (status != KAVRI_RYN_STATUS_OK) {
        free_stats(&stats, sorted);
        return fail("subscribing to gaze data", status);
    }
    /* The ten seconds count from the first sample. */
    start = monotonic_us();
    for (;;) {
        pthread_mutex_lock(&stats.lock);
        count = stats.count;
        pthread_mutex_unlock(&stats.lock);
        if (count > 0) break;
        if (monotonic_us() - start > 5 * 1000000) {
            /* Must precede free_stats: a late first sample could otherwise write into freed
               arrays. */
            kavri_research_unsubscribe_from_gaze_data(tracker, on_gaze);
            free_stats(&stats, sorted);
            return fail("no gaze sample arrived within 5 s", -1);
        }
        pause_us(1000);
    }
    pthread_mutex_lock(&stats.lock);
    first_latency = stats.latencies[0];
    pthread_mutex_unlock(&stats.lock);
    printf("  first sample latency %lld us\n", (long long)first_latency);
    fflush(stdout);
    /* The summary covers the samples written during the ten seconds. */
    kavri_research_get_system_time_stamp(&window_start);
    window_end = window_start + (int64_t)DEMO_GAZE_SECONDS * 1000000;
    start = monotonic_us();
    next = start;
    for (second = 1; second <= DEMO_GAZE_SECONDS; ++second) {
        size_t window;
        /* Advances from the previous target and not from the present time, so a late wake-up
           shortens the next wait and delays do not add up over the ten seconds. */
        next += 1000000;
        while (monotonic_us() < next) pause_us(next - monotonic_us() < 100000 ? next - monotonic_us() : 100000);
        pthread_mutex_lock(&stats.lock);
        count = stats.count < DEMO_MAX_SAMPLES ? stats.count : DEMO_MAX_SAMPLES;
        lost = samples_lost(&stats);
        offset = stats.offset_us;
        /* Samples stored since the last report. If 2400 were shown and 3600 are stored, 1200
           entries are copied from index 2400 on. The stored count never shrinks, so this cannot go
           below zero. */
        window = count - shown;
        memcpy(sorted, stats.latencies + shown, window * sizeof(int64_t));
        /* Released before sorting and printing, so that on_gaze is held up only for the copy. */
        pthread_mutex_unlock(&stats.lock);
        /* The line rewrites itself with a carriage return, which only makes sense on a terminal;
           redirected output gets just the summary. */
        if (terminal) {
            qsort(sorted, window, sizeof(int64_t), compare_int64);
            printf("\r  %2d s  %5lu samples/s  %lu lost so far  latency p50 %5lld us  p99 %5lld us  clock offset %+lld us   ",
                   second, (unsigned long)window, (unsigned long)lost,
                   (long long)percentile(sorted, window, 0.50), (long long)percentile(sorted, window, 0.99),
                   (long long)offset);
            fflush(stdout);
        }
        shown = count;
    }
    /* Samples arrive in order: once one written after the ten seconds is in, so
     * is every one written during them. */
    next = monotonic_us() + 1000000;
    /* Waits at most one more second, so a stream that has stopped cannot hang the demo. A full
       array no longer changes its last entry and then also ends at this limit. */
    do {
        pthread_mutex_lock(&stats.lock);
        count = stats.count < DEMO_MAX_SAMPLES ? stats.count : DEMO_MAX_SAMPLES;
        latest = count > 0 ? stats.written[count - 1] : 0;
        pthread_mutex_unlock(&stats.lock);
        if (latest >= window_end) break;
        pause_us(1000);
    } while (monotonic_us() < next);
    status = kavri_research_unsubscribe_from_gaze_data(tracker, on_gaze);
    if (terminal) printf("\n");

    pthread_mutex_lock(&stats.lock);
    count = stats.count < DEMO_MAX_SAMPLES ? stats.count : DEMO_MAX_SAMPLES;
    lost = samples_lost(&stats);
    offset = stats.offset_us;
    /* Reuses the scratch array for the whole window. It has the capacity of latencies, so even a
       selection of all stored samples fits. */
    in_window = written_between(&stats, count, window_start, window_end, sorted);
    pthread_mutex_unlock(&stats.lock);
    qsort(sorted, in_window, sizeof(int64_t), compare_int64);
    p50 = percentile(sorted, in_window, 0.50);
    p99 = percentile(sorted, in_window, 0.99);
    p999 = percentile(sorted, in_window, 0.999);
    worst = in_window ? sorted[in_window - 1] : 0;

    printf("\n  %-34s %12s\n", "summary", "value");
    /* Covers everything stored since the subscription began, including samples before and after
       the window, so it can exceed the number written in the 10 s. The rate below uses the window
       only. */
    printf("  %-34s %12lu\n", "samples received", (unsigned long)count);
    printf("  %-34s %12lu\n", "samples lost", (unsigned long)lost);
    printf("  %-34s %12lu\n", "samples written in the 10 s", (unsigned long)in_window);
    printf("  %-34s %12.1f\n", "samples per second", (double)in_window / DEMO_GAZE_SECONDS);
    printf("  %-34s %12lu\n", "samples with both eyes valid", (unsigned long)stats.both_eyes_valid);
    printf("  %-34s %12lld\n", "latency p50 (us)", (long long)p50);
    printf("  %-34s %12lld\n", "latency p99 (us)", (long long)p99);
    printf("  %-34s %12lld\n", "latency p99.9 (us)", (long long)p999);
    printf("  %-34s %12lld\n", "latency max (us)", (long long)worst);
    printf("  %-34s %+12lld\n", "clock offset, system - device (us)", (long long)offset);
    free_stats(&stats, sorted);
    /* Checked only now, so that the figures are printed and the memory is freed even when
       unsubscribing failed. */
    if (status != KAVRI_RYN_STATUS_OK) return fail("unsubscribing from gaze data", status);
    if (count == 0) return fail("no gaze sample arrived", -1);
    return 0;
}

/* ---- eye image ----------------------------------------------------------------- */

struct eye_image {
    pthread_mutex_t lock;
    pthread_cond_t arrived;
    void* data;
    size_t size;
    int type;
};

static void on_eye_image(KavriRynEyeImageGif* image, void* user_data) {
    struct eye_image* keep = (struct eye_image*)user_data;
    pthread_mutex_lock(&keep->lock);
    /* Only the first non-empty image is kept; later ones find data set and are ignored. If malloc
       fails, data stays null and the next image gets a try. */
    if (keep->data == NULL && image->image_size > 0) {
        keep->data = malloc((size_t)image->image_size);
        if (keep->data) {
            /* Copied so that the file can be written after the callback has returned, without
               relying on the library's buffer. */
            memcpy(keep->data, image->image_data, (size_t)image->image_size);
            keep->size = (size_t)image->image_size;
            keep->type = image->type;
            pthread_cond_signal(&keep->arrived);
        }
    }
    pthread_mutex_unlock(&keep->lock);
}

static int save_eye_image(KavriRynEyeTracker* tracker, const char* path) {
    struct eye_image keep;
    struct timespec deadline;
    int status, rc = 0;
    FILE* file;

    memset(&keep, 0, sizeof keep);
    pthread_mutex_init(&keep.lock, NULL);
    pthread_cond_init(&keep.arrived, NULL);
    status = kavri_research_subscribe_to_eye_image_as_gif(tracker, on_eye_image, &keep);
    if (status != KAVRI_RYN_STATUS_OK) return fail("subscribing to eye images", status);
    /* pthread_cond_timedwait takes an absolute time, and a condition variable with default
       attributes measures it on CLOCK_REALTIME, so the monotonic clock would not do here. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    /* Must be held for the wait, which releases it while sleeping so that on_eye_image can get in.
       The loop tests data again because wake-ups can be spurious, and a non-zero rc such as
       ETIMEDOUT ends it. */
    pthread_mutex_lock(&keep.lock);
    while (keep.data == NULL && rc == 0) rc = pthread_cond_timedwait(&keep.arrived, &keep.lock, &deadline);
    pthread_mutex_unlock(&keep.lock);
    kavri_research_unsubscribe_from_eye_image_as_gif(tracker, on_eye_image);
    /* Unsubscribed: no callback touches keep any more. */
    if (keep.data == NULL) return fail("no eye image arrived within 5 s", -1);
    file = fopen(path, "wb");
    /* fclose is part of the test because buffered bytes may reach the disk only then, so a full
       disk can first show up there. */
    if (file == NULL || fwrite(keep.data, 1, keep.size, file) != keep.size || fclose(file) != 0) {
        free(keep.data);
        fprintf(stderr, "kavri-demo: cannot write %s: %s\n", path, strerror(errno));
        return 1;
    }
    printf("\nEye image (%s): %lu bytes of GIF written to %s\n",
           keep.type == KAVRI_RYN_EYE_IMAGE_TYPE_CROPPED ? "cropped" : "full", (unsigned long)keep.size, path);
    free(keep.data);
    pthread_cond_destroy(&keep.arrived);
    pthread_mutex_destroy(&keep.lock);
    return 0;
}

/* The steps build on each other: the highest frequency found is set, the value read back drives
   the gaze step, and calibration comes before streaming. A failed step has already printed its
   reason, so 1 is simply passed on. */
static int run(void) {
    KavriResearchEyeTrackerList* list = NULL;
    KavriResearchSdkVersion version;
    KavriRynEyeTracker* tracker;
    float highest = 0;
    float frequency = 0;
    size_t i;
    int status;

    /* Loading the library brought the layer up already. */
    status = kavri_ryn_initialize();
    if (status != KAVRI_RYN_STATUS_OK && status != KAVRI_RYN_STATUS_ALREADY_INITIALIZED)
        return fail("initialising the research layer", status);
    if (kavri_research_get_sdk_version(&version) == KAVRI_RYN_STATUS_OK)
        printf("kavri research library %d.%d.%d\n", version.major, version.minor, version.revision);
    if (find_trackers(&list) != 0) return 1;

    printf("\n%lu eye tracker%s found\n", (unsigned long)list->count, list->count == 1 ? "" : "s");
    for (i = 0; i < list->count; ++i) {
        float top = 0;
        printf("Tracker %lu\n", (unsigned long)(i + 1));
        if (show_tracker(list->eyetrackers[i], &top) != 0) {
            kavri_research_free_eyetrackers(list);
            return 1;
        }
        /* All trackers are listed, but only the first is used from here on, so only its highest
           frequency is kept. */
        if (i == 0) highest = top;
    }
    /* Index 0 exists because find_trackers succeeds only with a non-empty list. */
    tracker = list->eyetrackers[0];
    kavri_research_free_eyetrackers(list); /* the handles stay the library's */

    status = kavri_research_set_gaze_output_frequency(tracker, highest);
    if (status != KAVRI_RYN_STATUS_OK) return fail("setting the gaze output frequency", status);
    /* Read back so that the sample period rests on what the tracker reports and not on what was
       requested. */
    status = kavri_research_get_gaze_output_frequency(tracker, &frequency);
    if (status != KAVRI_RYN_STATUS_OK) return fail("reading the gaze output frequency", status);
    printf("\nGaze output frequency set to %g Hz\n", frequency);

    if (calibrate(tracker) != 0) return 1;
    if (stream_gaze(tracker, frequency) != 0) return 1;
    if (save_eye_image(tracker, "demo-eye.gif") != 0) return 1;
    return 0;
}

int main(int argc, char** argv) {
    const char* sim = argc > 1 ? argv[1] : KAVRI_DEMO_SIM_TRACKER;
    struct sigaction stop;
    int rc, status;

    memset(&stop, 0, sizeof stop);
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    /* Installed before the child is started, so that an interrupt during start-up also stops it. */
    sigaction(SIGINT, &stop, NULL);
    sigaction(SIGTERM, &stop, NULL);
    sigaction(SIGHUP, &stop, NULL);

    kavri_research_logging_subscribe(on_log);
    /* Needs no clean-up of the child here: on failure start_sim has either started none or already
       stopped it. */
    if (start_sim(sim) != 0) return 1;
    rc = run();
    if (rc != 0) print_library_log();
    kavri_research_logging_unsubscribe();
    /* Comes before stop_sim, so that the library shuts down while its tracker is still running.
       Its status counts only if the run itself succeeded, which keeps the first failure as the one
       reported. */
    status = kavri_ryn_terminate();
    stop_sim();
    if (rc == 0 && status != KAVRI_RYN_STATUS_OK) rc = fail("terminating the research layer", status);
    if (rc == 0) printf("\nkavri-demo: done\n");
    return rc;
}
