// The arithmetic of the measuring line: rounding, the grab square, the key filter, the length format,
// the overlay's placement and the BMP file.
#include <gtest/gtest.h>

#include <cstring>

#include "Main.h"

namespace {

TEST(Rounding, AddsAHalfAndCutsTowardZero) {
  EXPECT_EQ(RoundPix(-3.7), -3);
  EXPECT_EQ(RoundPix(2.5), 3);
  EXPECT_EQ(RoundPix(2.49), 2);
  EXPECT_EQ(RoundPix(-0.6), 0);
  EXPECT_EQ(RoundPix(1e300), 1000000000);  // far outside any view, still defined
}

TEST(GrabSquare, IsNotSymmetricAboutThePoint) {
  EXPECT_TRUE(HitsPoint(100, 100, 109, 100));   // trunc(-8.5) = -8
  EXPECT_TRUE(HitsPoint(100, 100, 110, 100));   // trunc(-9.5) = -9
  EXPECT_FALSE(HitsPoint(100, 100, 111, 100));  // trunc(-10.5) = -10
  EXPECT_FALSE(HitsPoint(100, 100, 90, 100));   // trunc(10.5) = 10
  EXPECT_TRUE(HitsPoint(100, 100, 91, 100));
  EXPECT_TRUE(HitsPoint(100, 100, 109, 91));  // each axis alone: the corner of the square
  EXPECT_FALSE(HitsPoint(100, 100, 100, 90));
}

TEST(NumericKeyFilter, DigitsPointBackspaceAnd127Only) {
  for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(FilterNumericKey(c), c);
  EXPECT_EQ(FilterNumericKey('.'), '.');
  EXPECT_EQ(FilterNumericKey('\b'), '\b');
  EXPECT_EQ(FilterNumericKey(127), 127);
  for (char c : {'a', 'e', 'E', '-', '+', ',', ' ', '/', ':', '\r', '\x16'}) EXPECT_EQ(FilterNumericKey(c), '\0') << int(c);
  // Bytes of a multi-byte character, some of whose values would be digits if read unsigned.
  for (int b : {0x82, 0xB0, 0xB9, 0xFF, 0x80}) EXPECT_EQ(FilterNumericKey(static_cast<char>(b)), '\0') << b;
}

TEST(LengthFormat, AtMostTwoDecimalsWithoutTrailingZeros) {
  struct Row {
    double v;
    const char* text;
  } rows[] = {{12.346, "12.35"}, {3.0, "3"}, {0.004, "0"}, {2.5, "2.5"}, {0, "0"}, {1234567.891, "1234567.89"},
              {0.1, "0.1"},      {9.999, "10"}, {-0.001, "0"}};
  for (const Row& r : rows) EXPECT_EQ(FormatLength(r.v), r.text) << r.v;
}

TEST(Overlay, LineTicksAndColours) {
  const double line[4] = {100, 100, 140, 100};
  TOverlayGeometry g = ComputeOverlay(line, 40, true, false, 50, 15, 640, 480);
  ASSERT_TRUE(g.Draw);
  EXPECT_EQ(g.PenColor, 0x0000FFu);  // red
  EXPECT_EQ(g.Line[0], 100);
  EXPECT_EQ(g.Line[2], 140);
  // Perpendicular ticks: 20 pixels at the ends, 10 at the quarter points.
  const int expect[5][4] = {{100, 90, 100, 110}, {110, 95, 110, 105}, {120, 95, 120, 105}, {130, 95, 130, 105},
                            {140, 90, 140, 110}};
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(g.Ticks[i][k], expect[i][k]) << i << "," << k;
  // Above and to the right of the end point with a 4-pixel gap.
  EXPECT_EQ(g.TextX, 144);
  EXPECT_EQ(g.TextY, 100 - 4 - 15);
  EXPECT_EQ(ComputeOverlay(line, 40, true, true, 50, 15, 640, 480).PenColor, 0xFF0000u);  // blue
  EXPECT_FALSE(ComputeOverlay(line, 40, false, false, 50, 15, 640, 480).Draw);
  EXPECT_FALSE(ComputeOverlay(line, 0.0625, true, false, 50, 15, 640, 480).Draw);
  EXPECT_TRUE(ComputeOverlay(line, 0.1, true, false, 50, 15, 640, 480).Draw);
}

TEST(Overlay, LengthBoxKeepsFourPixelsFromTheEdges) {
  struct Row {
    double x2, y2;
    int tx, ty;
  } rows[] = {
      {300, 3, 304, 7},          // near the top: below the end point
      {700, 200, 640 - 4 - 50, 181},  // right of the view: the box's right edge 4 inside
      {600, 200, 600 - 4 - 50, 181},  // the box would cross the right margin: left of the end point
      {-20, 200, 4, 181},       // left of the view
      {300, 478, 304, 459},     // near the bottom, still room above
      {300, 10, 304, 14},       // 10 - 4 - 15 < 4: below
  };
  for (const Row& r : rows) {
    const double line[4] = {200, 200, r.x2, r.y2};
    const TOverlayGeometry g = ComputeOverlay(line, 50, true, false, 50, 15, 640, 480);
    EXPECT_EQ(g.TextX, r.tx) << r.x2 << "," << r.y2;
    EXPECT_EQ(g.TextY, r.ty) << r.x2 << "," << r.y2;
  }
  // An end point below the view: the box is pushed up to the bottom margin.
  const double below[4] = {200, 200, 300, 490};
  EXPECT_EQ(ComputeOverlay(below, 50, true, false, 50, 15, 640, 480).TextY, 480 - 15 - 4);
}

TEST(BmpFile, HeadersAndPaddedRows) {
  // 3 x 2 pixels: rows of 9 bytes padded to 12.
  const std::uint8_t bits[2 * 12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0};
  const std::vector<std::uint8_t> f = MakeBmpFile(3, 2, 12, bits);
  ASSERT_EQ(f.size(), 54u + 24u);
  auto u32 = [&](int at) { return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | std::uint32_t(f[at + 3]) << 24; };
  auto u16 = [&](int at) { return f[at] | f[at + 1] << 8; };
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(f[1], 'M');
  EXPECT_EQ(u32(2), 78u);
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(u32(18), 3u);
  EXPECT_EQ(u32(22), 2u);
  EXPECT_EQ(u16(26), 1);
  EXPECT_EQ(u16(28), 24);
  EXPECT_EQ(u32(30), 0u);
  EXPECT_EQ(u32(34), 24u);
  EXPECT_EQ(std::memcmp(f.data() + 54, bits, 24), 0);
}

}  // namespace
