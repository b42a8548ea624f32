// Encode and decode rates of the two messages that matter most: a gaze sample on
// the subscription channel and the DEVICE_CONNECT response that opens a session.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "prp/prp_codec.h"

namespace {

// Builds two fixed messages and times the codec on each in both directions. A builder fills a
// heap-allocated message, and the shared encode or decode loop runs over it, so building stays
// outside the timed loop. Encoding rewrites one buffer on each pass; decoding serializes the
// message once up front and then parses those same bytes repeatedly. Each codec call gets the same
// logging setup, whose callback discards what it receives.
void ignore(logging_level, void*, const char*, const char*, logging_tag_list, const logging_metadata*) {}
const logging_setup quiet{&ignore, nullptr, "bench", nullptr};

// The operation and stream values have to agree with the record filled below them, here the
// advanced gaze one. Both eyes get the same constants, with every validity flag set.
std::unique_ptr<prp_message_t> gaze_package() {
    auto m = std::make_unique<prp_message_t>();
    prp_init_message(m.get());
    m->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m->payload.stream_package.stream = PRP_STREAM_ENUM_ADVANCED_GAZE;
    auto& g = m->payload.stream_package.record.advanced_gaze;
    g.timestamp_us = 1234567890123;
    for (auto& eye : g.eyes) {
        eye.group1_valid = eye.group2_valid = eye.group3_valid = eye.group4_valid = eye.group5_valid = true;
        for (float& v : eye.group1) v = 0.5f;
        for (float& v : eye.group2) v = 0.25f;
        for (float& v : eye.group3) v = 0.125f;
        for (float& v : eye.group4) v = 1.5f;
        eye.group5 = 3.0f;
    }
    return m;
}

std::unique_ptr<prp_message_t> connect_response() {
    auto m = std::make_unique<prp_message_t>();
    prp_init_message(m.get());
    m->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    m->payload.command_response.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    auto& r = m->payload.command_response.response.device_connect;
    std::strcpy(r.build_version, "1.42.7-release");
    // Ids are consecutive from 1, since i = 0 gives 1 and i = 19 gives 20. The three property
    // lists are identical.
    for (int i = 0; i < 20; ++i) {
        r.readable_properties[i] = r.writable_properties[i] = r.notifying_properties[i] = prp_property_enum_t(i + 1);
    }
    // These counts must match the number of entries written above; change them together with the
    // loop bound.
    r.readable_property_count = r.writable_property_count = r.notifying_property_count = 20;
    r.enumerable_property_count = 1;
    r.enumerable_properties[0] = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    for (int i = 0; i < 20; ++i) r.streams[i] = prp_stream_enum_t(i + 1);
    r.stream_count = 20;
    for (int i = 0; i < 30; ++i) r.commands[i] = prp_command_enum_t(i + 1);
    r.command_count = 30;
    r.compound_stream_count = 4;
    for (int i = 0; i < 4; ++i) {
        r.compound_streams[i].compound_stream = prp_compound_stream_enum_t(i + 1);
        r.compound_streams[i].stream_count = 6;
        // Each compound stream lists the same six ids, 12 (j = 0) to 17 (j = 5).
        for (int j = 0; j < 6; ++j) r.compound_streams[i].streams[j] = prp_stream_enum_t(12 + j);
    }
    std::strcpy(r.device_info.serial_number, "KV-0123456789");
    std::strcpy(r.device_info.model, "Kavri Research 5");
    std::strcpy(r.device_info.generation, "5");
    std::strcpy(r.device_info.firmware_version, "2.10.0");
    std::strcpy(r.device_info.platform_type, "embedded");
    for (int i = 0; i < 9; ++i) r.geometry_mounting[i] = uint32_t(i);
    return m;
}

void encode(benchmark::State& state, const prp_message_t& m) {
    std::vector<uint8_t> buffer(8192);
    size_t size = 0;
    for (auto _ : state) {
        prp_error_t err = prp_serialize(&m, buffer.size(), buffer.data(), &size, quiet);
        // Keeps the compiler from discarding the result, and with it the work being timed.
        benchmark::DoNotOptimize(err);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations());
    // Throughput counts encoded bytes: a 200-byte frame over 1000 iterations reports 200000.
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void decode(benchmark::State& state, const prp_message_t& m) {
    std::vector<uint8_t> buffer(8192);
    size_t size = 0;
    // The loop needs a valid frame and its exact length in size, so a failed encoding ends the
    // benchmark before any timing.
    if (prp_serialize(&m, buffer.size(), buffer.data(), &size, quiet) != PRP_ERROR_NO_ERROR) {
        state.SkipWithError("encoding failed");
        return;
    }
    // One output message is reused by all iterations, which keeps its allocation out of the
    // measurement.
    auto out = std::make_unique<prp_message_t>();
    size_t consumed = 0;
    for (auto _ : state) {
        prp_error_t err = prp_deserialize(buffer.data(), size, out.get(), &consumed, quiet);
        benchmark::DoNotOptimize(err);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}

// The temporary message lives until the full expression ends, so the reference stays valid
// throughout the call.
void BM_EncodeGazePackage(benchmark::State& state) { encode(state, *gaze_package()); }
void BM_DecodeGazePackage(benchmark::State& state) { decode(state, *gaze_package()); }
void BM_EncodeDeviceConnectResponse(benchmark::State& state) { encode(state, *connect_response()); }
void BM_DecodeDeviceConnectResponse(benchmark::State& state) { decode(state, *connect_response()); }

BENCHMARK(BM_EncodeGazePackage);
BENCHMARK(BM_DecodeGazePackage);
BENCHMARK(BM_EncodeDeviceConnectResponse);
BENCHMARK(BM_DecodeDeviceConnectResponse);

}  // namespace
