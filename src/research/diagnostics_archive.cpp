/*
 * Writes a diagnostics archive into memory supplied by the caller and scrambles it in place. The
 * order of calls is diagar_buffer_init, diagar_create_header, then for each file
 * diagar_create_file, its name, size, status and data, and diagar_finalize at the end. All files
 * share the buffer's write position, so data can be added only to the last one. Finalizing is done
 * once: a second pass would scramble the body again while the header kept only the newer seed.
 */
#include "research/diagnostics_archive.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>


// ------------------------------------------------------------------ scrambler

namespace {

// Relaxed order is enough: each caller needs a distinct number, and no other data depends on it.
std::atomic<uint64_t> g_seed_counter{0};

// Each step can be undone, so different inputs give different outputs; small changes in time or
// counter spread over all 64 bits.
uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// One xorshift step. Zero stays zero and a nonzero state never reaches it. Example: 1 becomes
// 0x2001, the right shift changes nothing, and the last line gives 0x42021, whose low byte 0x21 is
// the one used.
inline uint32_t step(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void prng_crypt_generate_seed(uint32_t* seed) {
    if (seed == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t t = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    for (;;) {
        uint64_t n = g_seed_counter.fetch_add(1, std::memory_order_relaxed);
        uint64_t m = mix64(t ^ mix64(n + 0x9E3779B97F4A7C15ull));
        // Folds both halves into 32 bits. If that gives 0, the loop takes the next counter value
        // and so mixes a different input.
        uint32_t s = static_cast<uint32_t>(m ^ (m >> 32));
        if (s != 0) {
            *seed = s;
            return;
        }
    }
}

void prng_crypt_rnd_set_seed(prng_crypt_state_t* state, uint32_t seed) {
    state->s_curr_state = seed != 0 ? seed : 0xFFFFFFFFu;
}

// Steps before it uses the state, just as prng_crypt_write_data does, so bytes must be passed in
// archive order, one call for each.
uint8_t prng_crypt_decrypt_byte(prng_crypt_state_t* state, uint8_t byte) {
    state->s_curr_state = step(state->s_curr_state);
    return static_cast<uint8_t>(byte ^ (state->s_curr_state & 0xFF));
}

// The state is written back at the end, so data split over several calls comes out the same as in
// one. Each byte is read before its own position is written, which is what makes in-place use
// work.
void prng_crypt_write_data(prng_crypt_state_t* state, void* destination, const void* source, size_t length) {
    auto* d = static_cast<uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    uint32_t x = state->s_curr_state;
    for (size_t i = 0; i < length; ++i) {
        x = step(x);
        d[i] = static_cast<uint8_t>(s[i] ^ (x & 0xFF));
    }
    state->s_curr_state = x;
}

// --------------------------------------------------------------- file header

const uint8_t file_type_table[][3] = {
    {0x0F, 0x21, 0x04},
    {0x02, 0x9A, 0x1C},
    {0xF4, 0x87, 0xD3},
};
// The header declares the table without a row count, so this number must follow every row added or
// removed. A type is the index of its row.
const int num_file_types = 3;

int crypt_file_write_header(void* destination, int type, uint8_t version) {
    if (type < 0 || type >= num_file_types) return -1;
    auto* d = static_cast<uint8_t*>(destination);
    std::memcpy(d, file_type_table[type], 3);
    d[3] = version;
    return 0;
}

int crypt_file_read_header(const void* data, int* type, uint8_t* version) {
    const auto* d = static_cast<const uint8_t*>(data);
    *version = d[3];
    for (int t = 0; t < num_file_types; ++t) {
        if (std::memcmp(d, file_type_table[t], 3) == 0) {
            *type = t;
            return 0;
        }
    }
    *type = -1;
    return -1;
}

// ------------------------------------------------------------------- writer

namespace {

// A file is the last one when its header, plus 263, plus its data ends at the write position. A
// header at offset 8 with 10 data bytes needs position 281; creating another file moves the
// position on and closes this one.
bool is_last(const diagar_file_t* file) {
    return file->header != nullptr &&
           file->header + DIAGAR_FILE_HEADER_SIZE + file->written == file->buffer->position;
}

// position and left move together, so their end point stays fixed. The caller must have checked n
// against left, which would otherwise wrap.
void advance(diagar_buffer_t* buffer, size_t n) {
    buffer->position += n;
    buffer->left -= n;
}

}  // namespace

// NULL memory leaves no room, so creating a header or file then fails instead of writing.
void diagar_buffer_init(diagar_buffer_t* buffer, void* memory, size_t capacity) {
    buffer->start = static_cast<uint8_t*>(memory);
    buffer->position = buffer->start;
    buffer->left = memory != nullptr ? capacity : 0;
}

int diagar_create_header(diagar_buffer_t* buffer) {
    if (buffer->left < DIAGAR_HEADER_SIZE) return -1;
    crypt_file_write_header(buffer->position, DIAGAR_FILE_TYPE, DIAGAR_VERSION);
    // Holds the seed's place until finalizing fills it in.
    std::memset(buffer->position + 4, 0, 4);
    advance(buffer, DIAGAR_HEADER_SIZE);
    return 0;
}

int diagar_create_file(diagar_buffer_t* buffer, diagar_file_t* file) {
    if (buffer->left < DIAGAR_FILE_HEADER_SIZE) return -1;
    file->buffer = buffer;
    file->header = buffer->position;
    file->written = 0;
    // Fields that are not written later read as 0.
    std::memset(file->header, 0, DIAGAR_FILE_HEADER_SIZE);
    advance(buffer, DIAGAR_FILE_HEADER_SIZE);
    return 0;
}

void diagar_file_write_name(diagar_file_t* file, const char* name) {
    if (file->header == nullptr) return;
    std::memset(file->header, 0, DIAGAR_NAME_SIZE);
    if (name != nullptr) std::memcpy(file->header, name, strnlen(name, DIAGAR_NAME_SIZE - 1));
}

// The size is stored as given, not compared with the data appended; the caller has to make them
// agree.
void diagar_file_write_size(diagar_file_t* file, uint32_t size) {
    if (file->header != nullptr) put_be32(file->header + DIAGAR_NAME_SIZE, size);
}

// The status sits at offset 259, right after the four size bytes, and ends the header at 263.
void diagar_file_write_status(diagar_file_t* file, uint32_t status) {
    if (file->header != nullptr) put_be32(file->header + DIAGAR_NAME_SIZE + 4, status);
}

int diagar_file_append_data(diagar_file_t* file, const void* data, size_t length) {
    if (!is_last(file) || length > file->buffer->left) return -1;
    if (length == 0) return 0;
    std::memcpy(file->buffer->position, data, length);
    advance(file->buffer, length);
    file->written += length;
    return 0;
}

int diagar_file_append_fmt(diagar_file_t* file, const char* format, ...) {
    if (!is_last(file) || file->buffer->left < 2) return -1;
    diagar_buffer_t* b = file->buffer;
    va_list args;
    va_start(args, format);
    // The terminator lands after the text but is not counted, so the next append overwrites it.
    // With 5 bytes left, "hell" is accepted and "hello" is refused, as it needs 6.
    int n = std::vsnprintf(reinterpret_cast<char*>(b->position), b->left, format, args);
    va_end(args);
    // A cut text would be reported as written: refuse it whole instead.
    if (n < 0 || static_cast<size_t>(n) >= b->left) return -1;
    advance(b, static_cast<size_t>(n));
    file->written += static_cast<size_t>(n);
    return 0;
}

size_t diagar_file_get_bytes_written(const diagar_file_t* file) { return file->written; }

// Does nothing for a file that is not the last. Otherwise header and data are both given back, 273
// bytes for 10 of data, and the file before it can be appended to again.
void diagar_remove_last_file(diagar_file_t* file) {
    if (!is_last(file)) return;
    diagar_buffer_t* b = file->buffer;
    size_t n = static_cast<size_t>(b->position - file->header);
    b->position = file->header;
    b->left += n;
    file->header = nullptr;
    file->written = 0;
}

size_t diagar_buffer_get_size(const diagar_buffer_t* buffer) {
    return static_cast<size_t>(buffer->position - buffer->start);
}

int diagar_finalize_with_seed(diagar_buffer_t* buffer, uint32_t seed) {
    size_t size = diagar_buffer_get_size(buffer);
    if (size < DIAGAR_HEADER_SIZE) return -1;
    prng_crypt_state_t state;
    prng_crypt_rnd_set_seed(&state, seed);
    // The seed stays readable in bytes 4 to 7; scrambling starts at byte 8. A seed of 0 is stored
    // as 0, and a reader using prng_crypt_rnd_set_seed gets the same stream from it.
    put_be32(buffer->start + 4, seed);
    uint8_t* body = buffer->start + DIAGAR_HEADER_SIZE;
    prng_crypt_write_data(&state, body, body, size - DIAGAR_HEADER_SIZE);
    return 0;
}

int diagar_finalize(diagar_buffer_t* buffer) {
    uint32_t seed = 0;
    prng_crypt_generate_seed(&seed);
    return diagar_finalize_with_seed(buffer, seed);
}

// With a total of 8, a file of 100 bytes gives 8 + 263 + 100 = 371.
int diagar_add_file_size(size_t* total, uint64_t data_size) {
    if (data_size > UINT32_MAX) return -1;
    size_t file = DIAGAR_FILE_HEADER_SIZE + static_cast<size_t>(data_size);
    size_t sum = 0;
    if (__builtin_add_overflow(*total, file, &sum)) return -1;
    *total = sum;
    return 0;
}

