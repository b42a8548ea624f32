// Arbitrary metadata blocks from the upgrade library through the comparison
// into the compatibility record: every text of the record ends inside its field
// and the comparison fields keep their ranges.
// Input: the tracker's block, then the package's (missing bytes are zero).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "research/firmware_upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the blocks' size on the heap, so a read past either is caught.
    char* tracker = static_cast<char*>(std::calloc(1, KAVRI_FWUPGRADE_METADATA_SIZE));
    char* package = static_cast<char*>(std::calloc(1, KAVRI_FWUPGRADE_METADATA_SIZE));
    if (tracker == nullptr || package == nullptr) std::abort();
    const size_t first = size < KAVRI_FWUPGRADE_METADATA_SIZE ? size : KAVRI_FWUPGRADE_METADATA_SIZE;
    std::memcpy(tracker, data, first);
    const size_t rest = size - first;
    std::memcpy(package, data + first, rest < KAVRI_FWUPGRADE_METADATA_SIZE ? rest : KAVRI_FWUPGRADE_METADATA_SIZE);

    auto* record = static_cast<KavriRynFirmwareCompatibility*>(std::malloc(sizeof(KavriRynFirmwareCompatibility)));
    if (record == nullptr) std::abort();
    std::memset(record, 0x5a, sizeof *record);
    firmware_upgrade_compare_metadata(tracker, package, record);
    if (memchr(record->current_firmware_version, 0, KAVRI_RYN_FIRMWARE_VERSION_SIZE) == nullptr) std::abort();
    if (memchr(record->package_firmware_version, 0, KAVRI_RYN_FIRMWARE_VERSION_SIZE) == nullptr) std::abort();
    if (record->compatible != 0 && record->compatible != 1) std::abort();
    if (record->version_comparison < 0 || record->version_comparison > 3) std::abort();
    if (record->compatible == 0 && record->version_comparison != 3) std::abort();
    if (std::strncmp(record->current_firmware_version, tracker + 2 * KAVRI_FWUPGRADE_TEXT_SIZE,
                     KAVRI_FWUPGRADE_TEXT_SIZE - 1) != 0)
        std::abort();
    std::free(record);
    std::free(tracker);
    std::free(package);
    return 0;
}
