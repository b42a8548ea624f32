// Firmware checks and upgrades through the separately loaded upgrade library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavri/kavri_research.h"
#include "research/fwupgrade_library.h"

extern "C" {

// Orders two firmware versions "major.minor.patch": 0 when a is older than b,
// 1 when newer, 2 when equal (or the texts are identical), 3 when either is not
// three numbers that fit an int.
int compare_versions(const char* a, const char* b);

// 0 when the tracker is not connected or its serial number begins with none of
// the refused prefixes, else KAVRI_RYN_STATUS_FWUPGRADE_NOT_SUPPORTED.
int is_tracker_supported(KavriRynEyeTracker* eyetracker);

// The file the library is loaded from for a directory (NULL or "" for the system
// search), from malloc, into *path. 0, KAVRI_RYN_STATUS_INVALID_OPERATION when the
// path would not fit PATH_MAX, KAVRI_RYN_STATUS_FATAL_ERROR without memory.
int firmware_upgrade_library_path(const char* directory, char** path);

// The record of two metadata blocks as the library wrote them: each text ends at
// its 512th byte at the latest, whatever the block holds.
void firmware_upgrade_compare_metadata(const char tracker_block[KAVRI_FWUPGRADE_METADATA_SIZE],
                                       const char package_block[KAVRI_FWUPGRADE_METADATA_SIZE],
                                       KavriRynFirmwareCompatibility* compatibility);

int firmware_upgrade_check_package_compatibility(KavriRynEyeTracker* eyetracker, const void* package, size_t size,
                                                 KavriRynFirmwareCompatibility* compatibility,
                                                 const char* directory);
int firmware_upgrade_do_upgrade(KavriRynEyeTracker* eyetracker, const void* package, size_t size,
                                const char* directory);

// The waits of an upgrade on a connected tracker, in milliseconds, and the number
// of probes after a successful write.
struct firmware_upgrade_pauses {
    uint32_t before_ms;        // before the upgrade step
    uint32_t after_step_ms;    // inside the step, before its context is closed
    uint32_t probe_pause_ms;   // before each probe
    uint32_t probes;
    uint32_t closing_ms;       // after the probes
};

// Tests only: other pauses (NULL restores the real ones) and the status read that
// chooses the upgrade's path (NULL: the tracker's own).
void firmware_upgrade_set_pauses(const firmware_upgrade_pauses* pauses);
void firmware_upgrade_set_status_reader(int (*reader)(KavriRynEyeTracker* eyetracker));
}
