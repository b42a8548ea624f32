// An allocator for the tests that records every size it is asked for and
// every free, and can be told to refuse all requests or one of them.
#pragma once

#include <cstdlib>
#include <vector>

namespace ktp_test {

struct CountingAllocator {
    std::vector<size_t> sizes;
    int frees = 0;
    bool fail = false;
    int fail_at = -1;  // refuses only the request with this index
    int refused = 0;

    static void* alloc(void* self, size_t size) {
        auto* a = static_cast<CountingAllocator*>(self);
        a->sizes.push_back(size);
        if (a->fail || static_cast<int>(a->sizes.size()) - 1 == a->fail_at) {
            ++a->refused;
            return nullptr;
        }
        return std::malloc(size);
    }
    static void free(void* self, void* block) {
        ++static_cast<CountingAllocator*>(self)->frees;
        std::free(block);
    }
    // Blocks handed out and not given back.
    int live() const { return static_cast<int>(sizes.size()) - refused - frees; }
};

}  // namespace ktp_test
