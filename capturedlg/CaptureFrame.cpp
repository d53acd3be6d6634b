/*
 * Describes a board frame as a bitmap header and converts it to the caller's format. FlipRows
 * reverses the row order in place and always takes 4-byte pixels, while CopyFrameOut may shrink
 * them to 3 bytes. For a height of kFrameHeight, CopyFrameOut writes exactly the number of bytes
 * OutputBytes gives for the same width and depth.
 */
#include "capturedlg/CaptureFrame.h"

#include <cstring>
#include <vector>

namespace capdlg {

plat::BITMAPINFOHEADER MakeFrameHeader(int width) {
  plat::BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = width;
  h.biHeight = kFrameHeight;
  h.biPlanes = 1;
  h.biBitCount = 32;
  h.biCompression = plat::BI_RGB;
  // 32-bit rows need no padding, so a width of 640 gives 640 x 480 x 4 = 1228800 bytes.
  h.biSizeImage = static_cast<std::uint32_t>(width) * kFrameHeight * 4;
  return h;
}

std::size_t OutputBytes(int width, int bpp) {
  return static_cast<std::size_t>(width) * kFrameHeight * (bpp == 32 ? 4 : 3);
}

void FlipRows(void* frame, int width, int height) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> row(rowBytes);
  auto* p = static_cast<std::uint8_t*>(frame);
  // For height 480, i runs from 0 to 239; an odd height leaves its middle row alone.
  for (int i = 0; i < height / 2; ++i) {
    std::uint8_t* a = p + i * rowBytes;
    std::uint8_t* b = p + (height - 1 - i) * rowBytes;
    std::memcpy(row.data(), a, rowBytes);
    std::memcpy(a, b, rowBytes);
    std::memcpy(b, row.data(), rowBytes);
  }
}

void CopyFrameOut(const void* frame, int width, int height, int bpp, void* out) {
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  if (bpp == 32) {
    std::memcpy(out, frame, pixels * 4);
    return;
  }
  const auto* s = static_cast<const std::uint8_t*>(frame);
  auto* d = static_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < pixels; ++i, s += 4, d += 3) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
}

}  // namespace capdlg
