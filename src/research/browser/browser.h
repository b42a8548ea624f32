// The three tracker discovery browsers. Each poll reports every address it finds
// through the browser's report function; all of it runs on the browser thread.
#pragma once

#include <cstddef>

extern "C" {

typedef void (*eyetrackerbrowser_report_t)(const char* address, const char* browser_name);

typedef struct eyetrackerbrowser eyetrackerbrowser;
typedef int (*eyetrackerbrowser_poll_t)(eyetrackerbrowser* browser, int budget_ms);

// The head every browser record starts with.
struct eyetrackerbrowser {
    eyetrackerbrowser_poll_t poll;
    eyetrackerbrowser_report_t report;
};

// 0, KAVRI_RYN_STATUS_ZEROCONFBROWSER_POLL_FAILED, or the local enumeration's
// converted result; 0 for a NULL browser.
int eyetrackerbrowser_poll(eyetrackerbrowser* browser, int budget_ms);

// Reads lines of the file from where the last poll stopped. A file that cannot be
// opened gives a browser whose polls report nothing, for ever.
eyetrackerbrowser* filebrowser_create(eyetrackerbrowser_report_t report, const char* path);
void filebrowser_destroy(eyetrackerbrowser* browser);

// The streaming client's local devices, every one of them at every poll.
eyetrackerbrowser* velmo_browser_create(eyetrackerbrowser_report_t report);
void velmo_browser_destroy(eyetrackerbrowser* browser);

// DNS-SD through the avahi daemon; NULL when the daemon cannot be reached.
eyetrackerbrowser* zeroconfbrowser_create(eyetrackerbrowser_report_t report);
void zeroconfbrowser_destroy(eyetrackerbrowser* browser);
eyetrackerbrowser* zeroconfbrowser_linux_create(eyetrackerbrowser_report_t report);
void zeroconfbrowser_linux_destroy(eyetrackerbrowser* browser);
// Resolutions still in progress, and those that found an address (reported or not).
size_t zeroconfbrowser_resolvers_in_progress(eyetrackerbrowser* browser);
size_t zeroconfbrowser_resolutions_found(eyetrackerbrowser* browser);

extern const char* const filebrowser_name;
extern const char* const velmo_browser_name;
extern const char* const zeroconfbrowser_name;
}
