// Finding local platform runtimes and the process facts sent at device connect.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "prp_client/prp_client_internal.h"

namespace {

constexpr const char* source_file = "prp_client_platform";
constexpr const char* socket_prefix = "KAVRIPRP-";
// Must equal the length of the prefix above, since the socket name is taken to start that many
// characters after the match.
constexpr size_t socket_prefix_length = 9;
constexpr const char* url_scheme = "kavri-prp://";
constexpr size_t url_scheme_length = 12;
// Longest URL without its terminator. With 12 characters spent on the scheme, 243 remain for the
// socket name.
constexpr size_t url_max = 255;
constexpr const char* listening_flags = "00010000";

void log_prp_error(logging_setup logging, const char* tag, const char* function, int line,
                   prp_error_t error) {
    log_builder(logging, LOGGING_LEVEL_ERROR, create_tags(0, tag, (const char*)nullptr), nullptr,
                source_file, function, line, "%s (%08x)", string_from_prp_error(error),
                unsigned(error));
}

// A UTF-8 sequence cut short ends the name; a malformed one becomes U+FFFD and
// decoding goes on at the next byte.
uint32_t decode_utf8(const unsigned char* text, size_t* position, bool* end) {
    const unsigned char lead = text[*position];
    *end = false;
    if (lead < 0x80) {
        ++*position;
        return lead;
    }
    size_t continuation;
    uint32_t value;
    // The lead byte gives the sequence length and the top bits of the value. C0, C1 and everything
    // above F4 cannot start a valid sequence and fall through to the replacement character, as
    // does a stray continuation byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        value = lead & 0x07;
    } else {
        ++*position;
        return 0xFFFD;
    }
    for (size_t i = 1; i <= continuation; ++i) {
        const unsigned char next = text[*position + i];
        if (next == 0) {
            *end = true;
            return 0;
        }
        if ((next & 0xC0) != 0x80) {
            ++*position;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits. For C3 A9 the lead leaves 3, and 3 shifted by six
        // plus 0x29 gives 0xE9.
        value = (value << 6) | (next & 0x3F);
    }
    *position += continuation + 1;
    return value;
}

}  // namespace

extern "C" {

// The fourth blank-separated field of the line is the socket's flags.
bool platform_is_listening_socket_line(const char* line) {
    // strtok_r writes terminators into the text it splits, so it works on a copy and the caller's
    // line stays whole.
    char copy[256];
    std::snprintf(copy, sizeof copy, "%s", line);
    char* save = nullptr;
    char* field = strtok_r(copy, " \t", &save);
    // The first call above yielded field one, and three more rounds reach field four. A line with
    // fewer fields ends in null and is not a listening socket.
    for (int i = 1; field != nullptr && i < 4; ++i) field = strtok_r(nullptr, " \t", &save);
    return field != nullptr && std::strcmp(field, listening_flags) == 0;
}

prp_error_t platform_enumerate_qvr_devices(logging_setup, prp_client_device_url_callback_t, void*) {
    return PRP_ERROR_NO_ERROR;
}

prp_error_t platform_enumerate_binders_devices(logging_setup, prp_client_device_url_callback_t,
                                               void*) {
    return PRP_ERROR_NO_ERROR;
}

prp_error_t platform_enumerate_devices_in(const char* unix_socket_table, logging_setup logging,
                                          prp_client_device_url_callback_t callback, void* context) {
    platform_enumerate_qvr_devices(logging, callback, context);
    platform_enumerate_binders_devices(logging, callback, context);

    errno = 0;
    FILE* file = std::fopen(unix_socket_table, "r");
    // A table that cannot be opened counts as "no devices found", not as an error.
    if (file == nullptr) return PRP_ERROR_NO_ERROR;

    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const char* found = std::strstr(line, socket_prefix);
        if (found == nullptr) continue;
        size_t length = std::strlen(line);
        // The newline has to go before the name is measured, or it would become part of the URL.
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';

        const char* name = found + socket_prefix_length;
        const size_t name_length = std::strlen(name);
        if (url_scheme_length + name_length > url_max) {
            log_prp_error(logging, "prp", __func__, __LINE__, PRP_ERROR_INTERNAL);
            std::fclose(file);
            return PRP_ERROR_INTERNAL;
        }
        char url[url_max + 1];
        std::memcpy(url, url_scheme, url_scheme_length);
        std::memcpy(url + url_scheme_length, name, name_length + 1);

        // The URL sits in a buffer local to this loop round, so the callback must copy it if it is
        // needed later.
        if (platform_is_listening_socket_line(line) && callback != nullptr) callback(url, context);
    }
    std::fclose(file);
    return PRP_ERROR_NO_ERROR;
}

