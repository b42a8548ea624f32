/* A C99 application of the maintenance calls, linked with the shipped library
 * only: it waits for the one tracker that find-all lists, fetches its
 * diagnostics package in two calls (the archive of one log file of 5 bytes, or,
 * from a legacy tracker, exactly the block given as the second argument), checks
 * a package with the upgrade library in the directory it is given, tries an
 * upgrade with a package for another device and one with no directory, and
 * checks both records' layouts. Exit status 0 when everything was as expected,
 * else the number of the step that was not. */
#define _POSIX_C_SOURCE 200809L
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kavri/kavri_research.h"

static const char matching[] = "KAVRI-SIM\nboard-A\n1.2.4\nimage";
static const char other_board[] = "KAVRI-SIM\nboard-B\n1.2.4\nimage";

static int layouts_hold(void) {
    return sizeof(KavriRynDiagnosticsRequest) == 40 && offsetof(KavriRynDiagnosticsRequest, dump_images_second) == 4 &&
           offsetof(KavriRynDiagnosticsRequest, data_kind) == 8 && offsetof(KavriRynDiagnosticsRequest, buffer) == 16 &&
           offsetof(KavriRynDiagnosticsRequest, capacity) == 24 &&
           offsetof(KavriRynDiagnosticsRequest, package_size) == 32 &&
           sizeof(KavriRynFirmwareCompatibility) == 1032 && offsetof(KavriRynFirmwareCompatibility, compatible) == 0 &&
           offsetof(KavriRynFirmwareCompatibility, current_firmware_version) == 4 &&
           offsetof(KavriRynFirmwareCompatibility, package_firmware_version) == 516 &&
           offsetof(KavriRynFirmwareCompatibility, version_comparison) == 1028;
}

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

static int is_archive(const unsigned char* package) {
    return package[0] == 0xF4 && package[1] == 0x87 && package[2] == 0xD3 && package[3] == 2;
}

/* The legacy block when given, else the archive. */
static int fetch_diagnostics(KavriRynEyeTracker* tracker, const char* legacy_block) {
    const size_t expected = legacy_block != NULL ? strlen(legacy_block) : 8 + 263 + 5;
    KavriRynDiagnosticsRequest request;
    unsigned char* package;
    int status;
    memset(&request, 0, sizeof request);
    status = kavri_research_get_diagnostics_package(tracker, &request);
    if (status != KAVRI_RYN_STATUS_OK || request.package_size != expected) {
        fprintf(stderr, "size query: %d, %lu\n", status, (unsigned long)request.package_size);
        return -1;
    }
    package = malloc(request.package_size);
    if (package == NULL) return -1;
    request.buffer = package;
    request.capacity = request.package_size;
    status = kavri_research_get_diagnostics_package(tracker, &request);
    if (status != KAVRI_RYN_STATUS_OK || request.package_size != request.capacity ||
        (legacy_block != NULL ? memcmp(package, legacy_block, expected) != 0 : !is_archive(package))) {
        fprintf(stderr, "fetch: %d\n", status);
        free(package);
        return -1;
    }
    free(package);
    return 0;
}

int main(int argc, char** argv) {
    KavriRynEyeTracker* tracker;
    KavriRynFirmwareCompatibility compatibility;
    int status;
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s <upgrade library directory> [<legacy diagnostics block>]\n", argv[0]);
        return 100;
    }
    if (!layouts_hold()) return 1;
    tracker = wait_for_tracker();
    if (tracker == NULL) return 2;

    if (fetch_diagnostics(tracker, argc == 3 ? argv[2] : NULL) != 0) return 7;

    memset(&compatibility, 0, sizeof compatibility);
    status = kavri_research_check_firmware_package_compatibility(tracker, matching, sizeof matching - 1,
                                                                 &compatibility, argv[1]);
    if (status != KAVRI_RYN_STATUS_OK) {
        fprintf(stderr, "check: %d\n", status);
        return 3;
    }
    if (compatibility.compatible != 1 || compatibility.version_comparison != 0 ||
        strcmp(compatibility.current_firmware_version, "1.2.3") != 0 ||
        strcmp(compatibility.package_firmware_version, "1.2.4") != 0)
        return 4;
    status = kavri_research_upgrade_firmware(tracker, other_board, sizeof other_board - 1, argv[1]);
    if (status != KAVRI_RYN_STATUS_FWUPGRADE_PACKAGE_DEVICE_MISMATCH) {
        fprintf(stderr, "upgrade: %d\n", status);
        return 5;
    }
    status = kavri_research_upgrade_firmware(tracker, matching, sizeof matching - 1, NULL);
    if (status != KAVRI_RYN_STATUS_INVALID_OPERATION) {
        fprintf(stderr, "upgrade without a directory: %d\n", status);
        return 6;
    }
    return 0;
}
