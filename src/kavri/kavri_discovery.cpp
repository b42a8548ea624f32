// Devices the computer reaches without a network search: legacy trackers on
// listening "KAVRI-" local sockets or answering on port 4455 of the loopback or
// the fixed local address, then the devices of local platform runtimes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kavri/kavri_device.h"
#include "prp_client/prp_client_internal.h"

namespace {

// ------------------------------------------------------------- discovery module

typedef void (*discovery_log_func_t)(void* user_data, int32_t level, const char* text);

// Sink for discovery messages. user_data is handed back as the first argument of log, and a null
// log makes discovery_logf return before formatting anything.
struct discovery_custom_log_t {
    void* user_data;
    discovery_log_func_t log;
};

// Both enumerators below pass a URL held in a buffer on their own stack, so a receiver that wants
// to keep the text must copy it before returning.
typedef void (*discovery_url_callback_t)(const char* url, void* user_data);

enum { DISCOVERY_ERROR_NO_ERROR = 0, DISCOVERY_ERROR_INTERNAL = 1 };
enum : uint32_t { FLAG_LOOPBACK = 2, FLAG_LOCAL_ADDRESS = 4, FLAG_LOCAL_SOCKETS = 8 };

constexpr const char* discovery_file = "discovery";
constexpr const char* socket_prefix = "KAVRI-";
constexpr size_t socket_prefix_length = 6;
constexpr const char* local_scheme = "kavri-ktp://";
constexpr size_t scheme_length = 12;  // "kavri-ktp://" and "kavri-prp://" alike
constexpr const char* tcp_scheme = "qet-tcp://";
constexpr const char* probe_port = "4455";
// Longest URL text without its terminator, so URL buffers are declared with url_max + 1 bytes.
constexpr size_t url_max = 255;
constexpr useconds_t probe_wait_us = 200'000;

// Holds the text of the last unknown code on this thread. The next unknown code on the same thread
// overwrites it, so the returned pointer is for immediate use.
thread_local char undefined_discovery_error[64];

const char* string_from_discovery_error(int error) {
    if (error == DISCOVERY_ERROR_INTERNAL) return "DISCOVERY_ERROR_INTERNAL";
    std::snprintf(undefined_discovery_error, sizeof undefined_discovery_error, "Undefined kavri error (0x%x).",
                  unsigned(error));
    return undefined_discovery_error;
}

// Declared apart from the definition because GCC does not accept the attribute after the
// declarator of a definition. Format is parameter 3 and its values start at 4, which lets the
// compiler check each call.
void discovery_logf(const discovery_custom_log_t& log, int32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void discovery_logf(const discovery_custom_log_t& log, int32_t level, const char* format, ...) {
    if (log.log == nullptr) return;
    // vsnprintf cuts longer messages at 255 characters and still terminates them.
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log.log(log.user_data, level, line);
}

// Logs the place of the failure and returns the error code, so a caller can log and leave in one
// return statement.
int discovery_failed(const discovery_custom_log_t& log, const char* function, int line) {
    discovery_logf(log, 0, "%s(%i): error \"%s\" (%08x) in function \"%s\"", discovery_file, line,
                   string_from_discovery_error(DISCOVERY_ERROR_INTERNAL), unsigned(DISCOVERY_ERROR_INTERNAL),
                   function);
    return DISCOVERY_ERROR_INTERNAL;
}

int enumerate_KAVRIprefixed_pipe_urls(const discovery_custom_log_t& log, discovery_url_callback_t callback,
                                      void* user_data, int* counter, uint32_t flags) {
    if ((flags & FLAG_LOCAL_SOCKETS) == 0) return DISCOVERY_ERROR_NO_ERROR;
    FILE* table = std::fopen("/proc/net/unix", "r");
    if (table == nullptr) return DISCOVERY_ERROR_NO_ERROR;
    char line[256];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        const char* found = std::strstr(line, socket_prefix);
        if (found == nullptr) continue;
        size_t length = std::strlen(line);
        // The newline must go before the name is measured, since the name runs to the end of the
        // line and would carry it into the URL.
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        const char* name = found + socket_prefix_length;
        const size_t name_length = std::strlen(name);
        // The scheme takes 12 characters, so a name of up to 243 fits and one of 244 ends the
        // enumeration with an error. The check comes before the listening test, so it applies to
        // sockets that are not listening too. URLs already passed on stay delivered.
        if (scheme_length + name_length > url_max) {
            std::fclose(table);
            return discovery_failed(log, __func__, __LINE__);
        }
        char url[url_max + 1];
        std::memcpy(url, local_scheme, scheme_length);
        // The extra byte copies the terminator of the name, which also ends the URL.
        std::memcpy(url + scheme_length, name, name_length + 1);
        if (!platform_is_listening_socket_line(line)) continue;
        callback(url, user_data);
        ++*counter;
    }
    std::fclose(table);
    return DISCOVERY_ERROR_NO_ERROR;
}

// A non-blocking connect to host:4455, or -1 when it cannot even be started.
int start_probe(const char* host) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Accepts numeric addresses only, so the call never waits for a name server.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, probe_port, &hints, &found) != 0 || found == nullptr) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool started = fd >= 0;
    if (started) {
        const int fl = fcntl(fd, F_GETFL, 0);
        // The socket has to be non-blocking before connect, or an unanswered address would hold up
        // the caller there.
        started = fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success counts as
    // started too, and the caller learns the outcome later from the socket.
    if (started) started = connect(fd, found->ai_addr, found->ai_addrlen) == 0 || errno == EINPROGRESS;
    freeaddrinfo(found);
    if (!started && fd >= 0) close(fd);
    // The caller owns the returned descriptor and has to close it.
    return started ? fd : -1;
}

