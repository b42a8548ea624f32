// The research platform layer on one thread: lists, NULL handles, clocks and libraries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "research/platform.h"

namespace {

// The free callback receives just the item pointer, so the record of freed items has to be reached
// through a global. It points at the running fixture's vector and is null between tests.
std::vector<std::string>* freed_items = nullptr;

// Copies the item's text and releases nothing, because the items belong to the fixture's array.
// The order of the entries is the order in which the list made the calls.
void record_free(void* item) { freed_items->push_back(*static_cast<std::string*>(item)); }

// The two void pointers are of different kinds: the stored item is a std::string, the key a C
// string. Nonzero means a match.
int same_text(const void* item, const void* key) {
    return *static_cast<const std::string*>(item) == static_cast<const char*>(key);
}

class LinkedList : public ::testing::Test {
protected:
    void SetUp() override {
        freed_items = &freed;
        list = kavri_linked_list_create();
        ASSERT_NE(list, nullptr);
        for (auto& item : items) kavri_linked_list_add(list, &item, record_free);
    }
    // The list goes first, since destroying it calls record_free for what is left and that writes
    // through freed_items. A test that destroyed the list itself leaves null here.
    void TearDown() override {
        kavri_linked_list_destroy(list);
        freed_items = nullptr;
    }
    // Uses the list's own cursor, which get_first puts back at the head. Calling this in the
    // middle of another walk would leave that walk at the end.
    std::vector<std::string> walk() {
        std::vector<std::string> seen;
        for (void* item = kavri_linked_list_get_first(list); item != nullptr; item = kavri_linked_list_get_next(list))
            seen.push_back(*static_cast<std::string*>(item));
        return seen;
    }
    // The list keeps these addresses and not copies, as the pointer comparisons in the tests show,
    // so the array has to outlive it.
    std::string items[3] = {"a", "b", "c"};
    std::vector<std::string> freed;
    kavri_linked_list_t* list = nullptr;
};

TEST_F(LinkedList, ItemsGoToTheHeadAndTheWalkEndsWithNull) {
    EXPECT_EQ(walk(), (std::vector<std::string>{"c", "b", "a"}));
    // walk() has left the cursor at the end. Further calls stay at null and do not wrap round to
    // the head.
    EXPECT_EQ(kavri_linked_list_get_next(list), nullptr);
    EXPECT_EQ(kavri_linked_list_get_next(list), nullptr);
    EXPECT_EQ(kavri_linked_list_is_empty(list), 0);
}

TEST_F(LinkedList, GetFindsTheFirstMatchInListOrder) {
    std::string second_b = "b";
    // The list is now b, c, b, a, so a search from the head must give the new item and not
    // items[1].
    kavri_linked_list_add(list, &second_b, nullptr);
    EXPECT_EQ(kavri_linked_list_get(list, same_text, "b"), &second_b);
    EXPECT_EQ(kavri_linked_list_get(list, same_text, "x"), nullptr);
    EXPECT_EQ(kavri_linked_list_get(list, nullptr, "b"), nullptr);
    // second_b is a local, so it has to leave the list before it goes out of scope and TearDown
    // destroys the list.
    kavri_linked_list_remove(list, &second_b);
}

TEST_F(LinkedList, RemoveFreesAndRemoveDontFreeKeeps) {
    EXPECT_EQ(kavri_linked_list_remove(list, &items[1]), 1);
    EXPECT_EQ(freed, std::vector<std::string>{"b"});
    EXPECT_EQ(kavri_linked_list_remove_dont_free(list, &items[0]), 1);
    EXPECT_EQ(freed, std::vector<std::string>{"b"});
    EXPECT_EQ(walk(), std::vector<std::string>{"c"});
}

TEST_F(LinkedList, RemovingAnItemNotInTheListDoesNothing) {
    std::string stranger = "s";
    EXPECT_EQ(kavri_linked_list_remove(list, &stranger), 0);
    EXPECT_EQ(kavri_linked_list_remove(list, &items[1]), 1);
    EXPECT_EQ(kavri_linked_list_remove(list, &items[1]), 0);
    EXPECT_EQ(freed, std::vector<std::string>{"b"});
    EXPECT_EQ(walk(), (std::vector<std::string>{"c", "a"}));
}

TEST_F(LinkedList, TakeUnlinksTheMatchWithoutFreeingIt) {
    EXPECT_EQ(kavri_linked_list_take(list, same_text, "b"), &items[1]);
    EXPECT_EQ(kavri_linked_list_take(list, same_text, "b"), nullptr);
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(walk(), (std::vector<std::string>{"c", "a"}));
}

TEST_F(LinkedList, TheItemJustReturnedMayBeRemovedDuringAWalk) {
    std::vector<std::string> seen;
    for (void* item = kavri_linked_list_get_first(list); item != nullptr; item = kavri_linked_list_get_next(list)) {
        seen.push_back(*static_cast<std::string*>(item));
        // The cursor must survive the loss of the item it stands on: after c is removed, the next
        // call still has to give b.
        kavri_linked_list_remove(list, item);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(kavri_linked_list_is_empty(list), 1);
}

TEST_F(LinkedList, RemovingTheNextItemDuringAWalkSkipsIt) {
    EXPECT_EQ(kavri_linked_list_get_first(list), &items[2]);
    // The cursor stands on c, and b would come next. With b gone the next call must give a, so a
    // successor remembered in advance would fail here.
    kavri_linked_list_remove(list, &items[1]);
    EXPECT_EQ(kavri_linked_list_get_next(list), &items[0]);
    EXPECT_EQ(kavri_linked_list_get_next(list), nullptr);
}

TEST_F(LinkedList, LockIsRecursiveSoCallsWorkUnderIt) {
    kavri_linked_list_lock(list);
    void* found = kavri_linked_list_get(list, same_text, "a");
    // Holding the lock over both calls makes the search and the removal one step. With a lock that
    // is not recursive the thread would wait for itself.
    EXPECT_EQ(kavri_linked_list_remove_dont_free(list, found), 1);
    kavri_linked_list_unlock(list);
    EXPECT_EQ(walk(), (std::vector<std::string>{"c", "b"}));
}

TEST_F(LinkedList, DestroyFreesWhatIsLeft) {
    kavri_linked_list_remove(list, &items[0]);
    kavri_linked_list_destroy(list);
    // Keeps TearDown from destroying the same list twice. The order of the frees is a, removed by
    // hand, then c and b from the head.
    list = nullptr;
    EXPECT_EQ(freed, (std::vector<std::string>{"a", "c", "b"}));
}

TEST(LinkedListEmpty, NullListsAndItemsAreIgnored) {
    EXPECT_EQ(kavri_linked_list_is_empty(nullptr), 1);
    kavri_linked_list_t* list = kavri_linked_list_create();
    EXPECT_EQ(kavri_linked_list_is_empty(list), 1);
    EXPECT_EQ(kavri_linked_list_get_first(list), nullptr);
    EXPECT_EQ(kavri_linked_list_get_next(list), nullptr);
    // A null item is not stored. It could not be told from the null that ends a walk.
    kavri_linked_list_add(list, nullptr, nullptr);
    EXPECT_EQ(kavri_linked_list_is_empty(list), 1);
    int item = 0;
    kavri_linked_list_add(nullptr, &item, nullptr);
    EXPECT_EQ(kavri_linked_list_remove(nullptr, &item), 0);
    EXPECT_EQ(kavri_linked_list_take(nullptr, same_text, "x"), nullptr);
    EXPECT_EQ(kavri_linked_list_get(nullptr, same_text, "x"), nullptr);
    EXPECT_EQ(kavri_linked_list_get_first(nullptr), nullptr);
    kavri_linked_list_lock(nullptr);
    kavri_linked_list_unlock(nullptr);
    kavri_linked_list_destroy(list);
    kavri_linked_list_destroy(nullptr);
}

TEST(PlatformNullHandles, EveryOperationAcceptsNull) {
    // Zero is also what locking a real mutex returns, so the result does not tell a caller that
    // there was no mutex.
    EXPECT_EQ(kavri_threads_mutex_lock(nullptr), 0);
    EXPECT_EQ(kavri_threads_mutex_unlock(nullptr), 0);
    kavri_threads_mutex_destroy(nullptr);
    EXPECT_EQ(kavri_threads_create(nullptr, nullptr), nullptr);
    kavri_threads_join(nullptr);
    kavri_threads_release(nullptr);
    kavri_threads_terminate(nullptr);
    kavri_threads_cond_signal(nullptr);
    EXPECT_EQ(kavri_threads_cond_is_signaled(nullptr), 0);
    kavri_threads_cond_wait_infinite(nullptr);
    EXPECT_EQ(kavri_threads_cond_wait(nullptr, 10), 0);
    kavri_threads_cond_destroy(nullptr);
    EXPECT_EQ(kavri_tasks_task_add(nullptr, [](void*) {}, nullptr), nullptr);
    EXPECT_EQ(kavri_tasks_task_add_periodic(nullptr, [](void*) {}, nullptr, 10), nullptr);
    kavri_tasks_task_remove(nullptr, nullptr);
    kavri_tasks_task_wait(nullptr);
    kavri_tasks_task_release(nullptr, nullptr);
    kavri_tasks_context_destroy(nullptr);
    EXPECT_EQ(kavri_lib_load(nullptr), nullptr);
    EXPECT_EQ(kavri_lib_function(nullptr, "cos"), nullptr);
    kavri_lib_free(nullptr);
}

TEST(PlatformMutex, IsRecursive) {
    kavri_threads_mutex_t* mutex = kavri_threads_mutex_create();
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(kavri_threads_mutex_lock(mutex), 0);
    // A plain mutex would hang here, on the second lock by one thread. Each lock needs its own
    // unlock before the mutex is destroyed.
    EXPECT_EQ(kavri_threads_mutex_lock(mutex), 0);
    EXPECT_EQ(kavri_threads_mutex_unlock(mutex), 0);
    EXPECT_EQ(kavri_threads_mutex_unlock(mutex), 0);
    kavri_threads_mutex_destroy(mutex);
}

TEST(PlatformClock, MillisecondsAndMicrosecondsAgreeAndSleepWaitsAtLeastItsTime) {
    // The readings are nested, milliseconds outside and microseconds inside, so both intervals
    // contain the whole sleep.
    const uint64_t ms0 = get_time_ms();
    const uint64_t us0 = get_time_us();
    sleep_ms(30);
    const uint64_t us1 = get_time_us();
    const uint64_t ms1 = get_time_ms();
    EXPECT_GE(us1 - us0, 30000u);
    EXPECT_GE(ms1 - ms0, 30u);
    // This holds only if both clocks count from the same start. With us0 = 5000400 the limit for
    // ms0 is 5001; the extra one absorbs the division's rounding.
    EXPECT_LE(ms0, us0 / 1000 + 1);
    EXPECT_GE(ms1 + 1, us1 / 1000);
}

TEST(PlatformLibrary, LoadsResolvesAndFrees) {
    void* library = kavri_lib_load("libm.so.6");
    ASSERT_NE(library, nullptr);
    // The lookup gives an untyped pointer, so the signature in this cast must be that of cos. The
    // pointer is good only until the library is freed.
    auto* cosine = reinterpret_cast<double (*)(double)>(kavri_lib_function(library, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(kavri_lib_function(library, "no_such_function_here"), nullptr);
    EXPECT_EQ(kavri_lib_function(library, nullptr), nullptr);
    kavri_lib_free(library);
    EXPECT_EQ(kavri_lib_load("/nonexistent/libnothing.so"), nullptr);
}

}  // namespace
