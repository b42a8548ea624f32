/*
 * Gathers record bytes across reads in the reader's area; the count must be 0 before the first
 * call and returns to 0 after each full record.
 */
#include "prp/prp_embedded.h"

#include <cstring>

size_t prp_embedded_reader_feed(prp_embedded_reader_t* reader, const void* data, size_t size,
                                prp_embedded_record_t* record, bool* complete) {
    if (complete == nullptr) return 0;
    *complete = false;
    if (reader == nullptr || data == nullptr || record == nullptr) return 0;
    size_t missing = sizeof reader->area - reader->count;
    // With 10 bytes held and 20 arriving, 14 are taken and 6 remain for another call.
    size_t taken = size < missing ? size : missing;
    std::memcpy(reader->area + reader->count, data, taken);
    reader->count += uint32_t(taken);
    if (reader->count == sizeof reader->area) {
        std::memcpy(record, reader->area, sizeof *record);
        reader->count = 0;
        *complete = true;
    }
    return taken;
}
