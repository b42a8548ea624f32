/*
 * Runs one device enumeration per poll and hands each URL to the report function; no list is kept
 * between polls, so a URL seen before is reported again.
 */
#include <new>

#include "kavri/kavri.h"
#include "research/browser/browser.h"
#include "research/ryn_state.h"
#include "research/status.h"

namespace {

// user_data is the browser itself, passed along by velmo_browser_poll, which is how its report
// pointer is reached here.
void url_receiver(const char* url, void* user_data) {
    auto* b = static_cast<eyetrackerbrowser*>(user_data);
    b->report(url, velmo_browser_name);
}

int velmo_browser_poll(eyetrackerbrowser* browser, int) {
    return convert_vl_error_code(
        kavri_enumerate_local_device_urls(vl_api_context.load(std::memory_order_acquire), url_receiver, browser));
}

}  // namespace

extern "C" {

const char* const velmo_browser_name = "Local browser";

eyetrackerbrowser* velmo_browser_create(eyetrackerbrowser_report_t report) {
    auto* b = new (std::nothrow) eyetrackerbrowser{};
    if (b == nullptr) return nullptr;
    b->poll = velmo_browser_poll;
    b->report = report;
    return b;
}

void velmo_browser_destroy(eyetrackerbrowser* browser) { delete browser; }
}
