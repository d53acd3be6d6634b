// Rectangle copies and zooming, checked pixel for pixel against the rules written out plainly here.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "Imageproc.h"

namespace {

using Px = std::array<std::uint8_t, 3>;

// Image coordinates: y from the top.
std::uint8_t* at(CImg& img, int x, int y) { return img.Bits + (img.Height - 1 - y) * img.Stride + x * 3; }
Px px(CImg& img, int x, int y) {
  const std::uint8_t* p = at(img, x, y);
  return {p[0], p[1], p[2]};
}
// Storage coordinates: r from the bottom row.
Px stored(CImg& img, int c, int r) {
  const std::uint8_t* p = img.Bits + r * img.Stride + c * 3;
  return {p[0], p[1], p[2]};
}
void setStored(CImg& img, int c, int r, Px v) { std::memcpy(img.Bits + r * img.Stride + c * 3, v.data(), 3); }

// A pattern that tells every pixel of a source apart.
Px pattern(int x, int y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>((x * 7 + y * 13) >> 3)};
}
void fill(CImg& img) {
  for (int y = 0; y < img.Height; ++y)
    for (int x = 0; x < img.Width; ++x) std::memcpy(at(img, x, y), pattern(x, y).data(), 3);
}
void paint(CImg& img, Px v) {
  for (int y = 0; y < img.Height; ++y)
    for (int x = 0; x < img.Width; ++x) std::memcpy(at(img, x, y), v.data(), 3);
}

constexpr Px kBlack{0, 0, 0};
constexpr Px kGrey{9, 9, 9};

struct ClipCase {
  const char* name;
  int sw, sh, dw, dh;
  int dx, dy, sx, sy, w, h;
  bool cleared;
  // Expected: destination pixel (x, y) shows source pixel (x - ox, y - oy) inside [ox, ox+cw) x [oy, oy+ch).
  int ox, oy, cw, ch, srcX0, srcY0;
};

TEST(CopyImageRect, ClippingTable) {
  const ClipCase cases[] = {
      // Source origin above-left: cleared, rows 0..429 and columns 0..539 land at (100, 50).
      {"negative source origin", 1000, 800, 640, 480, 0, 0, -100, -50, 640, 480, true, 100, 50, 540, 430, 0, 0},
      // Reaching past the source's bottom right: 100 x 100 at the top-left corner, rest black.
      {"past source end", 1000, 800, 640, 480, 0, 0, 900, 700, 640, 480, true, 0, 0, 100, 100, 900, 700},
      // Entirely right of the source.
      {"right of source", 1000, 800, 640, 480, 0, 0, 1000, 0, 640, 480, true, 0, 0, 0, 0, 0, 0},
      // Larger than the destination from (0, 0): clipped, nothing cleared.
      {"overflows destination", 1000, 800, 640, 480, 0, 0, 0, 0, 700, 500, false, 0, 0, 640, 480, 0, 0},
      // Ends exactly at the source's edges: not clipped, not cleared.
      {"exact fit", 1000, 800, 640, 480, 0, 0, 360, 320, 640, 480, false, 0, 0, 640, 480, 360, 320},
      // Small rectangle inside: the rest of the destination keeps what it held.
      {"inside", 100, 80, 64, 48, 10, 5, 20, 30, 16, 8, false, 10, 5, 16, 8, 20, 30},
      // A destination offset stays an offset when the source origin is negative too.
      {"offset and negative origin", 100, 80, 64, 48, 10, 4, -3, -2, 20, 10, true, 13, 6, 17, 8, 0, 0},
      // Overflowing the destination from an offset clears it.
      {"offset overflow", 100, 80, 64, 48, 50, 40, 0, 0, 30, 30, true, 50, 40, 14, 8, 0, 0},
      // Negative destination offsets drop the part that falls outside.
      {"negative destination", 100, 80, 64, 48, -5, -7, 10, 10, 20, 20, false, 0, 0, 15, 13, 15, 17},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    CImg src, dst;
    ASSERT_EQ(src.Create(c.sw, c.sh, 24), 0);
    ASSERT_EQ(dst.Create(c.dw, c.dh, 24), 0);
    fill(src);
    paint(dst, kGrey);
    EXPECT_EQ(CopyImageRect(&dst, c.dx, c.dy, &src, c.sx, c.sy, c.w, c.h), 0);
    const Px outside = c.cleared ? kBlack : kGrey;
    int bad = 0;
    for (int y = 0; y < c.dh && bad < 5; ++y) {
      for (int x = 0; x < c.dw && bad < 5; ++x) {
        const bool in = x >= c.ox && x < c.ox + c.cw && y >= c.oy && y < c.oy + c.ch;
        const Px want = in ? pattern(x - c.ox + c.srcX0, y - c.oy + c.srcY0) : outside;
        if (px(dst, x, y) != want) {
          ADD_FAILURE() << "pixel (" << x << "," << y << ")";
          ++bad;
        }
      }
    }
  }
}

