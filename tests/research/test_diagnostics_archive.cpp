/*
 * Checks the writer of scrambled diagnostics archives against fixed bytes and against a test-side
 * reader. An archive grows inside one block of memory owned by the caller: its header comes first,
 * then file after file with the data appended to the newest, and finalising comes last, storing
 * the seed and scrambling everything behind the first 8 bytes. The scrambler tests pin the byte
 * stream this relies on, while Writer bundles the building calls for the archive tests. Other
 * tests stay with unfinalised buffers to watch the space accounting, or check signatures and size
 * sums on their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "archive_reader.h"
#include "research/diagnostics_archive.h"

namespace {

using research_test::Archive;
using research_test::ArchiveFile;
using research_test::Bytes;
using research_test::read_archive;

// Scrambling zeros in place yields the bare generator stream, because each byte is XORed with the
// next stream byte.
Bytes stream_of(uint32_t seed, size_t n) {
    prng_crypt_state_t state;
    prng_crypt_rnd_set_seed(&state, seed);
    Bytes out(n, 0);
    prng_crypt_write_data(&state, out.data(), out.data(), n);
    return out;
}

// Owns the memory that its buffer writes into, so keep a Writer where it was made: a copy's buffer
// would still point into the first one's memory.
struct Writer {
    Bytes memory;
    diagar_buffer_t buffer{};
    // The 0xAA fill makes bytes that the archive code leaves unwritten show up as something other
    // than zero.
    explicit Writer(size_t capacity) : memory(capacity, 0xAA) { diagar_buffer_init(&buffer, memory.data(), capacity); }
    // The size field is set from the caller's data before any of it is appended. The result is -1
    // when the file header does not fit, otherwise whatever the append returns.
    int add(const std::string& name, const std::string& data) {
        diagar_file_t f;
        if (diagar_create_file(&buffer, &f) != 0) return -1;
        diagar_file_write_name(&f, name.c_str());
        diagar_file_write_size(&f, uint32_t(data.size()));
        diagar_file_write_status(&f, 0);
        return diagar_file_append_data(&f, data.data(), data.size());
    }
    // Returns the used part only; the rest of the memory still holds its fill.
    Bytes bytes() const { return Bytes(memory.begin(), memory.begin() + diagar_buffer_get_size(&buffer)); }
};

TEST(DiagnosticsScrambler, StreamsOfKnownSeeds) {
    EXPECT_EQ(stream_of(1, 8), (Bytes{0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2}));
    // 0 would stall the generator: it stands for all bits set.
    EXPECT_EQ(stream_of(0, 4), (Bytes{0x1F, 0xFF, 0x43, 0xDA}));
    EXPECT_EQ(stream_of(0xFFFFFFFF, 4), stream_of(0, 4));

    // Decrypting moves through the same stream as encrypting: seed 1 starts with 0x21, 0x01, so
    // 0x21 becomes 0x00, and a zero byte then gives 0x01 itself.
    prng_crypt_state_t state;
    prng_crypt_rnd_set_seed(&state, 1);
    EXPECT_EQ(prng_crypt_decrypt_byte(&state, 0x21), 0x00);
    EXPECT_EQ(prng_crypt_decrypt_byte(&state, 0x00), 0x01);
}

// The calls on b fall between the two halves of a's output. Equal results show that the position
// lives in the state object, and that 2 + 2 bytes give the same stream as 4 at once.
TEST(DiagnosticsScrambler, TwoStatesRunApart) {
    prng_crypt_state_t a;
    prng_crypt_state_t b;
    prng_crypt_rnd_set_seed(&a, 1);
    prng_crypt_rnd_set_seed(&b, 1);
    Bytes first(4, 0);
    Bytes second(4, 0);
    prng_crypt_write_data(&a, first.data(), first.data(), 2);
    prng_crypt_write_data(&b, second.data(), second.data(), 4);
    prng_crypt_write_data(&a, first.data() + 2, first.data() + 2, 2);
    EXPECT_EQ(first, second);
}

// Reseeding with 42 replays the recorded sequence, so a seed generator that called rand or srand
// would shift one of the three values drawn between its calls.
TEST(DiagnosticsScrambler, SeedsAreNeverZeroDifferAndLeaveRandAlone) {
    std::srand(42);
    int expected[3] = {std::rand(), std::rand(), std::rand()};
    std::srand(42);
    std::vector<uint32_t> seeds(1000);
    for (size_t i = 0; i < seeds.size(); ++i) {
        prng_crypt_generate_seed(&seeds[i]);
        if (i < 3) {
            EXPECT_EQ(std::rand(), expected[i]);
        }
    }
    for (size_t i = 0; i < seeds.size(); ++i) {
        EXPECT_NE(seeds[i], 0u);
        // Only neighbours are compared, so a seed that recurs further apart would pass.
        if (i > 0) {
            EXPECT_NE(seeds[i], seeds[i - 1]);
        }
    }
}

// The capacity fits exactly: 8 bytes of archive header, 263 of file header and 3 of data make 274.
TEST(DiagnosticsArchive, OneFileWithSeedOne) {
    Writer w(274);
    ASSERT_EQ(diagar_create_header(&w.buffer), 0);
    ASSERT_EQ(w.add("a", "xyz"), 0);
    ASSERT_EQ(diagar_finalize_with_seed(&w.buffer, 1), 0);
    Bytes a = w.bytes();
    ASSERT_EQ(a.size(), 274u);
    // Signature, version 2 and the seed, high byte first, stay readable. Scrambling starts at
    // offset 8: 'a' is 0x61, and 0x61 ^ 0x21 = 0x40. The next three bytes equal the stream itself,
    // so the name field is padded with zeros despite the 0xAA fill.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 12),
              (Bytes{0xF4, 0x87, 0xD3, 0x02, 0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0xC5, 0x4F}));
    // Offset 263 is 8 + 255, just past the name field: two 4-byte fields and the 3 data bytes
    // remain.
    EXPECT_EQ(Bytes(a.begin() + 263, a.end()),
              (Bytes{0x3C, 0x79, 0xDE, 0xA5, 0xCA, 0xC3, 0x72, 0xFE, 0xC5, 0xCA, 0x4F}));

    Archive r = read_archive(a);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].name, "a");
    EXPECT_EQ(r.files[0].status, 0u);
    EXPECT_EQ(r.files[0].data, (Bytes{'x', 'y', 'z'}));
}

TEST(DiagnosticsArchive, NoFilesIsTheHeaderAlone) {
    Writer w(64);
    ASSERT_EQ(diagar_create_header(&w.buffer), 0);
    ASSERT_EQ(diagar_finalize_with_seed(&w.buffer, 0x01020304), 0);
    EXPECT_EQ(w.bytes(), (Bytes{0xF4, 0x87, 0xD3, 0x02, 0x01, 0x02, 0x03, 0x04}));

    // One byte too few for the header. The buffer stays empty, and finalising a buffer without a
    // header is refused as well.
    Writer small(7);
    EXPECT_EQ(diagar_create_header(&small.buffer), -1);
    EXPECT_EQ(diagar_buffer_get_size(&small.buffer), 0u);
    EXPECT_EQ(diagar_finalize_with_seed(&small.buffer, 1), -1);
}

TEST(DiagnosticsArchive, FilesReadBackInOrderUnderADrawnSeed) {
    Writer w(4096);
    ASSERT_EQ(diagar_create_header(&w.buffer), 0);
    ASSERT_EQ(w.add("logs/first.txt", "line one\nline two\n"), 0);
    ASSERT_EQ(w.add("", ""), 0);
    // Since 31 is odd, 300 steps pass through all 256 byte values, including zeros at 0 and 256
    // that would cut the data short if it were handled as text.
    std::string binary(300, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = char(i * 31);
    ASSERT_EQ(w.add("images/0.png", binary), 0);
    diagar_file_t f;
    ASSERT_EQ(diagar_create_file(&w.buffer, &f), 0);
    diagar_file_write_name(&f, "formatted");
    // The size field is not derived from what is appended, so it has to be given by hand:
    // "value=007" has 9 characters.
    diagar_file_write_size(&f, 9);
    ASSERT_EQ(diagar_file_append_fmt(&f, "%s=%03d", "value", 7), 0);
    EXPECT_EQ(diagar_file_get_bytes_written(&f), 9u);
    ASSERT_EQ(diagar_finalize(&w.buffer), 0);

    Archive r = read_archive(w.bytes());
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.seed, 0u);
    ASSERT_EQ(r.files.size(), 4u);
    EXPECT_EQ(r.files[0].name, "logs/first.txt");
    EXPECT_EQ(std::string(r.files[0].data.begin(), r.files[0].data.end()), "line one\nline two\n");
    EXPECT_EQ(r.files[1].name, "");
    EXPECT_TRUE(r.files[1].data.empty());
    EXPECT_EQ(std::string(r.files[2].data.begin(), r.files[2].data.end()), binary);
    EXPECT_EQ(std::string(r.files[3].data.begin(), r.files[3].data.end()), "value=007");
}

// The name field holds 255 bytes, 254 characters and a terminator. The repeating alphabet exposes
// a shifted name, and the intact data byte shows that the long name did not run into the fields
// behind it.
TEST(DiagnosticsArchive, LongNamesKeep254Characters) {
    Writer w(1024);
    ASSERT_EQ(diagar_create_header(&w.buffer), 0);
    std::string name(300, 'n');
    for (size_t i = 0; i < name.size(); ++i) name[i] = char('a' + i % 26);
    ASSERT_EQ(w.add(name, "d"), 0);
    ASSERT_EQ(diagar_finalize_with_seed(&w.buffer, 5), 0);
    Archive r = read_archive(w.bytes());
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].name, name.substr(0, 254));
    EXPECT_EQ(r.files[0].name_field[254], 0);
    EXPECT_EQ(r.files[0].data, (Bytes{'d'}));
}

TEST(DiagnosticsArchive, SpaceIsCheckedAtEveryStep) {
    // A file header needs 263 bytes.
    for (size_t left : {262, 263}) {
        // With 262 bytes left the file is refused and the size stays at 8; with 263 it becomes
        // 271.
        Writer w(8 + left);
        ASSERT_EQ(diagar_create_header(&w.buffer), 0);
        diagar_file_t f;
        EXPECT_EQ(diagar_create_file(&w.buffer, &f), left == 263 ? 0 : -1) << left;
        EXPECT_EQ(diagar_buffer_get_size(&w.buffer), left == 263 ? 271u : 8u);
    }

    Writer w(8 + 263 + 4);
    ASSERT_EQ(diagar_create_header(&w.buffer), 0);
    diagar_file_t f;
    ASSERT_EQ(diagar_create_file(&w.buffer, &f), 0);
    // Five bytes into a space of four are refused whole: nothing is written, and the file still
    // accepts shorter data.
    EXPECT_EQ(diagar_file_append_data(&f, "12345", 5), -1);
    EXPECT_EQ(diagar_file_get_bytes_written(&f), 0u);
    EXPECT_EQ(diagar_file_append_data(&f, "123", 3), 0);
    // One byte left: no text fits beside its terminator.
    EXPECT_EQ(diagar_file_append_fmt(&f, "%s", "x"), -1);
    // Even an empty text is refused here, while plain data, which needs no terminator, can still
    // take the last byte.
    EXPECT_EQ(diagar_file_append_fmt(&f, "%s", ""), -1);
    EXPECT_EQ(diagar_file_append_data(&f, "4", 1), 0);
    EXPECT_EQ(diagar_buffer_get_size(&w.buffer), 8u + 263 + 4);
    EXPECT_EQ(diagar_file_append_data(&f, "5", 1), -1);
    EXPECT_EQ(diagar_file_get_bytes_written(&f), 4u);
}

TEST(DiagnosticsArchive, AFormattedTextIsWrittenWholeOrNotAtAll) {
    Writer w(8 + 263 + 6);
    ASSERT_EQ(diagar_create_header(&w.buffer), 0);
    diagar_file_t f;
    ASSERT_EQ(diagar_create_file(&w.buffer, &f), 0);
    // Six digits and a terminator need 7 bytes where 6 are left. Five digits fit, and the
    // terminator is not counted in the bytes written.
    EXPECT_EQ(diagar_file_append_fmt(&f, "%d", 123456), -1);
    EXPECT_EQ(diagar_file_get_bytes_written(&f), 0u);
    EXPECT_EQ(diagar_file_append_fmt(&f, "%d", 12345), 0);
    EXPECT_EQ(diagar_file_get_bytes_written(&f), 5u);
}

TEST(DiagnosticsArchive, RemovingTheLastFileGivesItsSpaceBack) {
    Writer w(8 + 2 * 263 + 4);
    ASSERT_EQ(diagar_create_header(&w.buffer), 0);
    ASSERT_EQ(w.add("keep", "ab"), 0);
    diagar_file_t f;
    ASSERT_EQ(diagar_create_file(&w.buffer, &f), 0);
    diagar_file_write_name(&f, "dropped");
    ASSERT_EQ(diagar_file_append_data(&f, "cd", 2), 0);
    EXPECT_EQ(diagar_buffer_get_size(&w.buffer), 8u + 2 * 263 + 4);
    // Takes back the 263-byte header along with the 2 data bytes, from 538 down to 273. The handle
    // is dead afterwards and accepts no more data.
    diagar_remove_last_file(&f);
    EXPECT_EQ(diagar_buffer_get_size(&w.buffer), 8u + 263 + 2);
    EXPECT_EQ(diagar_file_append_data(&f, "x", 1), -1);

    // The space is there again for a file of the same size.
    ASSERT_EQ(w.add("again", "ef"), 0);
    ASSERT_EQ(diagar_finalize_with_seed(&w.buffer, 9), 0);
    Archive r = read_archive(w.bytes());
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].name, "keep");
    EXPECT_EQ(r.files[1].name, "again");
    EXPECT_EQ(r.files[1].data, (Bytes{'e', 'f'}));
}

TEST(DiagnosticsArchive, OnlyTheLastFileTakesData) {
    Writer w(2048);
    ASSERT_EQ(diagar_create_header(&w.buffer), 0);
    diagar_file_t first;
    diagar_file_t second;
    ASSERT_EQ(diagar_create_file(&w.buffer, &first), 0);
    ASSERT_EQ(diagar_create_file(&w.buffer, &second), 0);
    // Creating the second file closed the first. Plenty of the 2048 bytes is free, so these
    // refusals are not about space.
    EXPECT_EQ(diagar_file_append_data(&first, "x", 1), -1);
    EXPECT_EQ(diagar_file_append_fmt(&first, "x"), -1);
    EXPECT_EQ(diagar_file_append_data(&second, "x", 1), 0);
}

TEST(DiagnosticsArchive, FileTypeSignatures) {
    const Bytes signatures[] = {{0x0F, 0x21, 0x04}, {0x02, 0x9A, 0x1C}, {0xF4, 0x87, 0xD3}};
    for (int type = 0; type < 3; ++type) {
        uint8_t header[4] = {};
        ASSERT_EQ(crypt_file_write_header(header, type, uint8_t(type + 5)), 0);
        EXPECT_EQ(Bytes(header, header + 3), signatures[type]);
        // Starts from a value that no type has, so a read that left it untouched would fail the
        // comparison.
        int read_type = -2;
        uint8_t version = 0;
        EXPECT_EQ(crypt_file_read_header(header, &read_type, &version), 0);
        EXPECT_EQ(read_type, type);
        EXPECT_EQ(version, type + 5);
    }
    uint8_t header[4] = {1, 2, 3, 4};
    // A type outside 0 to 2 is refused before the header is touched, as its first byte shows.
    EXPECT_EQ(crypt_file_write_header(header, 3, 2), -1);
    EXPECT_EQ(crypt_file_write_header(header, -1, 2), -1);
    EXPECT_EQ(header[0], 1);
    // The last two differ from a known signature only in the third byte. An unknown signature sets
    // the type to -1, yet the version is still delivered.
    for (Bytes other : {Bytes{0x00, 0x00, 0x00, 0x02}, Bytes{0xF4, 0x87, 0xD4, 0x02}, Bytes{0x0F, 0x21, 0x05, 0x02}}) {
        int read_type = 7;
        uint8_t version = 0;
        EXPECT_EQ(crypt_file_read_header(other.data(), &read_type, &version), -1);
        EXPECT_EQ(read_type, -1);
        EXPECT_EQ(version, 2);
    }
}

TEST(DiagnosticsArchive, SizesAreSummedWithChecks) {
    size_t total = DIAGAR_HEADER_SIZE;
    ASSERT_EQ(diagar_add_file_size(&total, 3), 0);
    EXPECT_EQ(total, 274u);
    ASSERT_EQ(diagar_add_file_size(&total, UINT32_MAX), 0);
    EXPECT_EQ(total, 274 + 263 + size_t(UINT32_MAX));
    // A file larger than its 32-bit size field, or a sum past size_t, is refused.
    EXPECT_EQ(diagar_add_file_size(&total, uint64_t(UINT32_MAX) + 1), -1);
    EXPECT_EQ(total, 274 + 263 + size_t(UINT32_MAX));
    // Adding 263 + 100 would pass SIZE_MAX by 63, so the sum is refused and left alone; 263 + 37 =
    // 300 lands exactly on it.
    size_t near_end = SIZE_MAX - 300;
    EXPECT_EQ(diagar_add_file_size(&near_end, 100), -1);
    EXPECT_EQ(near_end, SIZE_MAX - 300);
    EXPECT_EQ(diagar_add_file_size(&near_end, 37), 0);
    EXPECT_EQ(near_end, SIZE_MAX);
}

// Two trackers' archives finalised at once: each scrambles with its own state.
TEST(DiagnosticsArchiveThreads, ArchivesFinaliseSideBySide) {
    auto build = [](uint32_t seed) {
        Writer w(8 + 263 + 100000);
        diagar_create_header(&w.buffer);
        w.add("data", std::string(100000, 'q'));
        diagar_finalize_with_seed(&w.buffer, seed);
        return w.bytes();
    };
    // Built one after the other first, these are the reference for the rounds in which two threads
    // build the same archives together.
    const Bytes expected_a = build(11);
    const Bytes expected_b = build(12);
    for (int round = 0; round < 20; ++round) {
        Bytes a;
        Bytes b;
        std::vector<uint32_t> seeds_a(100);
        std::vector<uint32_t> seeds_b(100);
        std::thread ta([&] {
            a = build(11);
            for (auto& s : seeds_a) prng_crypt_generate_seed(&s);
        });
        std::thread tb([&] {
            b = build(12);
            for (auto& s : seeds_b) prng_crypt_generate_seed(&s);
        });
        // Both joins come before the first ASSERT, which returns from the test on failure:
        // destroying a thread that is still joinable would end the program.
        ta.join();
        tb.join();
        ASSERT_EQ(a, expected_a);
        ASSERT_EQ(b, expected_b);
        for (size_t i = 0; i < seeds_a.size(); ++i) {
            ASSERT_NE(seeds_a[i], 0u);
            ASSERT_NE(seeds_b[i], 0u);
        }
    }
}

}  // namespace
