// Windows bitmap files: core and info headers (up to V5), 1, 4, 8, 16, 24 and 32 bits, uncompressed and
// bit-field forms, bottom-up and top-down. Compressed (run-length) files are not read.
#include <bit>
#include <cstring>

#include "platform/imaging/dibblock.h"

namespace ik {
namespace {

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Built byte by byte, so neither the host's byte order nor the alignment of p matters. The casts
// keep a top byte of 0x80 or more out of an int's sign bit.
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One channel of a bit-field pixel scaled to 8 bits.
struct Field {
  std::uint32_t mask = 0;
  int shift = 0, bits = 0;
  explicit Field(std::uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    bits = std::popcount(m);
  }
  // True when the set bits form one run: 0x7C00 has shift 10 and 5 bits, and 0x7C00 >> 10 is 0x1F,
  // as required. The case of 32 bits is separate because a shift by the full width is undefined.
  bool contiguous() const { return mask == 0 || (mask >> shift) == ((bits >= 32) ? ~0U : ((1U << bits) - 1)); }
  std::uint8_t get(std::uint32_t v) const {
    if (mask == 0) return 0;
    std::uint32_t x = (v & mask) >> shift;
    // Wider channels keep their top 8 bits. Narrower ones are scaled with rounding, so that the
    // largest value reaches 255: for 5 bits, 16 becomes (16 * 255 + 15) / 31 = 132.
    if (bits >= 8) return static_cast<std::uint8_t>(x >> (bits - 8));
    const std::uint32_t max = (1U << bits) - 1;
    return static_cast<std::uint8_t>((x * 255 + max / 2) / max);
  }
};

}  // namespace

plat::HGLOBAL DecodeBmp(const std::vector<std::uint8_t>& file) {
  const std::size_t size = file.size();
  const std::uint8_t* f = file.data();
  if (size < 14 + 12 || f[0] != 'B' || f[1] != 'M') return nullptr;
  const std::uint32_t offBits = u32(f + 10);
  const std::uint32_t hdrSize = u32(f + 14);
  // The sum is 64 bits wide, so a huge hdrSize cannot wrap around and pass.
  if (hdrSize < 12 || 14ULL + hdrSize > size) return nullptr;
  const std::uint8_t* h = f + 14;

  // 64 bits wide, so that negating a height of -2147483648 does not overflow ahead of the range
  // check.
  std::int64_t width, height;
  int bitCount;
  std::uint32_t compression = plat::BI_RGB, clrUsed = 0;
  std::size_t palEntrySize = 4;
  if (hdrSize == 12) {  // core header
    width = u16(h + 4);
    height = static_cast<std::int16_t>(u16(h + 6));
    if (u16(h + 8) != 1) return nullptr;
    bitCount = u16(h + 10);
    palEntrySize = 3;
  } else {
    if (hdrSize < 40) return nullptr;
    width = static_cast<std::int32_t>(u32(h + 4));
    height = static_cast<std::int32_t>(u32(h + 8));
    if (u16(h + 12) != 1) return nullptr;
    bitCount = u16(h + 14);
    compression = u32(h + 16);
    clrUsed = u32(h + 32);
  }
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return nullptr;
  const int w = static_cast<int>(width), hgt = static_cast<int>(height);

  // Masks of the bit-field form: in the header from V2 on, else in the twelve bytes after it.
  std::uint32_t masks[4] = {0, 0, 0, 0};
  std::size_t afterHeader = 14 + hdrSize;
  if (compression == plat::BI_BITFIELDS) {
    if (bitCount != 16 && bitCount != 32) return nullptr;
    // A header of 52 bytes holds three masks from offset 40; one of 56 bytes adds the alpha mask
    // at 52.
    if (hdrSize >= 52) {
      for (int i = 0; i < 3; ++i) masks[i] = u32(h + 40 + 4 * i);
      if (hdrSize >= 56) masks[3] = u32(h + 52);
    } else {
      if (afterHeader + 12 > size) return nullptr;
      for (int i = 0; i < 3; ++i) masks[i] = u32(f + afterHeader + 4 * i);
      afterHeader += 12;
    }
  } else if (compression != plat::BI_RGB) {
    return nullptr;
  } else if (bitCount == 16) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
  }
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
    return nullptr;

  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4 gives 16
  // bytes.
  const std::size_t fileStride = (static_cast<std::size_t>(bitCount) * w + 31) / 32 * 4;
  // Dividing the remaining bytes avoids a product of stride and height that could overflow. The
  // last row must be there with its padding.
  if (offBits > size || (size - offBits) / fileStride < static_cast<std::size_t>(hgt)) return nullptr;
  const std::uint8_t* pixels = f + offBits;
  // File row of stored row r (bottom first).
  auto fileRow = [&](int r) { return pixels + fileStride * static_cast<std::size_t>(topDown ? hgt - 1 - r : r); };

