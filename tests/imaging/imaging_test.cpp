// The imaging modules through run-time loading, as the viewer binds them: each format written with its
// codec library (BMP by hand) and read back; refusals; the binding's module handling.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "Cimgmng.h"
#include "Main.h"
#include "platform/imaging/ik6.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// An RGB picture in image order (top row first), 3 bytes a pixel as red, green, blue.
struct Rgb {
  int w, h, channels;  // channels 1 (grey/index), 3 (RGB), 4 (RGBA)
  Bytes data;
  // Rows lie without padding, unlike those of a decoded block, so offsets here use the width and
  // never a stride.
  const std::uint8_t* row(int y) const { return data.data() + static_cast<std::size_t>(y) * w * channels; }
};

// Each byte is x * 17 + y * 31 + c * 80, cut to 8 bits: x 2, y 3, channel 1 gives 34 + 93 + 80 =
// 207. The channel count does not enter the value, so a 3-channel and a 4-channel picture of one
// size agree in red, green and blue. The BMP test relies on that.
Rgb makePicture(int w, int h, int channels) {
  Rgb p{w, h, channels, Bytes(static_cast<std::size_t>(w) * h * channels)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        p.data[(static_cast<std::size_t>(y) * w + x) * channels + c] = static_cast<std::uint8_t>(x * 17 + y * 31 + c * 80);
  return p;
}

// Binds the modules once for the whole suite and shares the three procedures through static
// members. Each test writes a file into the folder, decodes it through load_, hands the block to a
// picture and compares pixels. The block count taken in SetUp must hold again in TearDown.
class Imaging : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LoadImageDuz();
    // The procedures are available only after LoadImageDuz, and they stay in use until the suite
    // frees the modules.
    load_ = ImageDuzFileLoad();
    type_ = ImageDuzGetImageType();
    free_ = ImageDuzFreeMemory();
  }
  static void TearDownTestSuite() { FreeImageDuz(); }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test calls through a null
    // procedure.
    ASSERT_NE(load_, nullptr);
    ASSERT_NE(type_, nullptr);
    ASSERT_NE(free_, nullptr);
    // The process id keeps test processes that run side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("zel_imaging_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    live_ = plat::test::LiveGlobalBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(plat::test::LiveGlobalBlocks(), live_) << "a decoded block leaked";
    fs::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // A non-null result belongs to the caller, who passes it to Attach, free_ or GlobalFree.
  static plat::HGLOBAL Load(const std::string& p) { return load_(p.c_str(), 0, 0, 0, 0, "", "", ""); }
  void write(const std::string& p, const Bytes& b) const {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a decoder opens it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes read(const std::string& p) const {
    std::ifstream f(p, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Loads and takes the picture over as the viewer does; checks the bit count reported by IK6COM.
  void loadInto(const std::string& p, CImg& img, int bits) {
    plat::HGLOBAL h = Load(p);
    // A fatal assertion leaves only this helper; the calling test goes on with img as it stands.
    ASSERT_NE(h, nullptr) << p;
    std::uint8_t info[40];
    // Poison bytes: if the bit count were left unwritten it would read 0xCCCC, which matches no
    // expected depth.
    std::memset(info, 0xCC, sizeof info);
    type_(h, info);
    std::uint16_t reported;
    // The bit count is the first 16-bit value of the record; copying it avoids an aligned read
    // from a byte array.
    std::memcpy(&reported, info, 2);
    EXPECT_EQ(reported, bits);
    // From here img owns the block and releases it when the test's scope ends.
    ASSERT_EQ(img.Attach(h), 0);
    ASSERT_EQ(img.Header.biBitCount, bits);
    // A positive height means the bottom row comes first, which imageRow depends on, even when the
    // source file was stored top-down.
    ASSERT_GT(img.Header.biHeight, 0);
    ASSERT_EQ(img.Header.biCompression, 0u);
    // Lower bound for the block: header, four bytes per palette entry up to 8 bits, and padded
    // rows. A 16 x 9 grey picture needs at least 40 + 1024 + 144 = 1208 bytes; more is accepted.
    ASSERT_GE(plat::GlobalSize(h), 40u + 4u * (bits <= 8 ? 1u << bits : 0u) +
                                       static_cast<std::size_t>(img.Stride) * img.Height);
  }
  // Image row y of a picture as stored bottom row first.
  static const std::uint8_t* imageRow(const CImg& img, int y) {
    // With 23 rows, image row 0 lies 22 strides into the block and row 22 at its start.
    return img.Bits + static_cast<std::ptrdiff_t>(img.Height - 1 - y) * img.Stride;
  }
  // Every pixel equals the picture's, as blue-green-red(-alpha).
  static void expectColour(const CImg& img, const Rgb& want) {
    ASSERT_EQ(img.Width, want.w);
    ASSERT_EQ(img.Height, want.h);
    const int bpp = img.Header.biBitCount / 8;
    for (int y = 0; y < want.h; ++y) {
      const std::uint8_t* got = imageRow(img, y);
      const std::uint8_t* src = want.row(y);
      for (int x = 0; x < want.w; ++x) {
        const std::uint8_t* g = got + x * bpp;
        const std::uint8_t* s = src + x * want.channels;
        // Decoded pixels start with blue while the source picture starts with red, so the outer
        // two channels are compared crosswise.
        ASSERT_EQ(g[0], s[2]) << x << "," << y;
        ASSERT_EQ(g[1], s[1]) << x << "," << y;
        ASSERT_EQ(g[2], s[0]) << x << "," << y;
        // Alpha is compared only when both sides carry it. A 4-channel picture can therefore serve
        // as the expectation for a 24-bit result.
        if (bpp == 4 && want.channels == 4) {
          ASSERT_EQ(g[3], s[3]) << x << "," << y;
        }
      }
    }
  }
  // Indices or grey values equal, with the palette entry given.
  static void expectIndexed(const CImg& img, const Rgb& want) {
    ASSERT_EQ(img.Width, want.w);
    ASSERT_EQ(img.Height, want.h);
    // Compares the width in bytes only, so the row padding does not matter. This fits one byte a
    // pixel.
    for (int y = 0; y < want.h; ++y) ASSERT_EQ(std::memcmp(imageRow(img, y), want.row(y), want.w), 0) << y;
  }
  // The palette follows the header directly; meaningful only for pictures of up to 8 bits.
  static const plat::RGBQUAD* palette(const CImg& img) { return reinterpret_cast<const plat::RGBQUAD*>(img.Info + 1); }

  fs::path dir_;
  std::size_t live_ = 0;
  static inline IKFileLoadProc load_ = nullptr;
  static inline IKGetImageTypeProc type_ = nullptr;
  static inline IKFreeMemoryProc free_ = nullptr;
};

// ---- JPEG ----

void writeJpeg(const std::string& p, const Rgb& pic, int quality = 90) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before the compressor is created, since creation can
  // already report errors. The standard one ends the process on a fatal error.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  std::FILE* f = std::fopen(p.c_str(), "wb");
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(pic.w);
  c.image_height = static_cast<JDIMENSION>(pic.h);
  c.input_components = pic.channels;
  // The input colour space must be set before jpeg_set_defaults, which derives the file's colour
  // space and component setup from it.
  c.in_color_space = pic.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  // Comes after the defaults, which would otherwise overwrite the tables with those of their own
  // quality.
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < pic.h; ++y) {
    // The library's row type is not const, though compression only reads from it.
    JSAMPROW row = const_cast<JSAMPROW>(pic.row(y));
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Finishing writes the remaining data through the stream, so the file can be closed only after
  // it.
  jpeg_finish_compress(&c);
  std::fclose(f);
  jpeg_destroy_compress(&c);
}

// The library's own decode with default settings, top row first.
Bytes referenceJpeg(const Bytes& file, J_COLOR_SPACE space, int channels) {
  // Decodes from memory; the caller's bytes must stay alive until decoding has finished.
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  // Reading the header picks a default output space, so the wanted one is set after it and before
  // decoding starts.
  d.out_color_space = space;
  jpeg_start_decompress(&d);
  // The output size is final only once decompression has started.
  Bytes out(static_cast<std::size_t>(d.output_width) * d.output_height * channels);
  // Each read advances output_scanline, which both places the next row and ends the loop.
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.data() + static_cast<std::size_t>(d.output_scanline) * d.output_width * channels;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

TEST_F(Imaging, JpegColourDecodesStraightToBlueGreenRedBottomUp) {
  const Rgb pic = makePicture(37, 23, 3);
  const std::string p = path("colour.jpg");
  writeJpeg(p, pic);
  CImg img;
  loadInto(p, img, 24);
  ASSERT_EQ(img.Width, 37);
  ASSERT_EQ(img.Height, 23);
  // JPEG loses detail, so the result is compared with the library's own decode of the same file
  // and not with the source picture. JCS_EXT_BGR delivers the byte order of the block; 37 * 3 =
  // 111 bytes are compared and the padding byte is left out.
  const Bytes ref = referenceJpeg(read(p), JCS_EXT_BGR, 3);
  for (int y = 0; y < 23; ++y) ASSERT_EQ(std::memcmp(imageRow(img, y), ref.data() + y * 37 * 3, 37 * 3), 0) << y;
}

TEST_F(Imaging, JpegGreyKeepsEightBitsWithGreyPalette) {
  const Rgb pic = makePicture(16, 9, 1);
  const std::string p = path("grey.jpg");
  writeJpeg(p, pic);
  CImg img;
  loadInto(p, img, 8);
  const Bytes ref = referenceJpeg(read(p), JCS_GRAYSCALE, 1);
  for (int y = 0; y < 9; ++y) ASSERT_EQ(std::memcmp(imageRow(img, y), ref.data() + y * 16, 16), 0) << y;
  // Palette entry i must be grey level i, so that the 8-bit indices can be shown as they are.
  EXPECT_EQ(palette(img)[255].rgbGreen, 255);
  EXPECT_EQ(palette(img)[17].rgbBlue, 17);
}

// ---- PNG ----

void writePng(const std::string& p, int w, int h, int type, int depth, const Bytes& rows, int rowBytes,
              const std::vector<png_color>& pal = {}) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), depth, type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A palette has to be set before png_write_info, which writes the chunks that precede the image
  // data.
  if (!pal.empty()) png_set_PLTE(png, info, pal.data(), static_cast<int>(pal.size()));
  png_write_info(png, info);
  // The caller gives the packed row length, because it depends on colour type and depth.
  for (int y = 0; y < h; ++y) png_write_row(png, rows.data() + static_cast<std::size_t>(y) * rowBytes);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

TEST_F(Imaging, PngRoundTrips) {
  {
    SCOPED_TRACE("RGB");
    const Rgb pic = makePicture(13, 7, 3);
    writePng(path("rgb.png"), 13, 7, PNG_COLOR_TYPE_RGB, 8, pic.data, 13 * 3);
    CImg img;
    loadInto(path("rgb.png"), img, 24);
    expectColour(img, pic);
  }
  {
    // The fourth channel must survive as 32 bits instead of being dropped or blended.
    SCOPED_TRACE("RGBA");
    const Rgb pic = makePicture(5, 4, 4);
    writePng(path("rgba.png"), 5, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8, pic.data, 5 * 4);
    CImg img;
    loadInto(path("rgba.png"), img, 32);
    expectColour(img, pic);
  }
  {
    SCOPED_TRACE("grey");
    const Rgb pic = makePicture(11, 6, 1);
    writePng(path("grey.png"), 11, 6, PNG_COLOR_TYPE_GRAY, 8, pic.data, 11);
    CImg img;
    loadInto(path("grey.png"), img, 8);
    expectIndexed(img, pic);
    EXPECT_EQ(palette(img)[200].rgbRed, 200);
  }
  {
    SCOPED_TRACE("palette");
    Rgb pic = makePicture(9, 5, 1);
    std::vector<png_color> pal(256);
    // The three curves differ so that a swapped channel shows: entry 200 is red 200, green 55,
    // blue 100.
    for (int i = 0; i < 256; ++i)
      pal[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i / 2)};
    writePng(path("pal.png"), 9, 5, PNG_COLOR_TYPE_PALETTE, 8, pic.data, 9, pal);
    CImg img;
    loadInto(path("pal.png"), img, 8);
    expectIndexed(img, pic);
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(palette(img)[i].rgbRed, i);
      ASSERT_EQ(palette(img)[i].rgbGreen, 255 - i);
      ASSERT_EQ(palette(img)[i].rgbBlue, i / 2);
    }
  }
}

