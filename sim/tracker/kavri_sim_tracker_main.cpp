// kavri-sim-tracker: runs the simulated legacy eye tracker until interrupted, so
// that any program can be pointed at it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/tracker/sim_tracker.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: kavri-sim-tracker --listen URL [options]\n"
                 "  --listen kavri-ktp://NAME | qet-tcp://127.x.y.z\n"
                 "  --protocol-version V   version answered to the negotiation (default 0x10008)\n"
                 "  --gaze-hz HZ           gaze rows per second after a subscription (default 120, up to 10000)\n"
                 "  --clock-offset-us US   device clock ahead of the host's monotonic clock\n"
                 "  --clock-drift-ppm PPM  device clock running faster by this much\n"
                 "  --name NAME            device name\n"
                 "  --serial SERIAL        serial number; trackers side by side need their own\n"
                 "  --calibration-blob tag|parsed  what a retrieve after a compute answers (default tag)\n"
                 "  --stamp-at-write       rows carry the device time of their write, not of their schedule\n"
                 "  --full-gaze-rows       gaze rows carry all 44 gaze columns\n"
                 "  --lateness-file PATH   at the end, how long after its due time each gaze row's send\n"
                 "                         began (ns; the row count, then the last 65536 rows, oldest first)\n"
                 "  --stream-types A,B,..  the stream types listed, by wire id (default 1280,1281,1284,1285,1287;\n"
                 "                         1286 is the diagnostics image stream that eye images come through)\n"
                 "  --verbose              print every request received\n");
}

}  // namespace

int main(int argc, char** argv) {
    kavri_sim::sim_options options;
    // Drops whatever address the options start with, so that the empty test after the loop detects
    // a missing --listen.
    options.listen.clear();
    bool verbose = false;
    std::string lateness_file;
    std::vector<uint32_t> stream_types;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value option at the end of the line matches no branch and gives the usage text.
        // --calibration-blob also looks at its value before stepping onto it, so a word other than
        // tag or parsed ends there too. Whole numbers are read with base 0: 0x10008 and 65544 mean
        // the same version.
        const bool has_value = i + 1 < argc;
        if (arg == "--listen" && has_value) options.listen = argv[++i];
        else if (arg == "--protocol-version" && has_value) options.protocol_version = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        else if (arg == "--gaze-hz" && has_value) options.gaze_hz = std::strtod(argv[++i], nullptr);
        else if (arg == "--clock-offset-us" && has_value) options.clock_offset_us = std::strtoll(argv[++i], nullptr, 0);
        else if (arg == "--clock-drift-ppm" && has_value) options.clock_drift_ppm = std::strtod(argv[++i], nullptr);
        else if (arg == "--name" && has_value) options.device_name = argv[++i];
        else if (arg == "--serial" && has_value) options.serial_number = argv[++i];
        else if (arg == "--calibration-blob" && has_value && (std::strcmp(argv[i + 1], "tag") == 0 ||
                                                               std::strcmp(argv[i + 1], "parsed") == 0))
            options.calibration_blob = std::strcmp(argv[++i], "parsed") == 0 ? kavri_sim::sim_calibration_blob::parsed
                                                                           : kavri_sim::sim_calibration_blob::tag;
        else if (arg == "--stamp-at-write") options.stamp_at_write = true;
        else if (arg == "--full-gaze-rows") options.full_gaze_rows = true;
        else if (arg == "--lateness-file" && has_value) lateness_file = argv[++i];
        else if (arg == "--stream-types" && has_value) {
            // strtok cuts the argument in place, which argv allows, and skips empty items:
            // "1280,,1281" gives two types. A list without items leaves the vector empty, and then
            // the simulator keeps its own types.
            for (char* item = std::strtok(argv[++i], ","); item != nullptr; item = std::strtok(nullptr, ","))
                stream_types.push_back(uint32_t(std::strtoul(item, nullptr, 0)));
        } else if (arg == "--verbose") verbose = true;
        else {
            usage();
            return 2;
        }
    }
    if (options.listen.empty()) {
        usage();
        return 2;
    }

    // A reader that took only the first line and went must not end the program
    // when it tells its figures at the end.
    signal(SIGPIPE, SIG_IGN);
    // The mask must be set before start, because a thread takes over the mask of the thread that
    // makes it. Blocked signals stay pending until sigtimedwait collects them; otherwise their
    // default action would end the program before the closing figures.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the I/O thread inherits the mask

    kavri_sim::sim_tracker sim(options);
    // Set before start, so the list is in place when the first client connects.
    if (!stream_types.empty()) sim.set_stream_types(stream_types);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "kavri-sim-tracker: %s\n", error.c_str());
        return 1;
    }
    std::printf("kavri-sim-tracker: listening on %s, clock epoch %lld us\n", options.listen.c_str(),
                static_cast<long long>(sim.clock_epoch_us()));
    // Standard output to a pipe or file is buffered in blocks, so without the flush a program
    // waiting for this line would not see it while the tracker runs.
    std::fflush(stdout);

    // Index of the first request not yet printed. Each round fetches the log again and prints from
    // here on: with 5 printed and 8 logged, entries 5 to 7 come out.
    size_t printed = 0;
    for (;;) {
        // The wait lasts at most 200 ms (the field counts nanoseconds), which sets how late
        // verbose output can be. sigtimedwait may write nothing into tick, but it is filled afresh
        // each round anyway.
        timespec tick = {0, 200 * 1000 * 1000};
        // Returns the signal number, or -1 when the time runs out; -1 matches neither signal
        // below, so the loop goes on.
        const int signal = sigtimedwait(&stop_signals, nullptr, &tick);
        if (verbose) {
            const auto log = sim.requests();
            for (; printed < log.size(); ++printed)
                std::printf("request %u id %u on connection %d\n", log[printed].opcode,
                            log[printed].transaction_id, log[printed].connection);
            std::fflush(stdout);
        }
        // Tested after the printing, so that requests logged up to the signal still come out in
        // verbose mode.
        if (signal == SIGINT || signal == SIGTERM) break;
    }
    // Stopped before the figures are read, so the object has to keep them past its stop; sim
    // itself lives until main returns.
    sim.stop();
    if (!lateness_file.empty()) {
        if (FILE* out = std::fopen(lateness_file.c_str(), "w")) {
            // The first line is the total, which can exceed the number of lines after it. For
            // 100000 rows, 65536 values follow, and the first of them belongs to row 34464 counted
            // from 0.
            std::fprintf(out, "%llu\n", static_cast<unsigned long long>(sim.rows_sent(kavri_sim::SIM_STREAM_GAZE)));
            for (const int64_t late : sim.row_lateness_ns(kavri_sim::SIM_STREAM_GAZE))
                std::fprintf(out, "%lld\n", static_cast<long long>(late));
            std::fclose(out);
        }
    }
    // What a reader needs to count the gaze rows it got by sequence.
    std::printf("kavri-sim-tracker: gaze rows %llu, first at device time %lld us, latest write %lld us after its due time\n",
                static_cast<unsigned long long>(sim.rows_sent(kavri_sim::SIM_STREAM_GAZE)),
                static_cast<long long>(sim.first_row_time_us(kavri_sim::SIM_STREAM_GAZE)),
                static_cast<long long>(sim.latest_row_write_ns(kavri_sim::SIM_STREAM_GAZE) / 1000));
    // With SIGPIPE ignored, a reader that has gone makes this write fail with an error instead of
    // ending the process, and the exit code stays 0.
    std::fflush(stdout);
    return 0;
}