TEST(CopyImageRect, BlockFormAndDepths) {
  CImg src, dst;
  ASSERT_EQ(src.Create(8, 6, 24), 0);
  ASSERT_EQ(dst.Create(8, 6, 24), 0);
  fill(src);
  CopyRectParam p{&dst, 0, 0, &src, 0, 0, 8, 6};
  EXPECT_EQ(CopyImageRectBlock(p), 0);
  EXPECT_EQ(std::memcmp(dst.Bits, src.Bits, static_cast<std::size_t>(src.Stride) * 6), 0);

  // 32-bit pictures copy four bytes a pixel.
  CImg s32, d32;
  ASSERT_EQ(s32.Create(5, 3, 32), 0);
  ASSERT_EQ(d32.Create(5, 3, 32), 0);
  for (int i = 0; i < 5 * 3 * 4; ++i) s32.Bits[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(CopyImageRect(&d32, 1, 0, &s32, 0, 0, 4, 3), 0);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(std::memcmp(d32.Bits + r * 20 + 4, s32.Bits + r * 20, 16), 0);

  // Mixed depths are refused and nothing is written.
  paint(dst, kGrey);
  EXPECT_EQ(CopyImageRect(&dst, 0, 0, &s32, 0, 0, 4, 3), -1);
  EXPECT_EQ(px(dst, 0, 0), kGrey);
}

TEST(Reduce, SamplesFromTheBottomRow) {
  CImg src, dst;
  ASSERT_EQ(src.Create(10, 9, 24), 0);
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 10; ++c) setStored(src, c, r, {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(r), 200});
  ASSERT_EQ(dst.Create(2, 2, 24), 0);
  EXPECT_EQ(Reduce(&dst, &src, 4), 0);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      EXPECT_EQ(stored(dst, c, r), (Px{static_cast<std::uint8_t>(c * 4), static_cast<std::uint8_t>(r * 4), 200}));
}

TEST(ZoomImage, ReductionsMatchSampling) {
  for (int zoom : {125, 250, 500}) {
    SCOPED_TRACE(zoom);
    const int n = 1000 / zoom;
    CImg src, dst;
    ASSERT_EQ(src.Create(67, 45, 24), 0);
    fill(src);
    ASSERT_EQ(dst.Create(67 / n, 45 / n, 24), 0);
    EXPECT_EQ(ZoomImage(&dst, &src, zoom), 0);
    for (int r = 0; r < dst.Height; ++r)
      for (int c = 0; c < dst.Width; ++c) ASSERT_EQ(stored(dst, c, r), stored(src, c * n, r * n)) << c << "," << r;
  }
}

Px mean(Px a, Px b) {
  return {static_cast<std::uint8_t>((a[0] + b[0]) / 2), static_cast<std::uint8_t>((a[1] + b[1]) / 2),
          static_cast<std::uint8_t>((a[2] + b[2]) / 2)};
}

TEST(Enlarge2x, TwoByOne) {
  CImg src, dst;
  ASSERT_EQ(src.Create(2, 1, 24), 0);
  const Px a{10, 20, 30}, b{21, 40, 61};
  setStored(src, 0, 0, a);
  setStored(src, 1, 0, b);
  ASSERT_EQ(dst.Create(4, 2, 24), 0);
  EXPECT_EQ(Enlarge2x(&dst, &src), 0);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(stored(dst, 0, r), a);
    EXPECT_EQ(stored(dst, 1, r), (Px{15, 30, 45}));
    EXPECT_EQ(stored(dst, 2, r), b);
    EXPECT_EQ(stored(dst, 3, r), b);
  }
}

TEST(Enlarge2x, OneByTwo) {
  CImg src, dst;
  ASSERT_EQ(src.Create(1, 2, 24), 0);
  const Px p{1, 2, 3}, q{100, 51, 250};
  setStored(src, 0, 0, p);
  setStored(src, 0, 1, q);
  ASSERT_EQ(dst.Create(2, 4, 24), 0);
  EXPECT_EQ(Enlarge2x(&dst, &src), 0);
  const Px rows[4] = {p, mean(p, q), q, q};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_EQ(stored(dst, c, r), rows[r]) << c << "," << r;
}

