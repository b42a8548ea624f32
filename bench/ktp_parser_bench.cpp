// Rows per second for the widest gaze row (44 columns, 1,902 bytes), parsed from
// chunks as the tracker's receive path hands them over:
//   BM_ParseFullGazeRow: the row whole in one chunk, read where it lies, through
//     the fixed layouts (the common path);
//   BM_ParseFullGazeRowInTwoChunks: the row split over two chunks, so copied out
//     into a reused block first, through the fixed layouts;
//   BM_ParseFullGazeRowGeneralDecoder: copied into a reused block and read by the
//     general decoder alone, for comparison.
#include <benchmark/benchmark.h>

#include <vector>

#include "ktp/ktp_parser.h"
#include "ktp/ktp_wire.h"

namespace {

// One reused block, as the tracker's allocator keeps for payloads above 1024 bytes.
struct OneBlock {
    std::vector<uint8_t> block = std::vector<uint8_t>(1 << 16);
    static void* alloc(void* self, size_t size) {
        auto* b = static_cast<OneBlock*>(self);
        return size <= b->block.size() ? b->block.data() : nullptr;
    }
    static void free(void*, void*) {}
};

void parse_rows(benchmark::State& state, size_t split, bool general_only) {
    const ktp_test::Bytes row = ktp_test::full_gaze_row();
    OneBlock block;
    std::vector<uint64_t> memory(KTP_PARSER_MEMORY_SIZE / 8 + 1);
    ktp_parser_t* parser = nullptr;
    if (ktp_parser_create(&parser, memory.data(), KTP_PARSER_MEMORY_SIZE, nullptr, nullptr, OneBlock::alloc,
                          OneBlock::free, &block) != KTP_PARSER_OK) {
        state.SkipWithError("parser");
        return;
    }
    ktp_parser_set_general_decoding(parser, general_only);
    const size_t first = split != 0 ? split : row.size();
    ktp_package_t pkg;
    for (auto _ : state) {
        ktp_parser_add_data(parser, row.data(), first);
        if (first < row.size()) {
            ktp_parser_parse(parser, &pkg);  // need more data
            ktp_parser_add_data(parser, row.data() + first, row.size() - first);
        }
        if (ktp_parser_parse(parser, &pkg) != KTP_PARSER_OK || pkg.values[0].value.row.column_count != 44) {
            state.SkipWithError("row refused");
            break;
        }
        benchmark::DoNotOptimize(pkg.values[0].value.row.columns[43].value.value.u32);
        ktp_parser_parse(parser, &pkg);  // need more data
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(row.size()));
    ktp_parser_destroy(parser);
}

void BM_ParseFullGazeRow(benchmark::State& state) { parse_rows(state, 0, false); }
BENCHMARK(BM_ParseFullGazeRow);

void BM_ParseFullGazeRowInTwoChunks(benchmark::State& state) { parse_rows(state, 1000, false); }
BENCHMARK(BM_ParseFullGazeRowInTwoChunks);

void BM_ParseFullGazeRowGeneralDecoder(benchmark::State& state) { parse_rows(state, 0, true); }
BENCHMARK(BM_ParseFullGazeRowGeneralDecoder);

}  // namespace
