// The streams family of the research API: the converting callbacks the research
// gaze, HMD gaze and user position guide subscriptions register, and the wrapper
// that carries the application's callback to them.
#pragma once

#include "kavri/kavri_research.h"

extern "C" {

// The application's callback and user data behind a converting callback.
typedef struct research_callback_wrapper {
    void (*callback)(void);
    void* user_data;
} research_callback_wrapper;

// Build the research record on the stack and call the application with it.
void gaze_data_callback_wrapper(KavriRynGazeData* gaze_data, void* wrapper);
void free_callback_wrapper(void* wrapper);

// The research records as the converting callbacks build them.
void research_gaze_sample_convert(const KavriRynGazeData* from, KavriResearchGazeSample* to);
}
