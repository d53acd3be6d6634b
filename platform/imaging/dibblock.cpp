/*
 * Builds the global memory block in which a decoded picture is returned, and reads whole files for
 * the loader. Create allocates the block, keeps it locked and writes the header, after which a
 * decoder fills the palette and rows through the pointers. Release unlocks the block and gives up
 * ownership; otherwise the destructor frees it.
 */
#include "platform/imaging/dibblock.h"

#include <cstdio>
#include <cstring>

namespace ik {

DibBlock::~DibBlock() {
  if (block_ != nullptr) {
    plat::GlobalUnlock(block_);
    plat::GlobalFree(block_);
  }
}

bool DibBlock::Create(int width, int height, int bitCount) {
  if (block_ != nullptr || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return false;
  const int entries = bitCount == 1 ? 2 : bitCount == 4 ? 16 : bitCount == 8 ? 256 : 0;
  // Rounds the row up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, giving 4 words or
  // 16 bytes.
  const std::uint64_t stride = (static_cast<std::uint64_t>(bitCount) * width + 31) / 32 * 4;
  const std::uint64_t image = stride * static_cast<std::uint64_t>(height);
  const std::uint64_t total = 40 + 4ULL * entries + image + 16;
  if (total > kMaxBytes) return false;
  // GHND gives movable, zeroed memory, so row padding, spare bytes and unset palette entries are
  // zero.
  block_ = plat::GlobalAlloc(plat::GHND, static_cast<std::size_t>(total));
  if (block_ == nullptr) return false;
  auto* base = static_cast<std::uint8_t*>(plat::GlobalLock(block_));
  if (base == nullptr) {
    plat::GlobalFree(block_);
    block_ = nullptr;
    return false;
  }
  plat::BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<std::uint16_t>(bitCount);
  h.biCompression = plat::BI_RGB;
  h.biSizeImage = static_cast<std::uint32_t>(image);
  h.biClrUsed = h.biClrImportant = static_cast<std::uint32_t>(entries);
  std::memcpy(base, &h, sizeof h);
  palette_ = reinterpret_cast<plat::RGBQUAD*>(base + sizeof h);
  bits_ = base + sizeof h + 4 * entries;
  width_ = width;
  height_ = height;
  stride_ = static_cast<int>(stride);
  entries_ = entries;
  return true;
}

void DibBlock::GreyPalette(bool inverted) const {
  if (entries_ < 2) return;
  // The division is exact for each palette size: steps of 255, 17 and 1 for 2, 16 and 256 entries,
  // so the last grey is 255.
  const int step = 255 / (entries_ - 1);
  for (int i = 0; i < entries_; ++i) {
    auto v = static_cast<std::uint8_t>(inverted ? 255 - i * step : i * step);
    palette_[i] = {v, v, v, 0};
  }
}

plat::HGLOBAL DibBlock::Release() {
  plat::HGLOBAL b = block_;
  if (b != nullptr) plat::GlobalUnlock(b);
  block_ = nullptr;
  bits_ = nullptr;
  palette_ = nullptr;
  return b;
}

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = false;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long size = std::ftell(f);
    if (size >= 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      out.resize(static_cast<std::size_t>(size));
      // An empty file counts as read, leaving out empty.
      ok = size == 0 || std::fread(out.data(), 1, out.size(), f) == out.size();
    }
  }
  std::fclose(f);
  return ok;
}

}  // namespace ik
