// The legacy command set as one table shared by the command tests: each
// command with the request it must put on the wire, a reply written by hand and
// what the command must read back from it, the protocol version it needs; and
// the helpers that render what a command read back.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tracker/tracker_command_table.h"
#include "tracker/tracker_commands.h"
#include "tracker_fixture.h"

namespace tracker_test {

// ------------------------------------------------------------ rendering

inline std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}
inline std::string pt(const tracker_point3d_t& p) { return "(" + num(p.x) + "," + num(p.y) + "," + num(p.z) + ")"; }
inline std::string bytes_hex(const void* data, size_t size) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(data)[i]);
        s += b;
    }
    return s;
}

// Outputs start filled with 0xAB; a command that failed must leave them so.
template <typename T>
T filled() {
    T v;
    std::memset(static_cast<void*>(&v), 0xAB, sizeof v);
    return v;
}
template <typename T>
bool untouched(const T& v) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v);
    for (size_t i = 0; i < sizeof v; ++i)
        if (b[i] != 0xAB) return false;
    return true;
}

inline void add(std::string* s, const std::string& text) { *s += text + ";"; }
inline void on_bytes(const void* d, size_t n, void* u) { add(static_cast<std::string*>(u), bytes_hex(d, n)); }

// ------------------------------------------------------------ the table

using call_t = std::function<tracker_error_t(tracker_t*, std::string&)>;

struct command_case {
    std::string name;
    uint32_t opcode;                // the request its reply and status belong to
    uint32_t gate;                  // the version the tracker must have negotiated above; 0 none
    std::optional<Bytes> request;   // the request's fields behind the lead word, by hand
    Bytes reply;                    // the reply's fields, by hand
    call_t call;                    // runs the command and renders what it read back
    std::string expected;
};

inline const tracker_lens_configuration_t kLens = {{-31.5f, 0.f, 1.f}, {32.25f, 0.f, 1.f}};
inline const Bytes kCalibrationData = {1, 2, 3, 250};

// One case for every public command.
std::vector<command_case> command_cases();

// The row of the command table that serves a public command.
inline const tracker_command_row_t* row_for(const std::string& name) {
    if (name.size() > 6 && name.compare(name.size() - 6, 6, "_start") == 0 && name != "tracker_calibration_start")
        return tracker_find_command("tracker_stream_start");
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "_stop") == 0 && name != "tracker_calibration_stop")
        return tracker_find_command("tracker_stream_stop");
    return tracker_find_command(name.c_str());
}

// Low-blink commands enable extension 1 with a request of their own first.
inline size_t requests_of(const command_case& c) { return c.opcode == 1920 || c.opcode == 1930 ? 2 : 1; }

// A tracker connected to the simulated tracker over one transport.
class Commands : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(t.open()); }
    size_t sent() { return t.sim().requests().size(); }
    connected_tracker t{GetParam()};
};

}  // namespace tracker_test
