// Mutex-guarded singly linked lists with one iteration cursor.
#include <new>

#include "research/platform.h"

namespace {

// Keeps caller-supplied item pointers in a singly linked list, newest first, each node carrying
// the function that frees its item. Searches and removals walk from the head under the list's
// recursive lock, so a caller may hold that lock across several calls. Iteration state lives in
// the list itself, which means that two overlapping iterations disturb each other. Unlinking goes
// through one helper that also repairs the cursor; only destruction bypasses it.
struct list_node {
    void* item;
    kavri_linked_list_free_t free_item;
    list_node* next;
};

}  // namespace

struct kavri_linked_list_t {
    // Recursive, so compare and free functions, which run while it is held, may call back into the
    // same list on the same thread.
    kavri_threads_mutex_t* lock;
    // The node the next get_next returns. Keeping the next node rather than the
    // current one lets the item just returned be removed during an iteration.
    list_node* cursor;
    list_node* head;
};

namespace {

// Under the list's lock: unlinks the first node holding the item and returns it.
list_node* unlink_item(kavri_linked_list_t* list, const void* item) {
    // Walks the pointers that lead to nodes rather than the nodes, so unlinking the head needs no
    // special case.
    for (list_node** link = &list->head; *link != nullptr; link = &(*link)->next) {
        list_node* node = *link;
        // Items match by address, and an item added twice loses only its most recently added node
        // per call.
        if (node->item != item) continue;
        *link = node->next;
        // Keeps the cursor off a node about to be deleted. With C, B, A in the list and C just
        // returned, the cursor is at B; removing B moves it to A, which the next step returns.
        if (list->cursor == node) list->cursor = node->next;
        return node;
    }
    return nullptr;
}

int remove_item(kavri_linked_list_t* list, void* item, bool free_it) {
    if (list == nullptr) return 0;
    kavri_threads_mutex_lock(list->lock);
    list_node* node = unlink_item(list, item);
    // The node is already unlinked here, so a free function that calls back into the list no
    // longer meets this item.
    if (node != nullptr && free_it && node->free_item != nullptr && node->item != nullptr)
        node->free_item(node->item);
    kavri_threads_mutex_unlock(list->lock);
    delete node;
    return node != nullptr ? 1 : 0;
}

}  // namespace

extern "C" {

kavri_linked_list_t* kavri_linked_list_create(void) {
    auto* list = new (std::nothrow) kavri_linked_list_t{};
    if (list == nullptr) return nullptr;
    list->lock = kavri_threads_mutex_create();
    if (list->lock == nullptr) {
        delete list;
        return nullptr;
    }
    return list;
}

// Takes no lock, so the caller must make sure that no other thread still uses the list. Items
// added without a free function stay with their owner.
void kavri_linked_list_destroy(kavri_linked_list_t* list) {
    if (list == nullptr) return;
    list_node* node = list->head;
    while (node != nullptr) {
        list_node* next = node->next;
        if (node->free_item != nullptr && node->item != nullptr) node->free_item(node->item);
        delete node;
        node = next;
    }
    kavri_threads_mutex_destroy(list->lock);
    delete list;
}

void kavri_linked_list_lock(kavri_linked_list_t* list) {
    if (list != nullptr) kavri_threads_mutex_lock(list->lock);
}

void kavri_linked_list_unlock(kavri_linked_list_t* list) {
    if (list != nullptr) kavri_threads_mutex_unlock(list->lock);
}

void kavri_linked_list_add(kavri_linked_list_t* list, void* item, kavri_linked_list_free_t free_item) {
    // NULL items are refused because the lookups and the iteration return NULL to mean that
    // nothing was found.
    if (list == nullptr || item == nullptr) return;
    auto* node = new (std::nothrow) list_node{item, free_item, nullptr};
    if (node == nullptr) return;
    kavri_threads_mutex_lock(list->lock);
    // The cursor is left alone, so an item added during an iteration is not visited by it.
    node->next = list->head;
    list->head = node;
    kavri_threads_mutex_unlock(list->lock);
}

// The item stays in the list and may be freed by another thread once the lock is dropped; hold the
// list's lock around this call and the use of its result.
void* kavri_linked_list_get(kavri_linked_list_t* list, kavri_linked_list_compare_t compare,
                            const void* key) {
    if (list == nullptr || compare == nullptr) return nullptr;
    void* found = nullptr;
    kavri_threads_mutex_lock(list->lock);
    for (list_node* node = list->head; node != nullptr && found == nullptr; node = node->next) {
        if (compare(node->item, key) != 0) found = node->item;
    }
    kavri_threads_mutex_unlock(list->lock);
    return found;
}

void* kavri_linked_list_take(kavri_linked_list_t* list, kavri_linked_list_compare_t compare,
                             const void* key) {
    if (list == nullptr || compare == nullptr) return nullptr;
    kavri_threads_mutex_lock(list->lock);
    list_node* node = nullptr;
    for (list_node* n = list->head; n != nullptr && node == nullptr; n = n->next) {
        if (compare(n->item, key) != 0) node = n;
    }
    // Unlinking through the helper keeps the cursor valid here too. Once unlinked, the node
    // belongs to this call alone, so it can be read and deleted after the unlock.
    if (node != nullptr) unlink_item(list, node->item);
    kavri_threads_mutex_unlock(list->lock);
    void* item = node != nullptr ? node->item : nullptr;
    delete node;
    return item;
}

int kavri_linked_list_remove(kavri_linked_list_t* list, void* item) {
    return remove_item(list, item, true);
}

int kavri_linked_list_remove_dont_free(kavri_linked_list_t* list, void* item) {
    return remove_item(list, item, false);
}

int kavri_linked_list_is_empty(kavri_linked_list_t* list) {
    if (list == nullptr) return 1;
    kavri_threads_mutex_lock(list->lock);
    const int empty = list->head == nullptr ? 1 : 0;
    kavri_threads_mutex_unlock(list->lock);
    return empty;
}

// Counted by walking the whole list on each call, as no running total is kept.
size_t kavri_linked_list_count(kavri_linked_list_t* list) {
    if (list == nullptr) return 0;
    size_t n = 0;
    kavri_threads_mutex_lock(list->lock);
    for (list_node* node = list->head; node != nullptr; node = node->next) ++n;
    kavri_threads_mutex_unlock(list->lock);
    return n;
}

// Restarts the iteration by moving the shared cursor to the second node. Hold the list's lock over
// the whole loop when another thread may iterate too.
void* kavri_linked_list_get_first(kavri_linked_list_t* list) {
    if (list == nullptr) return nullptr;
    kavri_threads_mutex_lock(list->lock);
    list_node* first = list->head;
    list->cursor = first != nullptr ? first->next : nullptr;
    void* item = first != nullptr ? first->item : nullptr;
    kavri_threads_mutex_unlock(list->lock);
    return item;
}

// NULL marks the end, and also comes back on a new list before any iteration was started.
void* kavri_linked_list_get_next(kavri_linked_list_t* list) {
    if (list == nullptr) return nullptr;
    kavri_threads_mutex_lock(list->lock);
    list_node* node = list->cursor;
    if (node != nullptr) list->cursor = node->next;
    void* item = node != nullptr ? node->item : nullptr;
    kavri_threads_mutex_unlock(list->lock);
    return item;
}
}
