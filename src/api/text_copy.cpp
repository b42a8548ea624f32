/*
 * Bounds a text to a fixed field; strncpy alone leaves a full field unterminated.
 */
#include "api/text_copy.h"

#include <cstring>

char* terminated_string_copy(char* destination, const char* source, size_t size) {
    if (size == 0) return destination;
    std::strncpy(destination, source != nullptr ? source : "", size);
    destination[size - 1] = '\0';
    return destination;
}
