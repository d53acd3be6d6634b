// The dialog's frame: a board frame of Width x 480 pixels, 4 bytes a pixel, bottom row first, and what
// is done with it when the user confirms.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/user/bitmap.h"

namespace capdlg {

constexpr int kFrameHeight = 480;

// The header of a bottom-up 32-bit frame of `width` x 480 pixels.
plat::BITMAPINFOHEADER MakeFrameHeader(int width);
// Bytes that the caller's buffer receives: 4 a pixel for 32 bits, 3 for every other value.
std::size_t OutputBytes(int width, int bpp);
// Swaps row i with row height - 1 - i; rows are width x 4 bytes.
void FlipRows(void* frame, int width, int height);
// Copies the whole frame (bpp 32) or the first three bytes of each pixel (any other bpp) into out.
void CopyFrameOut(const void* frame, int width, int height, int bpp, void* out);

}  // namespace capdlg