int enumerate_local_tcp_urls(const discovery_custom_log_t& log, discovery_url_callback_t callback, void* user_data,
                             int* counter, uint32_t flags) {
    const char* hosts[2];
    int host_count = 0;
    if ((flags & FLAG_LOOPBACK) != 0) hosts[host_count++] = "127.0.0.1";
    if ((flags & FLAG_LOCAL_ADDRESS) != 0) hosts[host_count++] = KAVRI_LOCAL_PROBE_ADDRESS;
    if (host_count == 0) return DISCOVERY_ERROR_NO_ERROR;

    // Runs parallel to hosts. Entries left at -1, for a host not asked for or a probe that did not
    // start, are skipped by the loops below.
    int sockets[2] = {-1, -1};
    bool any = false;
    for (int i = 0; i < host_count; ++i) {
        sockets[i] = start_probe(hosts[i]);
        any = any || sockets[i] >= 0;
    }
    int result = DISCOVERY_ERROR_NO_ERROR;
    // With no probe under way the wait is skipped. Otherwise two probes together cost 200 ms, not
    // 400.
    if (any) {
        usleep(probe_wait_us);  // one wait for every probe
        fd_set writable;
        FD_ZERO(&writable);
        int highest = -1;
        // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set, so such a
        // probe is left out here and again when results are read.
        for (int fd : sockets)
            if (fd >= 0 && fd < FD_SETSIZE) {
                FD_SET(fd, &writable);
                if (fd > highest) highest = fd;
            }
        // The waiting is already done, so select only polls. A connection still pending at this
        // point is not reported, and a select error (-1) reads as no device.
        timeval zero = {0, 0};
        const int ready = highest >= 0 ? select(highest + 1, nullptr, &writable, nullptr, &zero) : 0;
        for (int i = 0; ready > 0 && i < host_count && result == DISCOVERY_ERROR_NO_ERROR; ++i) {
            const int fd = sockets[i];
            if (fd < 0 || fd >= FD_SETSIZE || !FD_ISSET(fd, &writable)) continue;
            int error = 0;
            socklen_t size = sizeof error;
            // A socket also becomes writable when its connect fails, for example when the port
            // refuses. Only a pending error of 0 means that something answered.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) continue;
            char url[url_max + 1];
            const int n = std::snprintf(url, sizeof url, "%s%s", tcp_scheme, hosts[i]);
            if (n < 0 || size_t(n) > url_max) {
                result = discovery_failed(log, __func__, __LINE__);
                // Leaves the loop instead of returning, so that the sockets below are still
                // closed.
                break;
            }
            callback(url, user_data);
            ++*counter;
        }
    }
    for (int fd : sockets)
        if (fd >= 0) close(fd);
    return result;
}

// A failure in the socket pass skips the TCP probes. It is logged twice, once where it arose and
// once here.
int discovery_enumerate_devices(const discovery_custom_log_t& log, discovery_url_callback_t callback, void* user_data,
                                uint32_t flags) {
    int counter = 0;
    if (enumerate_KAVRIprefixed_pipe_urls(log, callback, user_data, &counter, flags) != DISCOVERY_ERROR_NO_ERROR ||
        enumerate_local_tcp_urls(log, callback, user_data, &counter, flags) != DISCOVERY_ERROR_NO_ERROR)
        return discovery_failed(log, __func__, __LINE__);
    return DISCOVERY_ERROR_NO_ERROR;
}

