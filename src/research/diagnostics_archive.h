// The diagnostics archive: an 8-byte header (file-type signature, version,
// big-endian scrambler seed), then files back to back, each a 263-byte header
// (NUL-padded name, big-endian size and status) and its data, everything after
// the header scrambled with a byte stream drawn from the seed.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum {
    DIAGAR_HEADER_SIZE = 8,
    DIAGAR_FILE_HEADER_SIZE = 263,
    DIAGAR_NAME_SIZE = 255,
    DIAGAR_FILE_TYPE = 2,
    DIAGAR_VERSION = 2,
};

// ------------------------------------------------------------------ scrambler
// The state is the caller's, so archives of several trackers can be scrambled
// at the same time. Reading an archive is the same operation with its seed.

typedef struct prng_crypt_state_t {
    uint32_t s_curr_state;
} prng_crypt_state_t;

// A fresh seed, never 0: the time mixed with a process-wide counter, so two
// archives made in one instant still differ. Leaves the C library's rand() alone.
void prng_crypt_generate_seed(uint32_t* seed);
// A seed of 0 would stall the generator; it acts as 0xFFFFFFFF.
void prng_crypt_rnd_set_seed(prng_crypt_state_t* state, uint32_t seed);
uint8_t prng_crypt_decrypt_byte(prng_crypt_state_t* state, uint8_t byte);
// destination may be source.
void prng_crypt_write_data(prng_crypt_state_t* state, void* destination, const void* source, size_t length);

// --------------------------------------------------------------- file header

extern const uint8_t file_type_table[][3];
extern const int num_file_types;

// 0, or -1 for a type outside the table.
int crypt_file_write_header(void* destination, int type, uint8_t version);
// 0 with the type of the signature in the first three bytes; -1 with type -1
// when none matches. The version is the fourth byte either way.
int crypt_file_read_header(const void* data, int* type, uint8_t* version);

// ------------------------------------------------------------------- writer

typedef struct diagar_buffer_t {
    uint8_t* start;
    uint8_t* position;
    size_t left;
} diagar_buffer_t;

typedef struct diagar_file_t {
    diagar_buffer_t* buffer;
    uint8_t* header;  // NULL once removed
    size_t written;   // data bytes
} diagar_file_t;

void diagar_buffer_init(diagar_buffer_t* buffer, void* memory, size_t capacity);
// -1 when fewer than 8 bytes are left.
int diagar_create_header(diagar_buffer_t* buffer);
// Needs room for a whole file header (263 bytes), else -1.
int diagar_create_file(diagar_buffer_t* buffer, diagar_file_t* file);
// Keeps at most 254 characters: byte 254 of the name stays 0.
void diagar_file_write_name(diagar_file_t* file, const char* name);
void diagar_file_write_size(diagar_file_t* file, uint32_t size);
void diagar_file_write_status(diagar_file_t* file, uint32_t status);
// -1 when the bytes do not fit or the file is not the last one written.
int diagar_file_append_data(diagar_file_t* file, const void* data, size_t length);
// -1 unless the whole text fits (and at least 2 bytes are left); nothing is
// appended then.
int diagar_file_append_fmt(diagar_file_t* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
size_t diagar_file_get_bytes_written(const diagar_file_t* file);
// Gives the file's space back; it must be the last one written.
void diagar_remove_last_file(diagar_file_t* file);
size_t diagar_buffer_get_size(const diagar_buffer_t* buffer);
// Draw a seed, write it into the header and scramble everything after it.
// -1 when the buffer holds no header.
int diagar_finalize(diagar_buffer_t* buffer);
int diagar_finalize_with_seed(diagar_buffer_t* buffer, uint32_t seed);

// Adds one file of data_size bytes to an archive size that starts at
// DIAGAR_HEADER_SIZE. -1, total unchanged, when the file does not fit the
// 32-bit size field or the sum overflows.
int diagar_add_file_size(size_t* total, uint64_t data_size);

}
