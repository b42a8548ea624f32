// What the stream modules share for their messages: an owned text and the
// "<what> for eye tracker <address> (<serial>) Error: <status>" line.
#pragma once

#include <cstdlib>

#include "kavri/kavri_research.h"

// Owns a text from malloc; NULL (memory ran out) reads as the empty text.
struct text_copy {
    explicit text_copy(char* t) : text(t) {}
    ~text_copy() { std::free(text); }
    text_copy(const text_copy&) = delete;
    text_copy& operator=(const text_copy&) = delete;
    const char* get() const { return text != nullptr ? text : ""; }
    char* text;
};

extern "C" {
// Logs at level 0, naming the tracker's address and serial number and the status.
void log_eyetracker_failure(KavriRynEyeTracker* eyetracker, const char* what, int status);
// The research status of a device subscribe or unsubscribe; a failed subscribe
// is logged ("<what> for eye tracker ...") and reported as a stream error of the
// source, a failed unsubscribe only logged.
int stream_device_subscribed(KavriRynEyeTracker* eyetracker, int vl_error, const char* what, int source,
                             const char* stream_error);
int stream_device_unsubscribed(KavriRynEyeTracker* eyetracker, int vl_error, const char* what);
}
