// One road for every stream subscription of the module, the contract's and
// the legacy-only ones: a row per stream says which tracker stream it starts
// or shares, what velmo services hear of it and how each answer becomes the
// result of its family (platmod_error_t or kavri_error_t).
#pragma once

#include "platmod/platmod_internal.h"

enum platmod_outcome_kind_t { OUTCOME_STORE_AND_ANNOUNCE, OUTCOME_STORE, OUTCOME_REFUSE };

struct platmod_outcome_row_t {
    int32_t from;  // a tracker_error_t or services_error_t
    platmod_outcome_kind_t kind;
    int32_t answer;  // the family's result when refused
};

struct platmod_outcome_map_t {
    const platmod_outcome_row_t* rows;
    size_t count;
    int32_t otherwise;  // refused with this
    // Instead of rows: the answer of this conversion, kept when it is 0.
    const platmod_result_map* answers;
};

template <size_t N>
constexpr platmod_outcome_map_t platmod_make_outcomes(const platmod_outcome_row_t (&rows)[N], int32_t otherwise) {
    return {rows, N, otherwise, nullptr};
}
constexpr platmod_outcome_map_t platmod_outcomes_of(const platmod_result_map& answers) {
    return {nullptr, 0, 0, &answers};
}

enum platmod_start_kind_t {
    START_GAZE_REFERENCE,  // shares the tracker's gaze stream
    START_TRACKER_STREAM,  // a tracker stream of its own
    START_USER_PRESENCE,   // the tracker's presence stream, else derived from gaze
    START_SYNCPORT,        // the tracker's port stream, else derived from gaze
    START_HEAD_POSE,       // velmo services' head pose
    START_NONE,            // no request
};

// What a family answers and how it logs.
struct platmod_stream_family_t {
    // The entry checks; 0 to go on.
    int32_t (*enter)(platmod_t* module, int line, const char* function);
    // Logs the error and returns it.
    int32_t (*refuse)(const platmod_t* module, int line, int32_t error, const char* function);
    int32_t invalid_parameter;
    int32_t not_supported;
    int32_t already_subscribed;
    bool already_subscribed_logged;
};

constexpr vlsp_stream_t PLATMOD_NOT_ANNOUNCED = static_cast<vlsp_stream_t>(0);

struct platmod_stream_row_t {
    platmod_slot_t slot;
    platmod_start_kind_t kind;
    vlsp_stream_t announced;       // PLATMOD_NOT_ANNOUNCED: never
    tracker_stream_id_t required;  // the tracker must list it; 0 for none
    bool image;                    // refused on the models that list image streams but send none
    tracker_error_t (*start)(tracker_t*);
    tracker_error_t (*stop)(tracker_t*);
    const platmod_outcome_map_t* started;
    const platmod_outcome_map_t* stopped;
    int32_t empty_unsubscribe;  // the answer when the slot is empty
    bool empty_unsubscribe_logged;
};

// `offered` false refuses the subscription as not supported once the slot was
// found empty (a custom stream id the tracker does not have).
int32_t platmod_stream_subscribe(platmod_t* module, const platmod_stream_family_t& family,
                                 const platmod_stream_row_t& row, platmod_any_callback_t callback, void* user_data,
                                 const char* function, bool offered = true);
int32_t platmod_stream_unsubscribe(platmod_t* module, const platmod_stream_family_t& family,
                                   const platmod_stream_row_t& row, const char* function);
// Starts the tracker stream of a row whose slot survived a connection again,
// counting its gaze reference; the tracker's answer.
tracker_error_t platmod_stream_restart(platmod_t* module, const platmod_stream_row_t& row);

// Compares the start of the serial number (status lock).
bool platmod_serial_starts_with(platmod_t* module, const char* prefix);
