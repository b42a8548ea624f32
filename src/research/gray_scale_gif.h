// 8-bit grey image regions as complete GIF87a files in memory, for the eye
// image subscribers that ask for pictures.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Encodes width x height pixels (one grey level each, rows top to bottom) with
// one global 256-level grey palette. On success returns 0 and hands the file
// to the caller, who frees it with free(). Returns -1, with *data NULL and
// *size 0, for NULL arguments, a width or height outside 1..65535 (the format
// holds 16 bits) or when memory runs out.
int kavri_create_gray_scale_gif(const uint8_t* pixels, int32_t width, int32_t height, uint8_t** data,
                                size_t* size);

// Tests make the output's growth fail through this; NULL restores realloc.
typedef void* (*gif_realloc_func)(void* block, size_t size);
void gif_set_realloc_for_testing(gif_realloc_func function);

}
