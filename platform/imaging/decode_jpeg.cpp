#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "platform/imaging/dibblock.h"

namespace ik {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Errors leave the decode; nothing is ever printed.
[[noreturn]] void onError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}
void onOutput(j_common_ptr) {}
// A warning means corrupt or missing data (a truncated file ends in one): count it, the image is refused.
void onMessage(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}

// Kept out of the function that calls setjmp, so that no local there changes after it.
bool decodeInto(jpeg_decompress_struct& cinfo, DibBlock& dib) {
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.num_components == 1 && cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB) {
    cinfo.out_color_space = JCS_EXT_BGR;  // straight into the bitmap's blue-green-red order
  } else {
    return false;  // CMYK and other spaces are not read
  }
  jpeg_calc_output_dimensions(&cinfo);
  const bool grey = cinfo.out_color_space == JCS_GRAYSCALE;
  if (!dib.Create(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), grey ? 8 : 24))
    return false;
  if (grey) dib.GreyPalette();
  jpeg_start_decompress(&cinfo);
  const int h = dib.Height();
  JSAMPROW rows[16];
  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = static_cast<int>(cinfo.output_scanline);
    int n = 0;
    for (; n < 16 && y + n < h; ++n) rows[n] = dib.ImageRow(y + n);
    if (jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(n)) == 0) return false;
  }
  jpeg_finish_decompress(&cinfo);
  return cinfo.err->num_warnings == 0;
}

}  // namespace

plat::HGLOBAL DecodeJpeg(const std::vector<std::uint8_t>& file) {
  if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) return nullptr;
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  err.pub.output_message = onOutput;
  err.pub.emit_message = onMessage;
  DibBlock dib;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;  // dib frees the half-filled block
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  const bool ok = decodeInto(cinfo, dib);
  jpeg_destroy_decompress(&cinfo);
  return ok ? dib.Release() : nullptr;
}

}  // namespace ik