// ---- TIFF ----

enum class TiffLayout { Strips, Tiles };

// Writes the same picture either as strips or as tiles. The tile branch counts one byte a sample,
// so depths other than 8 go with strips.
void writeTiff(const std::string& p, const Rgb& pic, int photometric, TiffLayout layout,
               const std::vector<std::uint16_t>* map = nullptr, int bps = 8) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, pic.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, pic.h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, pic.channels);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (pic.channels == 4) {
    // Declares the fourth sample as alpha that has not been multiplied into the colours, so they
    // are expected back unchanged.
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // The map holds 768 values: 256 reds, then 256 greens, then 256 blues.
  if (map) TIFFSetField(t, TIFFTAG_COLORMAP, map->data(), map->data() + 256, map->data() + 512);
  const std::size_t rowBytes = static_cast<std::size_t>(pic.w) * pic.channels * bps / 8;
  if (layout == TiffLayout::Strips) {
    // Three rows a strip give several strips per picture; 17 rows end in a short strip of two.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3);
    Bytes line(rowBytes);
    for (int y = 0; y < pic.h; ++y) {
      // At 16 bits the line is twice as long as a source row. Only the source's bytes are copied
      // and the rest stays zero, so the read never leaves the picture.
      std::memcpy(line.data(), pic.row(y), std::min(rowBytes, static_cast<std::size_t>(pic.w) * pic.channels));
      TIFFWriteScanline(t, line.data(), static_cast<std::uint32_t>(y), 0);
    }
  } else {
    // TIFF requires tile sides to be multiples of 16.
    const int tw = 16, th = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, th);
    Bytes tile(static_cast<std::size_t>(tw) * th * pic.channels);
    for (int ty = 0; ty < pic.h; ty += th)
      for (int tx = 0; tx < pic.w; tx += tw) {
        // Edge tiles are only partly filled, so the buffer is cleared to keep pixels of the
        // previous tile out of the unused area.
        std::fill(tile.begin(), tile.end(), 0);
        for (int y = 0; y < th && ty + y < pic.h; ++y)
          for (int x = 0; x < tw && tx + x < pic.w; ++x)
            std::memcpy(&tile[(static_cast<std::size_t>(y) * tw + x) * pic.channels], pic.row(ty + y) + (tx + x) * pic.channels,
                        pic.channels);
        TIFFWriteTile(t, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0, 0);
      }
  }
  TIFFClose(t);
}

