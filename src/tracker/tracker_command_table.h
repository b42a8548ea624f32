// The command table: one row per public device command, with what the shared
// request path needs (opcode, deadline, version gate, checks, reports) and how
// the command refuses a missing pointer argument.
#pragma once

#include <cstddef>

#include "tracker/tracker_internal.h"

// When the null-pointer check runs relative to the version gate.
enum tracker_null_check_t {
    TRACKER_NULL_AFTER_GATE,           // reported
    TRACKER_NULL_BEFORE_GATE,          // reported
    TRACKER_NULL_BEFORE_GATE_SILENT,   // not reported
};

struct tracker_command_row_t {
    tracker_command_t command;
    tracker_error_t null_error;  // for a command without pointer arguments: unused
    tracker_null_check_t null_check;
};

const tracker_command_row_t* tracker_command_rows(size_t* count);
// The row of a public command by its function name; null for an unknown name.
const tracker_command_row_t* tracker_find_command(const char* name);
