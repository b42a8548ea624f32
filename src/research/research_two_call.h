// The research API's allocating list forms over the lower buffer calls: ask for
// the count with no buffer, allocate that many zeroed items, ask again into them.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "kavri/kavri_research.h"

namespace research_two_call {

// call (buffer, capacity, count out) is the lower call. On 0, items holds a zeroed
// block of at least one item (the caller frees it) and written the second answer's
// count, never more than the first call's even when more came meanwhile; a count
// of 0 makes no second call. On any other status nothing is left allocated;
// counted tells whether the first call had succeeded.
template <typename Item, typename Count, typename Call>
int fetch(Call call, Item*& items, size_t& written, size_t item_bytes = sizeof(Item), bool* counted = nullptr) {
    items = nullptr;
    written = 0;
    if (counted != nullptr) *counted = false;
    Count count = 0;
    int status = call(static_cast<Item*>(nullptr), Count(0), &count);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    if (counted != nullptr) *counted = true;
    const Count capacity = count > 0 ? count : Count(0);
    auto* block = static_cast<Item*>(std::calloc(capacity > 0 ? static_cast<size_t>(capacity) : 1, item_bytes));
    if (block == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    if (capacity > 0) status = call(block, capacity, &count);
    if (status != KAVRI_RYN_STATUS_OK) {
        std::free(block);
        return status;
    }
    written = capacity > 0 && count > 0 ? static_cast<size_t>(count < capacity ? count : capacity) : 0;
    items = block;
    return KAVRI_RYN_STATUS_OK;
}

// The same over a lower call of a tracker.
template <typename Item, typename Count, typename Buffer>
int fetch_from(KavriRynEyeTracker* eyetracker, int (*call)(KavriRynEyeTracker*, Buffer*, Count, Count*),
               Item*& items, size_t& written, size_t item_bytes = sizeof(Item), bool* counted = nullptr) {
    return fetch<Item, Count>(
        [eyetracker, call](Item* buffer, Count capacity, Count* count) {
            return call(eyetracker, buffer, capacity, count);
        },
        items, written, item_bytes, counted);
}

}  // namespace research_two_call