TEST_F(Imaging, TiffRoundTrips) {
  for (TiffLayout layout : {TiffLayout::Strips, TiffLayout::Tiles}) {
    SCOPED_TRACE(layout == TiffLayout::Strips ? "strips" : "tiles");
    {
      // Like the other sizes in this test, 37 x 21 is no multiple of 16 in either direction: it
      // takes three by two tiles, with partial ones at the right and bottom.
      const Rgb pic = makePicture(37, 21, 3);
      writeTiff(path("rgb.tif"), pic, PHOTOMETRIC_RGB, layout);
      CImg img;
      loadInto(path("rgb.tif"), img, 24);
      expectColour(img, pic);
    }
    {
      const Rgb pic = makePicture(19, 18, 4);
      writeTiff(path("rgba.tif"), pic, PHOTOMETRIC_RGB, layout);
      CImg img;
      loadInto(path("rgba.tif"), img, 32);
      expectColour(img, pic);
    }
    {
      const Rgb pic = makePicture(35, 17, 1);
      writeTiff(path("grey.tif"), pic, PHOTOMETRIC_MINISBLACK, layout);
      CImg img;
      loadInto(path("grey.tif"), img, 8);
      expectIndexed(img, pic);
      EXPECT_EQ(palette(img)[255].rgbBlue, 255);
    }
    {
      const Rgb pic = makePicture(20, 17, 1);
      std::vector<std::uint16_t> map(768);
      for (int i = 0; i < 256; ++i) {
        // Map entries are 16 bits wide; multiplying by 257 repeats the byte in both halves. Entry
        // 10 becomes red 10, green 245 and blue 10 / 3 = 3 once reduced to 8 bits.
        map[i] = static_cast<std::uint16_t>(i * 257);
        map[256 + i] = static_cast<std::uint16_t>((255 - i) * 257);
        map[512 + i] = static_cast<std::uint16_t>(i / 3 * 257);
      }
      writeTiff(path("pal.tif"), pic, PHOTOMETRIC_PALETTE, layout, &map);
      CImg img;
      loadInto(path("pal.tif"), img, 8);
      expectIndexed(img, pic);
      EXPECT_EQ(palette(img)[10].rgbRed, 10);
      EXPECT_EQ(palette(img)[10].rgbGreen, 245);
      EXPECT_EQ(palette(img)[10].rgbBlue, 3);
    }
  }
}

