// Runs the velmo services stand-in on its own until SIGINT or SIGTERM, with
// head-pose samples at about 30 Hz while a client has them started, and
// prints every request it answers.
//
//   velmo-services-standin [--without FEATURE]... [--headpose-period-ms N]
//                          [--display NAME]
// FEATURE: headpose, display-info, stream-status, profiles, list-devices,
// device-list-changes, fw-upgrade, statistics.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmo/velmo_standin.h"

namespace {

// Ties an option name to the flag it controls through a pointer to member, so main sets and clears
// flags with the same table and a further feature needs just one more row.
struct feature_t {
    const char* name;
    int32_t vlsp_initialize_flags_t::*flag;
};

const feature_t kFeatures[] = {
    {"headpose", &vlsp_initialize_flags_t::headpose},
    {"display-info", &vlsp_initialize_flags_t::display_info},
    {"stream-status", &vlsp_initialize_flags_t::notify_stream_status},
    {"profiles", &vlsp_initialize_flags_t::profiles},
    {"list-devices", &vlsp_initialize_flags_t::list_devices},
    {"device-list-changes", &vlsp_initialize_flags_t::device_list_changes},
    {"fw-upgrade", &vlsp_initialize_flags_t::fw_upgrade_allowed},
    {"statistics", &vlsp_initialize_flags_t::statistics},
};

// Returns the exit status for a wrong command line, 2, which keeps it apart from the 1 for a
// failed start.
int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--without FEATURE]... [--headpose-period-ms N] [--display NAME]\n",
                 program);
    return 2;
}

// {1280, 1281} becomes "1280,1281", and an empty list becomes an empty string.
std::string join(const std::vector<int32_t>& values) {
    std::string out;
    for (int32_t v : values) {
        if (!out.empty()) out += ",";
        out += std::to_string(v);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    vlsp_initialize_flags_t flags = {};
    // Everything starts enabled and --without only takes away, so the order of the options and
    // repeated ones make no difference.
    for (const feature_t& f : kFeatures) flags.*f.flag = 1;
    // 33 ms between samples gives about 30.3 a second.
    long period_ms = 33;
    std::string display = "Display";
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but comes last matches no branch and ends in the usage
        // text.
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--without") == 0 && has_value) {
            const char* name = argv[++i];
            bool known = false;
            for (const feature_t& f : kFeatures) {
                if (std::strcmp(f.name, name) == 0) {
                    flags.*f.flag = 0;
                    known = true;
                }
            }
            if (!known) return usage(argv[0]);
        } else if (std::strcmp(argv[i], "--headpose-period-ms") == 0 && has_value) {
            char* end = nullptr;
            period_ms = std::strtol(argv[++i], &end, 10);
            // Text after the number, as in "33ms", leaves *end non-zero and is refused; a number
            // too large for long is clamped by strtol and fails the upper limit. Zero is accepted
            // and turns the samples off.
            if (end == nullptr || *end != '\0' || period_ms < 0 || period_ms > 60000) {
                return usage(argv[0]);
            }
        } else if (std::strcmp(argv[i], "--display") == 0 && has_value) {
            display = argv[++i];
        } else {
            return usage(argv[0]);
        }
    }

    // Blocked before any thread starts, so that only sigwait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    velmo_sim::velmo_standin standin;
    standin.set_flags(flags);
    standin.set_display_info(display, 1920, 1080);
    standin.set_headpose_period(std::chrono::milliseconds(period_ms));
    standin.on_request([](const velmo_sim::velmo_standin::request_t& r) {
        std::printf("request code %d id %d", r.code, r.id);
        if (r.code == VLSP_MESSAGE_REQUEST_INITIALIZE) {
            std::printf(" url \"%s\" client %d", r.url.c_str(), r.client_id);
        } else if (r.code == VLSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS) {
            std::printf(" started [%s] stopped [%s]", join(r.started).c_str(),
                        join(r.stopped).c_str());
        } else if (r.code == VLSP_MESSAGE_REQUEST_SEND_STATISTICS) {
            std::printf(" \"%s\" = \"%s\"", r.key.c_str(), r.value.c_str());
        }
        std::printf("\n");
        // Shows each request at once even when stdout is a pipe or a file, which is otherwise
        // buffered in blocks.
        std::fflush(stdout);
    });
    if (!standin.start()) {
        std::fprintf(stderr, "cannot listen at %s\n", velmo_sim::velmo_standin::kUrl);
        return 1;
    }
    standin.start_thread();
    std::printf("listening at %s\n", velmo_sim::velmo_standin::kUrl);
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    // The polling thread is joined before the server is taken down; the signal mask stays in force
    // until the process exits.
    standin.stop_thread();
    standin.stop();
    return 0;
}