prp_error_t platform_enumerate_devices(logging_setup logging,
                                       prp_client_device_url_callback_t callback, void* context) {
    return platform_enumerate_devices_in("/proc/net/unix", logging, callback, context);
}

prp_error_t prp_client_enumerate_devices(logging_setup logging,
                                         prp_client_device_url_callback_t callback, void* context) {
    const prp_error_t result = platform_enumerate_devices(logging, callback, context);
    if (result != PRP_ERROR_NO_ERROR) log_prp_error(logging, "prp-client", __func__, __LINE__, result);
    return result;
}

int32_t platform_get_pid(void) { return int32_t(getpid()); }

bool platform_decode_process_name(const char* cmdline, size_t size, uint32_t* name, size_t name_size,
                                  size_t* name_length) {
    if (cmdline == nullptr || size == 0 || name == nullptr || name_size < sizeof(uint32_t)) return false;
    // The entries are separated by zero bytes, so this measures the first one, and the size bounds
    // the search if no zero byte is present.
    const size_t first_length = strnlen(cmdline, size);

    // POSIX basename of the first entry: trailing slashes do not count, an empty
    // name reads as "." and a name of slashes only as "/".
    const char* base = ".";
    size_t base_length = 1;
    size_t end = first_length;
    if (end > 0) {
        while (end > 1 && cmdline[end - 1] == '/') --end;
        // For "/usr/bin/app/" the end has moved back from 13 to 12, the start stops at 9, and
        // "app" remains.
        size_t start = end;
        while (start > 0 && cmdline[start - 1] != '/') --start;
        if (start == end) start = end - 1;  // "/" alone
        base = cmdline + start;
        base_length = end - start;
    }
    unsigned char text[4097];
    // Longer names are cut to 4096 bytes to leave room for the terminator that decode_utf8 depends
    // on. A character split by the cut ends the name there.
    if (base_length >= sizeof text) base_length = sizeof text - 1;
    std::memcpy(text, base, base_length);
    text[base_length] = 0;

    // One unit is set aside for the terminator: 512 bytes allow 127 characters. A buffer of
    // exactly one unit gives an empty name.
    const size_t capacity = name_size / sizeof(uint32_t) - 1;
    size_t count = 0;
    size_t position = 0;
    while (count < capacity && text[position] != 0) {
        bool end_of_name = false;
        const uint32_t character = decode_utf8(text, &position, &end_of_name);
        if (end_of_name) break;
        name[count++] = character;
    }
    name[count] = 0;
    // The length is in bytes and includes the terminator, so "app" yields 16.
    if (name_length != nullptr) *name_length = (count + 1) * sizeof(uint32_t);
    return true;
}

bool platform_get_process_name(uint32_t* name, size_t name_size, size_t* name_length, char*, size_t,
                               size_t* path_length) {
    char buffer[4096];
    // The whole buffer is later passed on, not just the part that was read, so the rest must be
    // zero for the first entry to end properly.
    std::memset(buffer, 0, sizeof buffer);
    FILE* file = std::fopen("/proc/self/cmdline", "rb");
    if (file == nullptr) return false;
    const size_t read = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    if (read == 0) return false;
    buffer[sizeof buffer - 1] = 0;
    if (!platform_decode_process_name(buffer, sizeof buffer, name, name_size, name_length)) return false;
    // The path buffer is left untouched, and a length of zero tells the caller that no path is
    // supplied.
    if (path_length != nullptr) *path_length = 0;
    return true;
}
}