// ---- BMP (written by hand) ----

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  // BMP fields are little-endian, so the low byte goes first whatever the host's order.
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

// A file of the given header, palette and masks; rows of `stride` bytes from `storedRow(r)`, which
// returns the r-th row as it lies in the file.
Bytes bmpFile(int w, int h, int bits, std::uint32_t compression, const Bytes& palette, const std::vector<std::uint32_t>& masks,
              const std::vector<Bytes>& fileRows) {
  // The parts follow each other as file header, info header, masks, palette and rows. This sum is
  // also written at offset 10 as the position of the pixels.
  const std::size_t headerEnd = 14 + 40 + masks.size() * 4 + palette.size();
  std::size_t data = 0;
  for (const Bytes& r : fileRows) data += r.size();
  Bytes b(headerEnd + data);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, static_cast<std::uint32_t>(b.size()));
  put32(b, 10, static_cast<std::uint32_t>(headerEnd));
  put32(b, 14, 40);
  put32(b, 18, static_cast<std::uint32_t>(w));
  // A negative height turns into its two's complement bit pattern, which marks the rows as stored
  // top-down.
  put32(b, 22, static_cast<std::uint32_t>(h));
  put16(b, 26, 1);
  put16(b, 28, static_cast<std::uint32_t>(bits));
  put32(b, 30, compression);
  put32(b, 46, static_cast<std::uint32_t>(palette.size() / 4));
  std::size_t at = 54;
  // Writes at the old position while moving on: three masks land at 54, 58 and 62, and the palette
  // or rows start behind them.
  for (std::uint32_t m : masks) put32(b, (at += 4) - 4, m);
  if (!palette.empty()) std::memcpy(b.data() + at, palette.data(), palette.size());
  at += palette.size();
  for (const Bytes& r : fileRows) {
    if (!r.empty()) std::memcpy(b.data() + at, r.data(), r.size());
    at += r.size();
  }
  return b;
}