  DibBlock dib;
  const bool fields = bitCount == 16 || (bitCount == 32 && compression == plat::BI_BITFIELDS);
  // With these masks the file's bytes already run blue, green, red, so the rows are copied as they
  // are and an alpha mask is not consulted.
  const bool plain32 = bitCount == 32 && compression == plat::BI_BITFIELDS && masks[0] == 0x00FF0000 &&
                       masks[1] == 0x0000FF00 && masks[2] == 0x000000FF;
  if (bitCount <= 8) {
    const std::size_t entries = std::size_t{1} << bitCount;
    std::size_t n = clrUsed == 0 || clrUsed > entries ? entries : clrUsed;
    // For example, an 8-bit file with a 40-byte header and pixels at 118 has room for (118 - 54) /
    // 4 = 16 entries.
    if (afterHeader + n * palEntrySize > offBits) {
      // Some writers give fewer entries than they claim: take what fits before the pixels.
      n = offBits > afterHeader ? (offBits - afterHeader) / palEntrySize : 0;
      if (n > entries) n = entries;
    }
    if (!dib.Create(w, hgt, bitCount)) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = f + afterHeader + i * palEntrySize;
      dib.Palette()[i] = {p[0], p[1], p[2], 0};
    }
  } else if (fields && !plain32) {
    Field ch[3] = {Field(masks[0]), Field(masks[1]), Field(masks[2])};
    for (const Field& c : ch)
      if (!c.contiguous()) return nullptr;
    const Field alpha(bitCount == 32 ? masks[3] : 0);
    const bool withAlpha = alpha.mask != 0;
    if (!dib.Create(w, hgt, bitCount == 16 ? 24 : 32)) return nullptr;
    for (int r = 0; r < hgt; ++r) {
      const std::uint8_t* in = fileRow(r);
      std::uint8_t* out = dib.Row(r);
      for (int x = 0; x < w; ++x) {
        std::uint32_t v = bitCount == 16 ? u16(in + 2 * x) : u32(in + 4 * x);
        *out++ = ch[2].get(v);
        *out++ = ch[1].get(v);
        *out++ = ch[0].get(v);
        // Without an alpha mask the fourth byte becomes 0, whatever the file holds there.
        if (bitCount == 32) *out++ = withAlpha ? alpha.get(v) : 0;
      }
    }
    return dib.Release();
  } else if (!dib.Create(w, hgt, bitCount)) {
    return nullptr;
  }
  // File rows are already bitmap rows.
  const std::size_t bytes = static_cast<std::size_t>(dib.Stride());
  // Bottom-up rows go over in one piece, which relies on Stride() being equal to fileStride.
  // Top-down rows are copied singly, because fileRow reverses their order.
  if (!topDown) {
    std::memcpy(dib.Row(0), pixels, bytes * hgt);
  } else {
    for (int r = 0; r < hgt; ++r) std::memcpy(dib.Row(r), fileRow(r), bytes);
  }
  return dib.Release();
}

}  // namespace ik
