/*
 * Holds finished packages by tracker address until they are fetched, and packs collected log files
 * and images into one archive. The stored packages live in one shared list, which
 * diagnostics_initialize must create before anything can be stored. On the archive side, the
 * collect functions fill a collection with copies until the first failure,
 * diagnostics_build_archive measures and then writes them, and diagnostics_collection_clear frees
 * them. diagnostics_receive_block decides whether a block goes into the caller's buffer or is kept
 * as a copy.
 */
#include "research/diagnostics_package.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "research/diagnostics_archive.h"
#include "research/platform.h"
#include "research/ryn_internal.h"

namespace {

// Owns both pointers. They come from malloc and the record from new, so free_stored is the way to
// release one.
struct stored_data_object {
    char* address;
    void* bytes;
    size_t size;
};

// NULL before initialization and after termination; storing then fails and taking finds nothing.
std::atomic<kavri_linked_list_t*> stored_data_objects{nullptr};

// Either pointer may be NULL here: the address after a failed copy, the bytes once
// diagnostics_take_package has handed them over.
void free_stored(void* item) {
    auto* s = static_cast<stored_data_object*>(item);
    std::free(s->address);
    std::free(s->bytes);
    delete s;
}

// Nonzero means a match, the reverse of strcmp.
int same_address(const void* item, const void* key) {
    return std::strcmp(static_cast<const stored_data_object*>(item)->address, static_cast<const char*>(key)) == 0;
}

// An empty block still gets one byte, so NULL can only mean that memory ran out.
void* copy_bytes(const void* data, size_t size) {
    void* copy = std::malloc(size != 0 ? size : 1);
    if (copy != nullptr && size != 0) std::memcpy(copy, data, size);
    return copy;
}

}  // namespace