// Rounds the bits of a row up to whole 32-bit words: 13 pixels at 24 bits are 312 bits, which take
// 10 words or 40 bytes.
std::size_t strideOf(int w, int bits) { return (static_cast<std::size_t>(bits) * w + 31) / 32 * 4; }

TEST_F(Imaging, BmpRoundTrips) {
  const int w = 13, h = 6;
  const Rgb pic = makePicture(w, h, 4);
  for (bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    // Builds the rows in file order for the current direction. The callback packs one pixel of
    // red, green, blue and alpha into the zeroed row, so padding remains zero.
    auto rowsFrom = [&](int bits, auto pixel) {
      std::vector<Bytes> rows;
      for (int i = 0; i < h; ++i) {
        const int y = topDown ? i : h - 1 - i;  // file order
        Bytes r(strideOf(w, bits));
        for (int x = 0; x < w; ++x) pixel(r, x, pic.row(y) + x * 4);
        rows.push_back(r);
      }
      return rows;
    };
    // The sign of the height and the row order above have to change together, or the picture would
    // come out upside down.
    const int fh = topDown ? -h : h;
    {
      SCOPED_TRACE("24");
      auto rows = rowsFrom(24, [](Bytes& r, int x, const std::uint8_t* s) {
        r[x * 3] = s[2];
        r[x * 3 + 1] = s[1];
        r[x * 3 + 2] = s[0];
      });
      write(path("a.bmp"), bmpFile(w, fh, 24, 0, {}, {}, rows));
      CImg img;
      loadInto(path("a.bmp"), img, 24);
      Rgb rgb = makePicture(w, h, 4);
      // The expected picture has an alpha channel, which a 24-bit result leaves uncompared.
      expectColour(img, rgb);
    }
    {
      SCOPED_TRACE("32 plain and 32 bit-fields");
      auto rows = rowsFrom(32, [](Bytes& r, int x, const std::uint8_t* s) {
        r[x * 4] = s[2];
        r[x * 4 + 1] = s[1];
        r[x * 4 + 2] = s[0];
        r[x * 4 + 3] = s[3];
      });
      write(path("b.bmp"), bmpFile(w, fh, 32, 0, {}, {}, rows));
      CImg img;
      loadInto(path("b.bmp"), img, 32);
      // Here the fourth byte is compared as well: a plain 32-bit file must keep it.
      expectColour(img, pic);
      // Red in the low byte: the masks decide.
      auto swapped = rowsFrom(32, [](Bytes& r, int x, const std::uint8_t* s) {
        r[x * 4] = s[0];
        r[x * 4 + 1] = s[1];
        r[x * 4 + 2] = s[2];
      });
      // Compression 3 announces masks, given as red, green, blue. The fourth byte is left zero and
      // no mask covers it, so the expectation below has only three channels.
      write(path("c.bmp"), bmpFile(w, fh, 32, 3, {}, {0x000000FF, 0x0000FF00, 0x00FF0000}, swapped));
      CImg img2;
      loadInto(path("c.bmp"), img2, 32);
      expectColour(img2, makePicture(w, h, 3));
    }
    {
      SCOPED_TRACE("16 bit-fields 565");
      auto rows = rowsFrom(16, [](Bytes& r, int x, const std::uint8_t* s) {
        // Keeps the top 5, 6 and 5 bits: red 200, green 100, blue 50 become 25, 25 and 6, packed
        // as 25 * 2048 + 25 * 32 + 6 = 52006.
        const std::uint32_t v = (s[0] >> 3) << 11 | (s[1] >> 2) << 5 | (s[2] >> 3);
        put16(r, static_cast<std::size_t>(x) * 2, v);
      });
      write(path("d.bmp"), bmpFile(w, fh, 16, 3, {}, {0xF800, 0x07E0, 0x001F}, rows));
      CImg img;
      // 16-bit files are expected to come out widened to 24 bits.
      loadInto(path("d.bmp"), img, 24);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const std::uint8_t* s = pic.row(y) + x * 4;
          const std::uint8_t* g = imageRow(img, y) + x * 3;
          const int r5 = s[0] >> 3, g6 = s[1] >> 2, b5 = s[2] >> 3;
          // The short value is scaled back to 0..255, with half the divisor added for rounding:
          // red 25 gives (6375 + 15) / 31 = 206. Full scale 31 gives 255.
          ASSERT_EQ(g[2], (r5 * 255 + 15) / 31);
          ASSERT_EQ(g[1], (g6 * 255 + 31) / 63);
          ASSERT_EQ(g[0], (b5 * 255 + 15) / 31);
        }
    }
    for (int bits : {1, 4, 8}) {
      SCOPED_TRACE(bits);
      const int entries = 1 << bits;
      Bytes pal(static_cast<std::size_t>(entries) * 4);
      for (int i = 0; i < entries; ++i) {
        // Entries lie as blue, green, red and a zero fourth byte, the layout of the decoded
        // palette, so the whole table can be compared in one go.
        pal[i * 4] = static_cast<std::uint8_t>(i);
        pal[i * 4 + 1] = static_cast<std::uint8_t>(100 + i / 2);
        pal[i * 4 + 2] = static_cast<std::uint8_t>(255 - i);
      }
      auto index = [&](int x, int y) { return (x * 3 + y * 5) % entries; };
      std::vector<Bytes> rows;
      for (int i = 0; i < h; ++i) {
        const int y = topDown ? i : h - 1 - i;
        Bytes r(strideOf(w, bits));
        for (int x = 0; x < w; ++x) {
          const int bit = x * bits;
          // The leftmost pixel takes the highest bits of a byte. At 4 bits, pixel 2 starts at bit
          // 8 and is shifted left by 4 into byte 1, and pixel 3 joins it with no shift.
          r[bit / 8] = static_cast<std::uint8_t>(r[bit / 8] | index(x, y) << (8 - bits - bit % 8));
        }
        rows.push_back(r);
      }
      write(path("e.bmp"), bmpFile(w, fh, bits, 0, pal, {}, rows));
      CImg img;
      // Low depths must stay as they are; the picture is not expanded to 8 bits or to colour.
      loadInto(path("e.bmp"), img, bits);
      EXPECT_EQ(std::memcmp(palette(img), pal.data(), pal.size()), 0);
      for (int y = 0; y < h; ++y) {
        // Finds where image row y was placed in the file. The comparison then covers the full
        // padded row, since file and block use the same stride.
        const std::size_t fileRow = static_cast<std::size_t>(topDown ? y : h - 1 - y);
        ASSERT_EQ(std::memcmp(imageRow(img, y), rows[fileRow].data(), rows[fileRow].size()), 0) << y;
      }
    }
  }
}