// ---------------------------------------------------------- streaming client

constexpr const char* source_file = "kavri";

// The context is the API object that internal_enumerate_devices stores as user_data, which brings
// discovery messages into that API's log.
void discovery_log(void* context, int32_t level, const char* text) {
    const kavri_log_level_t mapped = level >= 0 && level <= 3 ? KAVRI_LOG_LEVEL_DEBUG
                                     : level == 4             ? KAVRI_LOG_LEVEL_TRACE
                                                              : KAVRI_LOG_LEVEL_ERROR;
    internal_api_log(static_cast<kavri_api_t*>(context), mapped, text);
}

int internal_enumerate_devices(kavri_api_t* api, discovery_url_callback_t callback, void* user_data,
                               uint32_t flags) {
    // The caller's callback runs inside: it must not use the streaming client.
    callback_guard guard(api);
    const discovery_custom_log_t log = {api, discovery_log};
    return discovery_enumerate_devices(log, callback, user_data, flags);
}

// Context shared by both URL receivers. It lives on the stack of the exported call, and its
// logging setup also serves the nested runtime enumeration in receive_legacy_url.
struct enumeration {
    kavri_api_t* api;
    logging_setup logging;
    kavri_device_url_receiver_t callback;
    void* user_data;
};

struct served_by_runtime {
    const char* name;  // after the scheme
    bool found;
};

void compare_runtime_url(const char* url, void* context) {
    auto* served = static_cast<served_by_runtime*>(context);
    if (std::strlen(url) >= scheme_length && std::strcmp(url + scheme_length, served->name) == 0)
        served->found = true;
}

// A legacy local socket whose device a platform runtime serves as well is left
// to the runtime's URL.
void receive_legacy_url(const char* url, void* context) {
    auto* e = static_cast<enumeration*>(context);
    if (std::strncmp(url, local_scheme, scheme_length) == 0) {
        served_by_runtime served = {url + scheme_length, false};
        // Runs a whole runtime enumeration for each legacy socket. Its result is not looked at: if
        // it fails before a match, the legacy URL is still reported. TCP URLs skip this step.
        prp_client_enumerate_devices(e->logging, compare_runtime_url, &served);
        if (served.found) return;
    }
    e->callback(url, e->user_data);
}

void receive_runtime_url(const char* url, void* context) {
    auto* e = static_cast<enumeration*>(context);
    e->callback(url, e->user_data);
}

}  // namespace

extern "C" {

KAVRI_EXPORT kavri_error_t kavri_enumerate_local_device_urls_ex(kavri_api_t* api,
                                                                kavri_device_url_receiver_t receiver,
                                                                void* user_data, uint32_t flags) {
    // Without an API object there is no log to write to, so this case returns silently, unlike the
    // ones below.
    if (api == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (receiver == nullptr || flags == 0) {
        KAVRI_LOG_ERROR(api, KAVRI_ERROR_INVALID_PARAMETER);
        return KAVRI_ERROR_INVALID_PARAMETER;
    }
    enumeration e = {api, {internal_log, nullptr, "VMC", api}, receiver, user_data};
    // Legacy devices are reported first, and a failure here returns before the runtimes are asked.
    // The flags steer this pass only: any nonzero value also enumerates the runtimes.
    if (internal_enumerate_devices(api, receive_legacy_url, &e, flags) != DISCOVERY_ERROR_NO_ERROR) {
        KAVRI_LOG_ERROR(api, KAVRI_ERROR_INTERNAL);
        return KAVRI_ERROR_INTERNAL;
    }
    const prp_error_t runtimes = prp_client_enumerate_devices(e.logging, receive_runtime_url, &e);
    return runtimes >= 1 && runtimes <= 5 ? KAVRI_ERROR_INTERNAL : KAVRI_ERROR_NO_ERROR;
}

KAVRI_EXPORT kavri_error_t kavri_enumerate_local_device_urls(kavri_api_t* api, kavri_device_url_receiver_t receiver,
                                                             void* user_data) {
    return kavri_enumerate_local_device_urls_ex(api, receiver, user_data, 0xFFFFFFFCu);
}
}
