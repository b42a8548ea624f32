// The one bounded text copy every component uses to put a text into a field
// of fixed size.
#pragma once

#include <cstddef>

extern "C" {

// Copies at most `size` bytes of `source` (NULL counts as empty), filling up
// with NULs as strncpy does, then writes a NUL into destination[size - 1];
// reads no further into `source` than `size` bytes or its NUL. Does nothing
// when size is 0. Returns destination.
char* terminated_string_copy(char* destination, const char* source, size_t size);
}