// ---- Refusals ----

TEST_F(Imaging, BadInputGivesNull) {
  const Rgb pic = makePicture(64, 48, 3);
  writeJpeg(path("good.jpg"), pic);
  writePng(path("good.png"), 64, 48, PNG_COLOR_TYPE_RGB, 8, pic.data, 64 * 3);
  const Bytes jpg = read(path("good.jpg"));
  const Bytes png = read(path("good.png"));
  // Cuts at different depths: inside the compressed data, within the headers, and before there is
  // any content. The truncated PNG loses its 12-byte end chunk and the last bytes of its image
  // data.
  std::vector<std::pair<std::string, Bytes>> files = {
      {"truncated jpeg", Bytes(jpg.begin(), jpg.begin() + static_cast<std::ptrdiff_t>(jpg.size() / 2))},
      {"jpeg header only", Bytes(jpg.begin(), jpg.begin() + 200)},
      {"truncated png", Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() - 20))},
      {"png signature only", Bytes(png.begin(), png.begin() + 12)},
      {"empty file", Bytes{}},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
  };
  Bytes corrupt = png;
  corrupt[40] ^= 0xFF;  // inside the image data: checksum fails
  files.push_back({"corrupt png", corrupt});

  // Starts from a well-formed 1 x 1 file and overwrites width, height and bit count in place. The
  // header can so claim far more than the single row that follows.
  auto bmp24 = [&](int w, int h, int bits, std::uint32_t compression) {
    std::vector<Bytes> rows(1, Bytes(strideOf(std::min(w, 64), 24)));  // one row at most
    Bytes b = bmpFile(1, 1, 24, compression, {}, {}, rows);
    put32(b, 18, static_cast<std::uint32_t>(w));
    put32(b, 22, static_cast<std::uint32_t>(h));
    put16(b, 28, static_cast<std::uint32_t>(bits));
    return b;
  };
  files.push_back({"bmp zero width", bmp24(0, 4, 24, 0)});
  files.push_back({"bmp zero height", bmp24(4, 0, 24, 0)});
  files.push_back({"bmp oversize width", bmp24(16385, 1, 24, 0)});
  // The negative height is a top-down picture, so the size limit has to apply to the magnitude.
  files.push_back({"bmp oversize height", bmp24(1, -16385, 24, 0)});
  // Claims 60 rows while the file holds one.
  files.push_back({"bmp rows missing", bmp24(64, 60, 24, 0)});
  files.push_back({"bmp 2 bits", bmp24(4, 4, 2, 0)});
  files.push_back({"bmp run-length", bmp24(4, 4, 8, 1)});
  // Each side is 16384, one below the oversize cases, but the pixels would take 1 GiB while the
  // file holds a single row of 192 bytes.
  files.push_back({"bmp 16384 square at 32 bits", bmp24(16384, 16384, 32, 0)});

  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    // All cases share one file name, overwritten each time, so its extension says nothing about
    // the format.
    write(path("bad.img"), bytes);
    plat::HGLOBAL h = Load(path("bad.img"));
    EXPECT_EQ(h, nullptr);
    // Frees a block that should not exist, so that a wrong acceptance is not reported a second
    // time as a leak.
    if (h) plat::GlobalFree(h);
  }

  // Headers written by the libraries themselves.
  {
    // One pixel over 16384, in files that are otherwise complete, so only the width can be the
    // reason for refusal.
    const Rgb wide = makePicture(16385, 1, 3);
    writePng(path("wide.png"), 16385, 1, PNG_COLOR_TYPE_RGB, 8, wide.data, 16385 * 3);
    EXPECT_EQ(Load(path("wide.png")), nullptr);
    writeTiff(path("wide.tif"), wide, PHOTOMETRIC_RGB, TiffLayout::Strips);
    EXPECT_EQ(Load(path("wide.tif")), nullptr);
  }
  {
    Rgb sixteen = makePicture(8, 4, 3);
    sixteen.data.resize(sixteen.data.size() * 2);
    // 16 bits a sample is valid TIFF, yet the module is expected to refuse it rather than cut it
    // down.
    writeTiff(path("16.tif"), sixteen, PHOTOMETRIC_RGB, TiffLayout::Strips, nullptr, 16);
    EXPECT_EQ(Load(path("16.tif")), nullptr);
  }
  {
    writeTiff(path("trunc.tif"), makePicture(40, 40, 3), PHOTOMETRIC_RGB, TiffLayout::Strips);
    Bytes t = read(path("trunc.tif"));
    // The library writes the strips first and the directory when closing, so keeping the first
    // third of the file loses the directory.
    t.resize(t.size() / 3);
    write(path("trunc.tif"), t);
    EXPECT_EQ(Load(path("trunc.tif")), nullptr);
  }
  EXPECT_EQ(Load(path("missing.jpg")), nullptr);
  EXPECT_EQ(Load(""), nullptr);
}

