// The frame's header, the row flip, the copy into the caller's buffer and the template's conversion.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "capturedlg/CaptureDlg.h"
#include "capturedlg/CaptureFrame.h"

using namespace capdlg;

// Checks the helpers that describe, flip and copy a captured frame, and the conversion of dialog
// units to pixels. Each is called directly, without a dialog or board. Small or counted-up buffers
// give neighbouring bytes or pixels different values, so a misplaced one shows up.
TEST(FrameHeader, DescribesABottomUp32BitFrame) {
  for (int width : {640, 720}) {
    const plat::BITMAPINFOHEADER h = MakeFrameHeader(width);
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, width);
    EXPECT_EQ(h.biHeight, 480);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 32);
    EXPECT_EQ(h.biCompression, plat::BI_RGB);
    EXPECT_EQ(h.biSizeImage, static_cast<std::uint32_t>(width) * 1920);
    EXPECT_EQ(h.biXPelsPerMeter | h.biYPelsPerMeter | static_cast<std::int32_t>(h.biClrUsed | h.biClrImportant), 0);
  }
}

TEST(FrameRows, FlipSwapsEveryRowWithItsMirrorOnce) {
  // The odd height has a middle row, row 2 of 5, that must stay in place.
  for (int height : {480, 5}) {
    SCOPED_TRACE(height);
    const int width = 720;
    std::vector<std::uint32_t> frame(static_cast<std::size_t>(width) * height);
    std::iota(frame.begin(), frame.end(), 0u);
    const std::vector<std::uint32_t> before = frame;
    FlipRows(frame.data(), width, height);
    for (int y = 0; y < height; ++y)
      for (int x : {0, width - 1})
        ASSERT_EQ(frame[y * width + x], before[(height - 1 - y) * width + x]) << y;
    FlipRows(frame.data(), width, height);
    EXPECT_EQ(frame, before);
  }
}

TEST(FrameCopy, ThirtyTwoBitsCopiesWholeEveryOtherDepthKeepsThreeBytes) {
  const int width = 3, height = 2;
  std::vector<std::uint8_t> frame(width * height * 4);
  std::iota(frame.begin(), frame.end(), std::uint8_t{1});
  for (int bpp : {32, 24, 16, 8, 0, -1, 33}) {
    SCOPED_TRACE(bpp);
    const std::size_t bytes = bpp == 32 ? frame.size() : width * height * 3;
    EXPECT_EQ(OutputBytes(640, bpp), bpp == 32 ? 1'228'800u : 921'600u);
    std::vector<std::uint8_t> out(bytes + 4, 0xEE);
    CopyFrameOut(frame.data(), width, height, bpp, out.data());
    for (std::size_t i = 0; i < bytes; ++i) {
      // Three-byte output skips every fourth source byte: output byte 4 is pixel 1, byte 1, and
      // comes from source byte 5.
      const std::size_t src = bpp == 32 ? i : (i / 3) * 4 + i % 3;
      ASSERT_EQ(out[i], frame[src]) << i;
    }
    for (std::size_t i = bytes; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
  }
}

TEST(DialogUnits, ConvertWithTheFontsBaseUnitsRoundingHalvesAway) {
  const DialogBaseUnits b{6, 12};
  // Horizontal units are scaled by 6/4 and vertical ones by 12/8: the bottom edge 121 gives 181.5,
  // rounded to 182, less the top 69 is 113.
  EXPECT_EQ(MapDialogRect(QRect(6, 46, 140, 75), b), QRect(9, 69, 210, 113));
  EXPECT_EQ(MapDialogRect(QRect(0, 0, 369, 269), b), QRect(0, 0, 554, 404));
  // Edges are converted, not sizes: right edge 251 gives 439, less 352 is 87, whereas 50 units
  // alone would round to 88.
  EXPECT_EQ(MapDialogRect(QRect(201, 20, 50, 14), DialogBaseUnits{7, 17}), QRect(352, 43, 87, 29));
}
