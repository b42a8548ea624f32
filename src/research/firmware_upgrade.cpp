#include "research/firmware_upgrade.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Reads one decimal number the way "%d" would (leading blanks, an optional
// sign), refusing what does not fit an int instead of leaving it undefined.
bool read_number(const char*& p, int& value) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    int64_t v = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p++ - '0');
        if (v > limit) return false;
    }
    value = static_cast<int>(negative ? -v : v);
    return true;
}

// Three numbers joined by dots; what follows the third is ignored.
bool parse_version(const char* text, int out[3]) {
    const char* p = text;
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && *p++ != '.') return false;
        if (!read_number(p, out[i])) return false;
    }
    return true;
}

}  // namespace

int compare_versions(const char* a, const char* b) {
    if (std::strcmp(a, b) == 0) return 2;
    int va[3];
    int vb[3];
    if (!parse_version(a, va) || !parse_version(b, vb)) return 3;
    for (int i = 0; i < 3; ++i) {
        if (va[i] != vb[i]) return va[i] > vb[i] ? 1 : 0;
    }
    return 2;
}