TEST_F(Imaging, ImageTypeAndFreeMemory) {
  writePng(path("g.png"), 3, 2, PNG_COLOR_TYPE_GRAY, 8, Bytes(6, 9), 3);
  plat::HGLOBAL h = Load(path("g.png"));
  ASSERT_NE(h, nullptr);
  IKImageInfo info{};
  // Success is 1 here, and the size is filled in along with the bit count that loadInto checks.
  EXPECT_EQ(type_(h, &info), 1);
  EXPECT_EQ(info.BitCount, 8);
  EXPECT_EQ(info.Width, 3);
  EXPECT_EQ(info.Height, 2);
  // No picture took this block over, so it is released through the module's own procedure.
  EXPECT_EQ(free_(h), 1);  // the fixture sees it released
  // Null is reported as 0 by both procedures.
  EXPECT_EQ(type_(nullptr, &info), 0);
  EXPECT_EQ(free_(nullptr), 0);
}

// ---- Binding ----

class Binding : public ::testing::Test {
 protected:
  void TearDown() override {
    // The binding is global state. It is released before the hidden modules and the folder are
    // reset, so each test starts unbound and the count can be checked against zero.
    FreeImageDuz();
    plat::test::ShowAllModules();
    plat::test::SetModuleFolder("");
    EXPECT_EQ(plat::test::LiveModules(), 0);
  }
};