// The two passes written out pixel by pixel, on a destination of the given size (odd sizes repeat
// the last column and row).
std::vector<Px> reference(CImg& src, int dw, int dh) {
  const int w = src.Width, h = src.Height;
  std::vector<Px> out(static_cast<std::size_t>(dw) * dh, Px{0, 0, 0});
  auto o = [&](int c, int r) -> Px& { return out[static_cast<std::size_t>(r) * dw + c]; };
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) o(2 * j, 2 * i) = stored(src, j, i);
    for (int j = 0; j + 1 < w; ++j) o(2 * j + 1, 2 * i) = mean(stored(src, j, i), stored(src, j + 1, i));
    for (int c = 2 * w - 1; c < dw; ++c) o(c, 2 * i) = stored(src, w - 1, i);
  }
  for (int j = 0; j + 1 < h; ++j)
    for (int c = 0; c < dw; ++c) o(c, 2 * j + 1) = mean(o(c, 2 * j), o(c, 2 * j + 2));
  for (int r = 2 * h - 1; r < dh; ++r)
    for (int c = 0; c < dw; ++c) o(c, r) = o(c, 2 * h - 2);
  return out;
}

TEST(Enlarge2x, EveryPixelIncludingOddDestinations) {
  struct Size {
    int w, h, dw, dh;
  } sizes[] = {{5, 4, 10, 8}, {7, 3, 15, 7}, {9, 6, 19, 13}, {1, 1, 2, 2}, {1, 1, 3, 3}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " into " << s.dw << "x" << s.dh);
    CImg src, dst;
    ASSERT_EQ(src.Create(s.w, s.h, 24), 0);
    fill(src);
    ASSERT_EQ(dst.Create(s.dw, s.dh, 24), 0);
    paint(dst, {77, 77, 77});  // stale content must not survive
    EXPECT_EQ(Enlarge2x(&dst, &src), 0);
    const std::vector<Px> want = reference(src, s.dw, s.dh);
    for (int r = 0; r < s.dh; ++r)
      for (int c = 0; c < s.dw; ++c) ASSERT_EQ(stored(dst, c, r), want[static_cast<std::size_t>(r) * s.dw + c]) << c << "," << r;
  }
}

TEST(ZoomImage, EnlargementsGoThroughDoubleSteps) {
  CImg src;
  ASSERT_EQ(src.Create(6, 5, 24), 0);
  fill(src);
  for (int zoom : {2000, 4000, 8000}) {
    SCOPED_TRACE(zoom);
    const int f = zoom / 1000;
    CImg want, step;
    want = src;
    for (int k = 1; k < f; k *= 2) {
      ASSERT_EQ(step.Create(want.Width * 2, want.Height * 2, 24), 0);
      const std::vector<Px> ref = reference(want, step.Width, step.Height);
      for (int r = 0; r < step.Height; ++r)
        for (int c = 0; c < step.Width; ++c) setStored(step, c, r, ref[static_cast<std::size_t>(r) * step.Width + c]);
      want = step;
    }
    CImg dst;
    ASSERT_EQ(dst.Create(6 * f, 5 * f, 24), 0);
    const std::size_t live = plat::test::LiveGlobalBlocks();
    EXPECT_EQ(ZoomImage(&dst, &src, zoom), 0);
    EXPECT_EQ(plat::test::LiveGlobalBlocks(), live) << "temporaries released";
    EXPECT_EQ(std::memcmp(dst.Bits, want.Bits, static_cast<std::size_t>(dst.Stride) * dst.Height), 0);
  }
}

TEST(ZoomImage, CopyUnknownZoomAndFailedTemporaries) {
  CImg src, dst;
  ASSERT_EQ(src.Create(6, 5, 24), 0);
  fill(src);
  ASSERT_EQ(dst.Create(24, 20, 24), 0);
  paint(dst, kGrey);
  EXPECT_EQ(ZoomImage(&dst, &src, 300), -1);
  EXPECT_EQ(px(dst, 3, 3), kGrey);
  plat::test::FailNextGlobalAllocs(1);
  EXPECT_EQ(ZoomImage(&dst, &src, 4000), -1);
  EXPECT_EQ(px(dst, 3, 3), kGrey);
  plat::test::FailNextGlobalAllocs(0);

  EXPECT_EQ(ZoomImage(&dst, &src, 1000), 0);
  EXPECT_EQ(dst.Width, 6);
  EXPECT_EQ(dst.Height, 5);
  EXPECT_EQ(std::memcmp(dst.Bits, src.Bits, static_cast<std::size_t>(src.Stride) * 5), 0);
}

}  // namespace