extern "C" {

int diagnostics_initialize(void) {
    kavri_linked_list_t* list = kavri_linked_list_create();
    if (list == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    // The new list exists before the old one is given up, so a failure leaves the stored packages
    // alone. Initializing again discards them.
    kavri_linked_list_destroy(stored_data_objects.exchange(list));
    return KAVRI_RYN_STATUS_OK;
}

void diagnostics_terminate(void) { kavri_linked_list_destroy(stored_data_objects.exchange(nullptr)); }

int diagnostics_store_package(const char* address, void* bytes, size_t size) {
    kavri_linked_list_t* list = stored_data_objects.load();
    auto* s = new (std::nothrow) stored_data_object{nullptr, bytes, size};
    if (s != nullptr) s->address = kavri_text_copy(address);
    // The bytes belong to this function from the call on, so each failure frees them, through the
    // record if there is one. A list that was not initialized gives the same status as a failed
    // allocation.
    if (list == nullptr || s == nullptr || s->address == nullptr) {
        if (s != nullptr) free_stored(s);
        else std::free(bytes);
        return KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED;
    }
    // One package per address: the newer replaces the older in one step.
    kavri_linked_list_lock(list);
    void* older = kavri_linked_list_take(list, same_address, address);
    kavri_linked_list_add(list, s, free_stored);
    kavri_linked_list_unlock(list);
    // Already unlinked, so it can be freed without holding the lock.
    if (older != nullptr) free_stored(older);
    return KAVRI_RYN_STATUS_OK;
}

int diagnostics_take_package(const char* address, void** bytes, size_t* size) {
    kavri_linked_list_t* list = stored_data_objects.load();
    if (list == nullptr || address == nullptr) return 0;
    auto* s = static_cast<stored_data_object*>(kavri_linked_list_take(list, same_address, address));
    if (s == nullptr) return 0;
    *bytes = s->bytes;
    *size = s->size;
    // Clearing the pointer hands the bytes to the caller; free_stored then releases only the
    // address and the record.
    s->bytes = nullptr;
    free_stored(s);
    return 1;
}

size_t diagnostics_stored_count(void) { return kavri_linked_list_count(stored_data_objects.load()); }

// A block that fits is copied straight to the caller. Otherwise package_size on entry decides:
// nonzero means the caller already had a size, so the buffer is too small; zero means it was only
// asking, so the block is kept. With capacity 0 and package_size 0, a block of 500 bytes is kept
// and package_size becomes 500.
void diagnostics_receive_block(diagnostics_retrieval* retrieval, const void* data, size_t size) {
    KavriRynDiagnosticsRequest* request = retrieval->request;
    if (size <= request->capacity) {
        if (size != 0) std::memcpy(request->buffer, data, size);
    } else if (request->package_size != 0) {
        retrieval->too_small = 1;
    } else {
        std::free(retrieval->copy);
        retrieval->copy = copy_bytes(data, size);
        retrieval->copy_size = retrieval->copy != nullptr ? size : 0;
        if (retrieval->copy == nullptr) retrieval->status = KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED;
    }
    // Set last, because the choice above depends on the old value.
    request->package_size = size;
}

// The return value says whether a package was stored, *status whether it fitted. Since the package
// is taken off the list first, it can be delivered only once. request->package_size is left as it
// was.
int diagnostics_deliver_stored(const char* address, KavriRynDiagnosticsRequest* request, int* status) {
    void* bytes = nullptr;
    size_t size = 0;
    if (diagnostics_take_package(address, &bytes, &size) == 0) return 0;
    if (request->capacity < size) {
        *status = KAVRI_RYN_STATUS_BUFFER_TOO_SMALL;
    } else {
        if (size != 0) std::memcpy(request->buffer, bytes, size);
        *status = KAVRI_RYN_STATUS_OK;
    }
    std::free(bytes);
    return 1;
}

void diagnostics_collect_log_file(diagnostics_collection* collection, const char* name, const void* data,
                                  uint64_t size) {
    if (collection->status != 0) return;
    diagnostics_log_file file{kavri_text_copy(name), nullptr, 0};
    // Where size_t is narrower than 64 bits, the cast would cut a larger size; such a file counts
    // as a failed copy instead.
    if (size <= SIZE_MAX && file.name != nullptr) {
        file.data = copy_bytes(data, static_cast<size_t>(size));
        file.size = static_cast<size_t>(size);
    }
    try {
        // A failed copy takes the same path as a failed push_back, so one handler frees both
        // pointers. Catching here also keeps the exception from leaving a C function.
        if (file.data == nullptr) throw std::bad_alloc();
        collection->logs.push_back(file);
    } catch (const std::bad_alloc&) {
        std::free(file.name);
        std::free(file.data);
        collection->status = KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED;
    }
}

void diagnostics_collect_image(diagnostics_collection* collection, const void* data, uint64_t size,
                               const char* type, size_t type_size) {
    if (collection->status != 0) return;
    diagnostics_image image{nullptr, 0, static_cast<char*>(std::malloc(type_size + 1))};
    if (image.type != nullptr) {
        // The type may fill type_size without a terminator, hence the extra byte allocated: "jpeg"
        // with type_size 4 gets its terminator at index 4. A NULL type becomes an empty string.
        const size_t n = type != nullptr ? strnlen(type, type_size) : 0;
        if (n != 0) std::memcpy(image.type, type, n);
        image.type[n] = '\0';
        if (size <= SIZE_MAX) {
            image.data = copy_bytes(data, static_cast<size_t>(size));
            image.size = static_cast<size_t>(size);
        }
    }
    try {
        if (image.data == nullptr) throw std::bad_alloc();
        collection->images.push_back(image);
    } catch (const std::bad_alloc&) {
        std::free(image.type);
        std::free(image.data);
        collection->status = KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED;
    }
}

// status is kept, so a collection that has failed goes on refusing new items after being cleared.
void diagnostics_collection_clear(diagnostics_collection* collection) {
    for (diagnostics_log_file& f : collection->logs) {
        std::free(f.name);
        std::free(f.data);
    }
    for (diagnostics_image& i : collection->images) {
        std::free(i.type);
        std::free(i.data);
    }
    collection->logs.clear();
    collection->images.clear();
}

// Measures everything first, so the single allocation is exactly the archive's size: a log of 100
// bytes and an image of 50 need 8 + 363 + 313 = 684. The collection's status is not looked at; a
// caller that does not want a partial archive must check it before.
int diagnostics_build_archive(const diagnostics_collection* collection, uint8_t** archive, size_t* size) {
    *archive = nullptr;
    *size = 0;
    size_t total = DIAGAR_HEADER_SIZE;
    for (const diagnostics_log_file& f : collection->logs)
        if (diagar_add_file_size(&total, f.size) != 0) return KAVRI_RYN_STATUS_VL_INTERNAL;
    for (const diagnostics_image& i : collection->images)
        if (diagar_add_file_size(&total, i.size) != 0) return KAVRI_RYN_STATUS_VL_INTERNAL;
    auto* memory = static_cast<uint8_t*>(std::malloc(total));
    if (memory == nullptr) return KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED;
    diagar_buffer_t buffer;
    diagar_buffer_init(&buffer, memory, total);
    bool written = diagar_create_header(&buffer) == 0;
    // The first failure clears written, and later calls then do nothing. Casting the length is
    // lossless because diagar_add_file_size has refused anything above 32 bits.
    auto add = [&](const char* name, const void* data, size_t length) {
        diagar_file_t file;
        if (!written || diagar_create_file(&buffer, &file) != 0) {
            written = false;
            return;
        }
        diagar_file_write_name(&file, name);
        diagar_file_write_size(&file, static_cast<uint32_t>(length));
        diagar_file_write_status(&file, 0);
        if (diagar_file_append_data(&file, data, length) != 0) written = false;
    };
    for (const diagnostics_log_file& f : collection->logs) add(f.name, f.data, f.size);
    // Counts images only, from 0, so the first "png" is "images/0.png" however many logs come
    // before it.
    int position = 0;
    for (const diagnostics_image& i : collection->images) {
        char name[DIAGAR_NAME_SIZE];
        std::snprintf(name, sizeof name, "images/%d.%s", position++, i.type);
        add(name, i.data, i.size);
    }
    if (!written || diagar_finalize(&buffer) != 0) {
        std::free(memory);
        return KAVRI_RYN_STATUS_VL_INTERNAL;
    }
    *archive = memory;
    *size = diagar_buffer_get_size(&buffer);
    return KAVRI_RYN_STATUS_OK;
}
}