TEST_F(Binding, LoadsPresentModulesAndSkipsAbsentOnes) {
  ASSERT_EQ(plat::test::LiveModules(), 0);
  LoadImageDuz();
  EXPECT_NE(ImageDuzModules[0].Handle, nullptr);  // IK6COM
  EXPECT_NE(ImageDuzModules[1].Handle, nullptr);  // IK6FILE
  // The remaining modules are not present; their slots keep the file name and a null handle, and
  // loading goes on regardless.
  for (int i = 2; i < kImageDuzModuleCount; ++i) EXPECT_EQ(ImageDuzModules[i].Handle, nullptr) << ImageDuzModules[i].FileName;
  EXPECT_STREQ(ImageDuzModules[0].FileName, "IK6COM.DLL");
  EXPECT_STREQ(ImageDuzModules[4].FileName, "IK6EFFECT.DLL");
  EXPECT_NE(ImageDuzFileLoad(), nullptr);
  EXPECT_NE(ImageDuzGetImageType(), nullptr);
  EXPECT_NE(ImageDuzFreeMemory(), nullptr);
  // Exactly the two present modules are held.
  EXPECT_EQ(plat::test::LiveModules(), 2);
  LoadImageDuz();  // a second bind loads nothing again
  EXPECT_EQ(plat::test::LiveModules(), 2);
  FreeImageDuz();
  EXPECT_EQ(plat::test::LiveModules(), 0);
  // After freeing, the accessors return null again, but pointers fetched earlier by a caller are
  // not reset and must no longer be used.
  EXPECT_EQ(ImageDuzFileLoad(), nullptr);
  EXPECT_EQ(ImageDuzModules[1].Handle, nullptr);
}

TEST_F(Binding, MissingModulesLeaveEmptySlots) {
  // Must come before LoadImageDuz, because hiding affects the lookup made while loading.
  plat::test::HideModule("IK6FILE.DLL");
  LoadImageDuz();
  EXPECT_EQ(ImageDuzFileLoad(), nullptr);
  // The modules are bound independently, so a missing IK6FILE does not take the IK6COM procedures
  // away.
  EXPECT_NE(ImageDuzGetImageType(), nullptr);
  // Released before the next attempt, since a bind on top of an existing one loads nothing again.
  FreeImageDuz();

  plat::test::ShowAllModules();
  const fs::path empty = fs::temp_directory_path() / ("zel_nomodules_" + std::to_string(::getpid()));
  fs::create_directories(empty);
  // Points the lookup at an empty folder, so that every slot comes out null.
  plat::test::SetModuleFolder(empty.string());
  LoadImageDuz();
  for (const ImageDuzModule& m : ImageDuzModules) EXPECT_EQ(m.Handle, nullptr);
  EXPECT_EQ(ImageDuzFileLoad(), nullptr);
  EXPECT_EQ(ImageDuzGetImageType(), nullptr);
  EXPECT_EQ(ImageDuzFreeMemory(), nullptr);
  fs::remove_all(empty);
}

TEST(ModuleLoading, NamesAndLookups) {
  // The name becomes lib, the stem and .so. The stem keeps its case, which matters on a
  // case-sensitive file system.
  EXPECT_EQ(fs::path(plat::ModuleFilePath("IK6FILE.DLL")).filename(), "libIK6FILE.so");
  EXPECT_EQ(fs::path(plat::ModuleFilePath("ik6com.dll")).filename(), "libik6com.so");
  // Modules are looked for beside the running executable, whose link is resolved before the
  // folders are compared.
  EXPECT_EQ(fs::path(plat::ModuleFilePath("IK6FILE.DLL")).parent_path(), fs::canonical("/proc/self/exe").parent_path());
  plat::HMODULE m = plat::LoadLibrary("IK6COM.DLL");
  ASSERT_NE(m, nullptr);
  EXPECT_NE(plat::GetProcAddress(m, "IKFreeMemory"), nullptr);
  // IKFileLoad is not exported by this module, so the lookup has to stay within the module asked.
  EXPECT_EQ(plat::GetProcAddress(m, "IKFileLoad"), nullptr);
  EXPECT_EQ(plat::GetProcAddress(m, "NoSuchName"), nullptr);
  EXPECT_TRUE(plat::FreeLibrary(m));
  // A released handle is refused rather than released twice, and the lookup that follows yields
  // null for it.
  EXPECT_FALSE(plat::FreeLibrary(m));
  EXPECT_EQ(plat::GetProcAddress(m, "IKFreeMemory"), nullptr);
  EXPECT_EQ(plat::LoadLibrary("IK6SCAN.DLL"), nullptr);
  EXPECT_EQ(plat::LoadLibrary(nullptr), nullptr);
}

}  // namespace
