// The browser thread: from start-up to shutdown it polls the file, local and
// zeroconf browsers in turn and reports what they find to the eye-tracker cache.
#pragma once

extern "C" {

// The file of addresses, in the working directory.
extern const char* const eyetrackerbrowser_file_name;

// Starts the thread, whose first cycle begins at once; 0, or
// KAVRI_RYN_STATUS_FATAL_ERROR when the thread could not be started.
int eyetrackerbrowser_initialize(void);
// Stops the thread after the cycle in progress.
void eyetrackerbrowser_terminate(void);
}
