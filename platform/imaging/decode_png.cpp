/*
 * Turns a PNG held in memory into a bottom-up DIB, or gives null when the picture cannot be
 * decoded in full. DecodePng owns the libpng structures, the block and the row table, while
 * decodeInto does the reading. libpng pulls its bytes through readData, and a failure jumps back
 * to the setjmp in DecodePng, which cleans up. Transforms have to be requested after the header is
 * read and before png_read_update_info, because the row size checked next depends on them.
 */
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "platform/imaging/dibblock.h"

namespace ik {
namespace {

struct Reader {
  const std::vector<std::uint8_t>* file;
  std::size_t pos;
};

void readData(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // pos stays within the file, so the subtraction cannot wrap, as pos + n could. png_error does
  // not return, so the copy runs only with enough bytes left.
  if (r->file->size() - r->pos < n) png_error(png, "truncated");
  std::memcpy(out, r->file->data() + r->pos, n);
  r->pos += n;
}

// Nothing reaches the terminal: errors leave the decode, warnings are dropped.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

bool decodeInto(png_structp png, png_infop info, DibBlock& dib, std::vector<png_bytep>& rows) {
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return false;

  int bitCount = 24;
  if (depth == 16) png_set_strip_16(png);
  if (depth < 8) png_set_packing(png);  // one byte a pixel
  switch (type) {
    case PNG_COLOR_TYPE_GRAY:
      if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
      png_set_strip_alpha(png);  // a tRNS colour key is not shown as transparency
      bitCount = 8;
      break;
    case PNG_COLOR_TYPE_PALETTE: bitCount = 8; break;
    case PNG_COLOR_TYPE_RGB: png_set_bgr(png); break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      png_set_bgr(png);
      bitCount = 32;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      png_set_gray_to_rgb(png);
      png_set_bgr(png);
      bitCount = 32;
      break;
    default: return false;
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // A stored row holds at least this many bytes, so libpng cannot write past it: 5 pixels of 24
  // bits need 15 and the stride is 16.
  if (png_get_rowbytes(png, info) > static_cast<png_size_t>(w) * (bitCount / 8)) return false;
  if (!dib.Create(static_cast<int>(w), static_cast<int>(h), bitCount)) return false;

  if (type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &pal, &n) != PNG_INFO_PLTE || n < 1) return false;
    // Entries past n stay black, as the block starts zeroed.
    for (int i = 0; i < n && i < 256; ++i) dib.Palette()[i] = {pal[i].blue, pal[i].green, pal[i].red, 0};
  } else if (bitCount == 8) {
    // Grey of fewer bits was scaled up to the full 0..255 range.
    dib.GreyPalette();
  }
  rows.resize(h);
  // Image row 0 points at the last stored row, so libpng writes the bottom-up layout without a
  // flip.
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = dib.ImageRow(static_cast<int>(y));
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

plat::HGLOBAL DecodePng(const std::vector<std::uint8_t>& file) {
  if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) return nullptr;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (png == nullptr) return nullptr;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return nullptr;
  }
  Reader reader{&file, 0};
  // The block and the row table live outside decodeInto because a jump out of it runs no
  // destructors there.
  DibBlock dib;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return nullptr;
  }
  png_set_read_fn(png, &reader, readData);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  const bool ok = decodeInto(png, info, dib, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok ? dib.Release() : nullptr;
}

}  // namespace ik
