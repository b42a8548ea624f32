// The maintenance calls of the research API: the diagnostics package, firmware
// checks and upgrades.
#include "kavri/kavri_research.h"
#include "research/diagnostics_package.h"
#include "research/firmware_upgrade.h"
#include "research/ryn_state.h"

extern "C" {

// The start-up flag is tested before the arguments, so while the layer is down even null pointers
// give KAVRI_RYN_STATUS_NOT_INITIALIZED and not an invalid parameter. The maintenance calls below
// keep the same order.
KAVRI_EXPORT int kavri_ryn_get_diagnostics_package(KavriRynEyeTracker* eyetracker,
                                                   KavriRynDiagnosticsRequest* request) {
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || request == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return get_diagnostics_package(eyetracker, request);
}

// A second exported name for the same call. It goes through the kavri_ryn_ function, so the state
// and argument checks stay in one place; the same holds for the other kavri_research_ names here.
KAVRI_EXPORT int kavri_research_get_diagnostics_package(KavriRynEyeTracker* eyetracker,
                                                        KavriRynDiagnosticsRequest* request) {
    return kavri_ryn_get_diagnostics_package(eyetracker, request);
}

// Only the three pointers that cannot be done without are tested. The size and the directory go on
// unchecked, so a size of 0 or a null directory reaches the firmware module as given, and its
// status is returned unchanged.
KAVRI_EXPORT int kavri_ryn_check_firmware_package_compatibility(KavriRynEyeTracker* eyetracker, const void* package,
                                                                size_t size,
                                                                KavriRynFirmwareCompatibility* compatibility,
                                                                const char* directory) {
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || package == nullptr || compatibility == nullptr)
        return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return firmware_upgrade_check_package_compatibility(eyetracker, package, size, compatibility, directory);
}

// The compatibility check is not called from here; a caller who wants that answer beforehand asks
// for it separately. As there, a null directory or zero size is left to the firmware module.
KAVRI_EXPORT int kavri_ryn_upgrade_firmware(KavriRynEyeTracker* eyetracker, const void* package, size_t size,
                                            const char* directory) {
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || package == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return firmware_upgrade_do_upgrade(eyetracker, package, size, directory);
}

KAVRI_EXPORT int kavri_research_check_firmware_package_compatibility(KavriRynEyeTracker* eyetracker,
                                                                     const void* package, size_t size,
                                                                     KavriRynFirmwareCompatibility* compatibility,
                                                                     const char* directory) {
    return kavri_ryn_check_firmware_package_compatibility(eyetracker, package, size, compatibility, directory);
}

KAVRI_EXPORT int kavri_research_upgrade_firmware(KavriRynEyeTracker* eyetracker, const void* package, size_t size,
                                                 const char* directory) {
    return kavri_ryn_upgrade_firmware(eyetracker, package, size, directory);
}
}
