/*
 * Decodes a TIFF file from disk into a bottom-up DIB, or gives null. DecodeTiff opens the file
 * with its own message handlers and lets decodeInto choose a route by photometric type, after
 * which the block is handed over only if no error was reported on the way. Grey, palette and plain
 * chunky RGB samples are copied by readContig and putRow, while other colour layouts go through
 * libtiff's RGBA conversion in readColour. The DIB has to be created before either reader runs,
 * because they take the picture size from it.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include <tiffio.h>

#include "platform/imaging/dibblock.h"

namespace ik {
namespace {

// Errors and warnings stay out of the terminal; an error anywhere refuses the image.
int onError(TIFF*, void* user, const char*, const char*, va_list) {
  *static_cast<bool*>(user) = true;
  // Nonzero tells libtiff that the message is dealt with, so its process-wide handler is not
  // called as well.
  return 1;
}
// A warning leaves the failure flag alone, so the picture can still be accepted.
int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Colour of any layout libtiff can turn into RGBA: read bottom row first, straight into storage order.
bool readColour(TIFF* tif, DibBlock& dib, bool alpha) {
  const int w = dib.Width(), h = dib.Height();
  std::vector<std::uint32_t> rgba(static_cast<std::size_t>(w) * h);
  // The last argument makes libtiff stop at the first error and report it, instead of returning a
  // partly filled raster.
  if (TIFFReadRGBAImageOriented(tif, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), rgba.data(),
                                ORIENTATION_BOTLEFT, 1) != 1)
    return false;
  for (int r = 0; r < h; ++r) {
    const std::uint32_t* in = rgba.data() + static_cast<std::size_t>(r) * w;
    std::uint8_t* out = dib.Row(r);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = in[x];
      *out++ = static_cast<std::uint8_t>(TIFFGetB(p));
      *out++ = static_cast<std::uint8_t>(TIFFGetG(p));
      *out++ = static_cast<std::uint8_t>(TIFFGetR(p));
      // Without alpha each pixel takes 3 bytes and with it 4, matching the 24 or 32 bits the DIB
      // was created with.
      if (alpha) *out++ = static_cast<std::uint8_t>(TIFFGetA(p));
    }
  }
  return true;
}

// Chunky 8-bit samples (grey, palette indices, RGB, RGBA) from strips or tiles, read as stored: colour
// channels swap into blue-green-red order, alpha stays as the file has it.
void putRow(std::uint8_t* out, const std::uint8_t* in, int n, int spp) {
  // One sample a pixel needs no reordering. Otherwise spp is 3 or 4, and file bytes 10 20 30 are
  // stored as 30 20 10.
  if (spp == 1) {
    std::memcpy(out, in, static_cast<std::size_t>(n));
    return;
  }
  for (int x = 0; x < n; ++x, out += spp, in += spp) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    if (spp == 4) out[3] = in[3];
  }
}

// The DIB must have been created with spp * 8 bits a pixel, or the rows written here would not fit
// its stride.
bool readContig(TIFF* tif, DibBlock& dib, int spp) {
  const int w = dib.Width(), h = dib.Height();
  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    // A missing tag leaves zero, which would keep the loops below from advancing. The upper bound
    // keeps the tile arithmetic and the loop counters from overflowing.
    if (tw == 0 || th == 0 || tw > kMaxSide || th > kMaxSide) return false;
    const tmsize_t tileSize = TIFFTileSize(tif);
    // Rows inside a tile are tw * spp bytes apart, so a smaller tile would have putRow read past
    // the buffer.
    if (tileSize < static_cast<tmsize_t>(tw) * th * spp) return false;
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(tileSize));
    for (std::uint32_t ty = 0; ty < static_cast<std::uint32_t>(h); ty += th) {
      for (std::uint32_t tx = 0; tx < static_cast<std::uint32_t>(w); tx += tw) {
        if (TIFFReadTile(tif, tile.data(), tx, ty, 0, 0) < 0) return false;
        // Tiles at the right and bottom edges are stored full size and their padding is dropped: a
        // width of 300 with 256-pixel tiles takes 44 pixels from the second.
        const std::uint32_t cw = std::min<std::uint32_t>(tw, static_cast<std::uint32_t>(w) - tx);
        for (std::uint32_t y = 0; y < th && ty + y < static_cast<std::uint32_t>(h); ++y)
          putRow(dib.ImageRow(static_cast<int>(ty + y)) + static_cast<std::size_t>(tx) * spp,
                 tile.data() + static_cast<std::size_t>(y) * tw * spp, static_cast<int>(cw), spp);
      }
    }
    return true;
  }
  const tmsize_t lineSize = TIFFScanlineSize(tif);
  // libtiff fills lineSize bytes and putRow reads w * spp of them, so the buffer has to cover
  // both.
  if (lineSize < static_cast<tmsize_t>(w) * spp) return false;
  std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize));
  for (int y = 0; y < h; ++y) {
    if (TIFFReadScanline(tif, line.data(), static_cast<std::uint32_t>(y), 0) < 0) return false;
    putRow(dib.ImageRow(y), line.data(), w, spp);
  }
  return true;
}

bool decodeInto(TIFF* tif, DibBlock& dib) {
  std::uint32_t w = 0, h = 0;
  std::uint16_t bps = 1, spp = 1, photometric = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) return false;
  // An absent tag yields libtiff's default of 1 bit, which the check for 8 bits below then
  // refuses.
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || bps != 8) return false;
  const int iw = static_cast<int>(w), ih = static_cast<int>(h);

  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      if (spp != 1) return false;
      if (!dib.Create(iw, ih, 8)) return false;
      // The file's own values stay; a white-is-zero picture gets an inverted palette.
      dib.GreyPalette(photometric == PHOTOMETRIC_MINISWHITE);
      return readContig(tif, dib, 1);
    case PHOTOMETRIC_PALETTE: {
      std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      // The three maps belong to the TIFF handle and have 256 entries each, because bps is known
      // to be 8 here.
      if (spp != 1 || !TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) return false;
      if (!dib.Create(iw, ih, 8)) return false;
      // Colour maps are 16 bits a channel; some writers put 8-bit values there.
      bool eight = true;
      for (int i = 0; i < 256; ++i) eight = eight && r[i] < 256 && g[i] < 256 && b[i] < 256;
      // A single value of 256 or more marks the whole map as 16-bit: 65535 becomes 255, while in
      // an 8-bit map 200 stays 200.
      const int shift = eight ? 0 : 8;
      for (int i = 0; i < 256; ++i)
        dib.Palette()[i] = {static_cast<std::uint8_t>(b[i] >> shift), static_cast<std::uint8_t>(g[i] >> shift),
                            static_cast<std::uint8_t>(r[i] >> shift), 0};
      return readContig(tif, dib, 1);
    }
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_YCBCR: {
      if (spp < 3 || spp > 4) return false;
      const bool alpha = spp == 4;
      if (!dib.Create(iw, ih, alpha ? 32 : 24)) return false;
      std::uint16_t planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
      TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
      TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
      // Plain chunky RGB is read as stored; other layouts (separate planes, YCbCr, JPEG-coded) go
      // through libtiff's colour conversion.
      if (photometric == PHOTOMETRIC_RGB && planar == PLANARCONFIG_CONTIG && compression != COMPRESSION_OJPEG &&
          compression != COMPRESSION_JPEG)
        return readContig(tif, dib, spp);
      return readColour(tif, dib, alpha);
    }
    default: return false;
  }
}

}  // namespace

plat::HGLOBAL DecodeTiff(const std::string& path) {
  // The handler writes here through a pointer kept by the TIFF handle, so the flag has to outlive
  // TIFFClose.
  bool failed = false;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, onError, &failed);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, onWarning, nullptr);
  TIFF* tif = TIFFOpenExt(path.c_str(), "r", opts);
  // The open call has copied the settings into the handle, so the options can go whether or not it
  // succeeded.
  TIFFOpenOptionsFree(opts);
  if (tif == nullptr) return nullptr;
  DibBlock dib;
  // The flag is read after decoding, so an error that libtiff reported but carried on from still
  // refuses the picture.
  const bool ok = decodeInto(tif, dib) && !failed;
  TIFFClose(tif);
  return ok ? dib.Release() : nullptr;
}

}  // namespace ik
