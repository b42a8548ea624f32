// kavri-runtime-standin: serves one legacy tracker as a platform runtime
// serves a newer device, at "kavri-prp://NAME", until interrupted.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/runtime/runtime_standin.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: kavri-runtime-standin (--tracker URL | --sim-tracker [--gaze-hz HZ] [--serial SERIAL]) [options]\n"
                 "  --tracker kavri-ktp://NAME | qet-tcp://127.x.y.z   the tracker to serve\n"
                 "  --name NAME        the device id: served at kavri-prp://NAME (default standin)\n"
                 "  --sim-tracker      run a simulated tracker at kavri-ktp://NAME and serve it\n"
                 "  --gaze-hz HZ       the simulated tracker's gaze rate (default 120)\n"
                 "  --serial SERIAL    the simulated tracker's serial number; stand-ins side by side need their own\n"
                 "  --statistics       print each usage report\n"
                 "  --verbose          print every log line\n");
}

}  // namespace

int main(int argc, char** argv) {
    kavri_sim::runtime_options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails its has_value test and every later
        // test too, so it ends in the usage branch like an unknown word.
        const bool has_value = i + 1 < argc;
        if (arg == "--tracker" && has_value) options.tracker = argv[++i];
        else if (arg == "--name" && has_value) options.name = argv[++i];
        else if (arg == "--sim-tracker") options.sim_tracker = true;
        else if (arg == "--gaze-hz" && has_value) options.gaze_hz = std::strtod(argv[++i], nullptr);
        else if (arg == "--serial" && has_value) options.serial = argv[++i];
        else if (arg == "--statistics") options.statistics = true;
        else if (arg == "--verbose") options.verbose = true;
        else {
            usage();
            return 2;
        }
    }
    // Exactly one source must be chosen. With neither, the test is true == true; with both, it is
    // false == false; either way the program ends with code 2.
    if (options.tracker.empty() == !options.sim_tracker) {
        usage();
        return 2;
    }

    // Blocked before start makes threads. A signal that arrives while start still waits for the
    // service to be listed stays pending, and sigwait picks it up afterwards; unblocked, it would
    // end the process without stop.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread inherits the mask

    kavri_sim::runtime_standin runtime(options);
    std::string error;
    if (!runtime.start(&error)) {
        std::fprintf(stderr, "kavri-runtime-standin: %s\n", error.c_str());
        return 1;
    }
    int signal = 0;
    // sigwait returns an error number on failure, so the loop waits again until one of the two
    // signals was really taken.
    while (sigwait(&stop_signals, &signal) != 0 || (signal != SIGINT && signal != SIGTERM)) {
    }
    // The destructor calls stop again, which finds its handles already null and the pump joined.
    runtime.stop();
    return 0;
}
