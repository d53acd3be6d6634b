// Unit Dibutil: reading and copying packed device-independent bitmaps (header, palette by bit count,
// pixel rows bottom row first) held in movable global memory blocks.
#pragma once

#include <cstdint>

#include "platform/user/bitmap.h"
#include "platform/user/gmem.h"

using plat::BITMAPINFOHEADER;
using plat::HGLOBAL;

// Bytes per row: rows are padded to a multiple of 4 bytes. 0 for a negative width or bit count.
int DibStride(int width, int bitCount);

// Locks the block (it stays locked) and fills each output that is given. 0, or -1 when the block cannot
// be locked.
int DibLockInfo(HGLOBAL block, int* width = nullptr, int* height = nullptr, int* stride = nullptr,
                BITMAPINFOHEADER** header = nullptr, std::uint8_t** bits = nullptr);
std::uint8_t* DibBitsPtr(BITMAPINFOHEADER* header);
int DibWidthOf(const BITMAPINFOHEADER* header);
int DibHeightOf(const BITMAPINFOHEADER* header);
// 0 for a null block; else 1 with a copy of the block's header whose image size and colours used are
// filled in when the block left them 0.
int DibCopyHeader(HGLOBAL block, BITMAPINFOHEADER* out);
// 2, 16 or 256 for 1, 4 or 8 bits, else 0 (the colours-used field is not consulted).
int DibPaletteEntries(const BITMAPINFOHEADER* header);
int DibPaletteBytes(const BITMAPINFOHEADER* header);
// A new zero-filled block of the same size holding a byte copy (both unlocked); null for a null block or
// when memory runs out.
HGLOBAL DibDuplicate(HGLOBAL block);
