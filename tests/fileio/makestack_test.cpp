// The sample stack that the build's generator writes opens as a parameter file and its images match.
#include <cstdio>
#include <cstring>

#include <jpeglib.h>  // after <cstdio>

#include "Fileio.h"
#include "testdir.h"

namespace {

// Pixel rows lie top to bottom without padding, components bytes per pixel. The zero sizes also
// stand for a file that could not be opened.
struct Decoded {
  int width = 0, height = 0, components = 0;
  std::vector<unsigned char> rgb;
};

Decoded decodeJpeg(const std::string& path) {
  Decoded d;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return d;
  jpeg_decompress_struct c;
  jpeg_error_mgr err;
  // The error manager has to be in place before the decompressor is created, since creation
  // already reports through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, f);
  jpeg_read_header(&c, TRUE);
  jpeg_start_decompress(&c);
  d.width = int(c.output_width);
  d.height = int(c.output_height);
  d.components = c.output_components;
  // The output sizes are settled only after jpeg_start_decompress, so the buffer is sized here and
  // not after reading the header.
  d.rgb.resize(std::size_t(d.width) * d.height * d.components);
  while (c.output_scanline < c.output_height) {
    // Each read advances output_scanline by the row delivered, so the target address is computed
    // afresh from it.
    JSAMPROW row = d.rgb.data() + std::size_t(c.output_scanline) * d.width * d.components;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  std::fclose(f);
  return d;
}

// Mean squared step between neighbouring pixels of the green channel around a point: high when sharp.
double sharpness(const Decoded& d, int cx, int cy) {
  double sum = 0;
  int n = 0;
  // The window is 48 by 48 pixels: around 100 it runs from 76 to 123. It is clipped one pixel
  // inside the image so that the neighbours at x + 1 and y + 1 exist.
  for (int y = std::max(1, cy - 24); y < std::min(d.height - 1, cy + 24); ++y)
    for (int x = std::max(1, cx - 24); x < std::min(d.width - 1, cx + 24); ++x) {
      // The factor 3 relies on three components per pixel; the + 1 picks green.
      const auto g = [&](int xx, int yy) { return double(d.rgb[(std::size_t(yy) * d.width + xx) * 3 + 1]); };
      const double gx = g(x + 1, y) - g(x, y), gy = g(x, y + 1) - g(x, y);
      sum += gx * gx + gy * gy;
      ++n;
    }
  // A point so far outside that no pixel is left gives 0 instead of a division by zero.
  return n ? sum / n : 0;
}

TEST_F(FileioTest, SampleStackOpensAndItsFingerprintsMatch) {
  const std::string folder = Path("サンプル");
  // The quotes keep the shell from splitting the paths; the generator's output is dropped and its
  // exit status tells success.
  const std::string cmd = std::string("'") + ZEL_MAKESTACK + "' '" + folder + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  PrmRecord prm;
  ASSERT_EQ(ReadPrmFile(Sjis(folder + "/sample.mic").c_str(), &prm), 0);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(prm.Magic, 323);
  EXPECT_EQ(prm.Version, 200);
  EXPECT_EQ(prm.Reserved1, 1);
  EXPECT_EQ(std::string(prm.Folder), Sjis(folder));
  EXPECT_EQ(plat::Cp932ToUtf8(prm.Title).value_or(""), "合成標本 焦点スタック");
  EXPECT_GT(std::strlen(prm.Comment), 20u);
  EXPECT_TRUE(plat::Cp932ToUtf8(prm.Comment).has_value());
  ASSERT_EQ(prm.ImageCount, 8);

  std::vector<Decoded> images;
  for (int k = 0; k < 8; ++k) {
    char want[16];
    std::snprintf(want, sizeof want, "focus%02d.jpg", k + 1);
    EXPECT_STREQ(prm.FileName[k], want);
    // The fingerprint function takes the CP932 path from the record, whereas decodeJpeg opens the
    // same file by its UTF-8 name.
    const std::string file = std::string(prm.Folder) + "/" + prm.FileName[k];
    char fp[9];
    ASSERT_EQ(MakeImageFingerprint(file.c_str(), fp), 0);
    EXPECT_STREQ(prm.Fingerprint[k], fp);
    images.push_back(decodeJpeg(folder + "/" + want));
    EXPECT_EQ(images.back().width, 1600);
    EXPECT_EQ(images.back().height, 1200);
    EXPECT_EQ(images.back().components, 3);
  }
  // Slots beyond the image count must hold empty names.
  for (int k = 8; k < 16; ++k) EXPECT_STREQ(prm.FileName[k], "");

  int used = 0;
  for (const MarkRecord& m : prm.Mark) {
    // Used marks need not be next to each other, so free slots are skipped rather than ending the
    // loop.
    if (!m.Used) continue;
    ++used;
    EXPECT_TRUE(plat::Cp932ToUtf8(m.Note).has_value());
    EXPECT_GT(std::strlen(m.Note), 0u);
    ASSERT_GE(m.Focus, 0);
    ASSERT_LT(m.Focus, 8);
    // Each mark points at a nucleus that is sharpest in the image of its own depth.
    int best = 0;
    // The comparison is strict, so a tie goes to the lower image. The mark passes only if its own
    // image beats the earlier ones and is not beaten by a later one.
    for (int k = 1; k < 8; ++k)
      if (sharpness(images[k], m.X, m.Y) > sharpness(images[best], m.X, m.Y)) best = k;
    EXPECT_EQ(best, m.Focus) << "mark at " << m.X << "," << m.Y;
  }
  EXPECT_EQ(used, 3);
}

}  // namespace
