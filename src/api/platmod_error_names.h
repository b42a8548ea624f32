// The names of the platform-module contract's error values, as the legacy
// module and the IPC service that calls it both write them into log lines.
#pragma once

#include "kavri/platmod.h"

// The enumerator's name ("PLATMOD_ERROR_..."), or "Undefined platmod error
// (0x%x)." formatted into `buffer` for any other value.
const char* platmod_error_name(platmod_error_t error, char (&buffer)[64]);
