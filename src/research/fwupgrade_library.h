/* The firmware-upgrade library that the research layer loads by name for each
 * firmware call: its file name, the functions it exports and their types.
 * Plain C, shared with the stand-in that implements it. */
#ifndef KAVRI_RESEARCH_FWUPGRADE_LIBRARY_H
#define KAVRI_RESEARCH_FWUPGRADE_LIBRARY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAVRI_FWUPGRADE_LIBRARY_NAME "libkavri_firmware_upgrade.so"

/* Three texts of 512 bytes: the first two say what the firmware is for, the
 * third is its version. */
#define KAVRI_FWUPGRADE_TEXT_SIZE 512
#define KAVRI_FWUPGRADE_METADATA_SIZE (3 * KAVRI_FWUPGRADE_TEXT_SIZE)

/* Where the library sends its log texts. */
typedef struct kavri_fwupgrade_log_t {
    void* context;
    void (*function)(void* context, const char* text);
} kavri_fwupgrade_log_t;

/* Every function returns 0 on success or a library code (1 to 11 have meanings). */
typedef int kavri_fwupgrade_context_create_fn(void** context, const char* address, int32_t reserved,
                                              const kavri_fwupgrade_log_t* log);
typedef int kavri_fwupgrade_get_eye_tracker_metadata_fn(void* context, char block[KAVRI_FWUPGRADE_METADATA_SIZE]);
typedef int kavri_fwupgrade_get_package_metadata_fn(const void* package, size_t size,
                                                    char block[KAVRI_FWUPGRADE_METADATA_SIZE]);
typedef int kavri_fwupgrade_upgrade_firmware_fn(void* context, const void* package, size_t size, void* reserved);
typedef int kavri_fwupgrade_context_destroy_fn(void* context);

#define KAVRI_FWUPGRADE_CONTEXT_CREATE "kavri_fwupgrade_context_create"
#define KAVRI_FWUPGRADE_GET_EYE_TRACKER_METADATA "kavri_fwupgrade_get_eye_tracker_metadata"
#define KAVRI_FWUPGRADE_GET_PACKAGE_METADATA "kavri_fwupgrade_get_package_metadata"
#define KAVRI_FWUPGRADE_UPGRADE_FIRMWARE "kavri_fwupgrade_upgrade_firmware"
#define KAVRI_FWUPGRADE_CONTEXT_DESTROY "kavri_fwupgrade_context_destroy"

#ifdef __cplusplus
}
#endif

#endif
