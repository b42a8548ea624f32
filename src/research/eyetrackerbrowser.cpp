/*
 * Runs one background thread that polls three address sources in turn and passes what they report
 * to the eye-tracker cache, which finds or makes the tracker. The thread creates, polls and
 * destroys its browsers itself, so nothing else here touches them; start and stop share only the
 * condition and the thread handle. Terminate belongs after a successful initialize.
 */
#include "research/eyetrackerbrowser.h"

#include "kavri/kavri_research.h"
#include "research/browser/browser.h"
#include "research/eyetrackercache.h"
#include "research/platform.h"

namespace {

constexpr int poll_budget_ms = 100;
// The pause between two cycles, which a stop cuts short. Three polls that use up their 100 ms
// budgets make a cycle of about 800 ms.
constexpr uint32_t cycle_wait_ms = 500;

kavri_threads_cond_t* stop_browser_loop = nullptr;
kavri_threads_thread_t* browser_loop_thread = nullptr;

void found_eyetracker(const char* address, const char* browser_name) {
    eyetrackercache_create_or_get_by_address_from_browser(address, browser_name, 0);
}

void browser_loop(void* argument) {
    auto* stop = static_cast<kavri_threads_cond_t*>(argument);
    eyetrackerbrowser* file = filebrowser_create(found_eyetracker, eyetrackerbrowser_file_name);
    eyetrackerbrowser* local = velmo_browser_create(found_eyetracker);
    eyetrackerbrowser* zeroconf = zeroconfbrowser_create(found_eyetracker);
    do {
        eyetrackerbrowser_poll(file, poll_budget_ms);
        eyetrackerbrowser_poll(local, poll_budget_ms);
        eyetrackerbrowser_poll(zeroconf, poll_budget_ms);
    } while (kavri_threads_cond_wait(stop, cycle_wait_ms) == 0);
    filebrowser_destroy(file);
    velmo_browser_destroy(local);
    zeroconfbrowser_destroy(zeroconf);
}

}  // namespace

extern "C" {

const char* const eyetrackerbrowser_file_name = "eyetrackers.txt";

int eyetrackerbrowser_poll(eyetrackerbrowser* browser, int budget_ms) {
    return browser != nullptr ? browser->poll(browser, budget_ms) : 0;
}

int eyetrackerbrowser_initialize(void) {
    stop_browser_loop = kavri_threads_cond_create();
    if (stop_browser_loop != nullptr) browser_loop_thread = kavri_threads_create(browser_loop, stop_browser_loop);
    // Also true when the condition could not be made, since no thread was started then.
    if (browser_loop_thread == nullptr) {
        kavri_threads_cond_destroy(stop_browser_loop);
        stop_browser_loop = nullptr;
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    return KAVRI_RYN_STATUS_OK;
}

void eyetrackerbrowser_terminate(void) {
    // The loop waits on the condition until it leaves, so the condition may be destroyed only
    // after the join.
    kavri_threads_cond_signal(stop_browser_loop);
    kavri_threads_join(browser_loop_thread);
    kavri_threads_release(browser_loop_thread);
    kavri_threads_cond_destroy(stop_browser_loop);
    browser_loop_thread = nullptr;
    stop_browser_loop = nullptr;
}
}
