/*
 * Finds the parts of a packed DIB by arithmetic on its header: the pixels follow the header and a
 * palette whose size comes from the bit count alone. Locks differ between the functions: a
 * successful DibLockInfo leaves one for the caller to release, while DibCopyHeader and a
 * successful DibDuplicate release those they take.
 */
#include "Dibutil.h"

#include <cstring>

int DibStride(int width, int bitCount) {
  if (width < 0 || bitCount < 0) return 0;
  // Rounds the row's bits up to whole 32-bit words, in 64 bits so that the product cannot
  // overflow: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 words, 16 bytes. A stride
  // beyond int gives 0.
  std::int64_t s = (static_cast<std::int64_t>(bitCount) * width + 31) / 32 * 4;
  return s > INT32_MAX ? 0 : static_cast<int>(s);
}

int DibLockInfo(HGLOBAL block, int* width, int* height, int* stride, BITMAPINFOHEADER** header,
                std::uint8_t** bits) {
  auto* info = static_cast<BITMAPINFOHEADER*>(plat::GlobalLock(block));
  if (info == nullptr) return -1;
  if (width) *width = info->biWidth;
  if (height) *height = info->biHeight;
  if (stride) *stride = DibStride(info->biWidth, info->biBitCount);
  if (header) *header = info;
  if (bits) *bits = DibBitsPtr(info);
  return 0;
}

std::uint8_t* DibBitsPtr(BITMAPINFOHEADER* header) {
  // With a 40-byte header, 8-bit pixels start at 40 + 4 * 256 = 1064 and 24-bit pixels at 40.
  return reinterpret_cast<std::uint8_t*>(header) + header->biSize + DibPaletteBytes(header);
}

int DibWidthOf(const BITMAPINFOHEADER* header) { return header->biWidth; }
int DibHeightOf(const BITMAPINFOHEADER* header) { return header->biHeight; }

int DibCopyHeader(HGLOBAL block, BITMAPINFOHEADER* out) {
  if (block == nullptr) return 0;
  auto* info = static_cast<BITMAPINFOHEADER*>(plat::GlobalLock(block));
  if (info == nullptr) return 0;
  std::memcpy(out, info, sizeof *out);
  plat::GlobalUnlock(block);
  // Only the caller's copy is completed; the block keeps its zeros.
  if (out->biSizeImage == 0) {
    out->biSizeImage = static_cast<std::uint32_t>(out->biHeight) *
                       static_cast<std::uint32_t>(DibStride(out->biWidth, out->biBitCount));
  }
  if (out->biClrUsed == 0) out->biClrUsed = static_cast<std::uint32_t>(DibPaletteEntries(out));
  return 1;
}

int DibPaletteEntries(const BITMAPINFOHEADER* header) {
  switch (header->biBitCount) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
  }
}

int DibPaletteBytes(const BITMAPINFOHEADER* header) { return 4 * DibPaletteEntries(header); }

HGLOBAL DibDuplicate(HGLOBAL block) {
  if (block == nullptr) return nullptr;
  std::size_t size = plat::GlobalSize(block);
  HGLOBAL copy = plat::GlobalAlloc(plat::GHND, size);
  if (copy == nullptr) return nullptr;
  void* from = plat::GlobalLock(block);
  void* to = plat::GlobalLock(copy);
  if (from == nullptr || to == nullptr) {
    if (from) plat::GlobalUnlock(block);
    plat::GlobalFree(copy);
    return nullptr;
  }
  std::memcpy(to, from, size);
  plat::GlobalUnlock(copy);
  plat::GlobalUnlock(block);
  return copy;
}
