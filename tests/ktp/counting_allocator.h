// An allocator for the ktp tests that records every size it is asked for and
// every free, and can be told to refuse.
#pragma once

#include <cstdlib>
#include <vector>

namespace ktp_test {

struct CountingAllocator {
    std::vector<size_t> sizes;
    int frees = 0;
    bool fail = false;

    static void* alloc(void* self, size_t size) {
        auto* a = static_cast<CountingAllocator*>(self);
        a->sizes.push_back(size);
        return a->fail ? nullptr : std::malloc(size);
    }
    static void free(void* self, void* block) {
        ++static_cast<CountingAllocator*>(self)->frees;
        std::free(block);
    }
};

}  // namespace ktp_test
