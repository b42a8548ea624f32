// The diagnostics package of a tracker, handed out in two calls: packages that
// did not fit the first call wait here per tracker address, and newer devices'
// log files and images are packed into one diagnostics archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavri/kavri_research.h"

// What a retrieval collected, each an owned copy.
struct diagnostics_log_file {
    char* name;
    void* data;
    size_t size;
};
struct diagnostics_image {
    void* data;
    size_t size;
    char* type;
};
struct diagnostics_collection {
    std::vector<diagnostics_log_file> logs;
    std::vector<diagnostics_image> images;
    int status = 0;  // the first failure while collecting
};

// One call's retrieval: the caller's request, and the block that did not fit
// while the size was still unknown.
struct diagnostics_retrieval {
    KavriRynDiagnosticsRequest* request;
    int too_small;
    void* copy;
    size_t copy_size;
    int status;  // a failed copy
};

extern "C" {

// The tracker's package in two calls (see KavriRynDiagnosticsRequest).
int get_diagnostics_package(KavriRynEyeTracker* eyetracker, KavriRynDiagnosticsRequest* request);

// Start-up row of the stored packages; 0, or 1 when the list could not be made.
int diagnostics_initialize(void);
// Frees every package still stored.
void diagnostics_terminate(void);

// Takes the bytes (from malloc) and stores them under the address, freeing an
// older package of the address. 0, or KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED with
// the bytes freed.
int diagnostics_store_package(const char* address, void* bytes, size_t size);
// Finds and unlinks the address's package in one step; 1 and the caller owns the
// bytes, or 0.
int diagnostics_take_package(const char* address, void** bytes, size_t* size);
// Tests only: how many packages are stored.
size_t diagnostics_stored_count(void);

// The receiving rule for the legacy block and the finished archive.
void diagnostics_receive_block(diagnostics_retrieval* retrieval, const void* data, size_t size);
// Copies the stored package into the request's buffer, or answers 15 when it does
// not fit; the package is freed either way. 1 with *status set when one was stored.
int diagnostics_deliver_stored(const char* address, KavriRynDiagnosticsRequest* request, int* status);

// Owned copies; the collection's status becomes KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED
// when one cannot be made. The type is cut to its terminator within type_size.
void diagnostics_collect_log_file(diagnostics_collection* collection, const char* name, const void* data,
                                  uint64_t size);
void diagnostics_collect_image(diagnostics_collection* collection, const void* data, uint64_t size,
                               const char* type, size_t type_size);
void diagnostics_collection_clear(diagnostics_collection* collection);

// The archive of the collected files: log files in order under their names, then
// images as "images/<n>.<type>". 0 with the archive from malloc;
// KAVRI_RYN_STATUS_VL_INTERNAL when a file is larger than the size field or the
// sizes overflow; KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED without memory.
int diagnostics_build_archive(const diagnostics_collection* collection, uint8_t** archive, size_t* size);
}
