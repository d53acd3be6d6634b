// The decoded image every decoder produces: a packed bottom-up DIB in a movable global block, laid out
// as the viewer's pictures are (header, palette by bit count, rows padded to 4 bytes, 16 spare bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/user/bitmap.h"
#include "platform/user/gmem.h"

namespace ik {

constexpr int kMaxSide = 16384;
constexpr std::uint64_t kMaxBytes = 1ULL << 30;

// A block being filled. Owns it until Release(); destroying an unreleased one frees it, so that a
// decoder that gives up never leaves half an image behind.
class DibBlock {
 public:
  DibBlock() = default;
  DibBlock(const DibBlock&) = delete;
  DibBlock& operator=(const DibBlock&) = delete;
  ~DibBlock();

  // False for a size outside 1..16384 a side, above 1 GiB, or when memory runs out.
  bool Create(int width, int height, int bitCount);
  // Stored row r (0 = bottom); image row y is Row(height - 1 - y).
  std::uint8_t* Row(int r) const { return bits_ + static_cast<std::ptrdiff_t>(r) * stride_; }
  std::uint8_t* ImageRow(int y) const { return Row(height_ - 1 - y); }
  plat::RGBQUAD* Palette() const { return palette_; }
  void GreyPalette(bool inverted = false) const;
  int Stride() const { return stride_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Unlocks the block and hands it over.
  plat::HGLOBAL Release();

 private:
  plat::HGLOBAL block_ = nullptr;
  std::uint8_t* bits_ = nullptr;
  plat::RGBQUAD* palette_ = nullptr;
  int width_ = 0, height_ = 0, stride_ = 0, entries_ = 0;
};

// Reads a whole file; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& out);

// Each decoder returns null for anything it cannot decode whole.
plat::HGLOBAL DecodeJpeg(const std::vector<std::uint8_t>& file);
plat::HGLOBAL DecodePng(const std::vector<std::uint8_t>& file);
plat::HGLOBAL DecodeTiff(const std::string& path);
plat::HGLOBAL DecodeBmp(const std::vector<std::uint8_t>& file);

}  // namespace ik
