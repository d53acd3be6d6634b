// The picture object and the DIB helpers: geometry, palettes, ownership of blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "Cimgmng.h"
#include "Dibutil.h"

namespace {

// Checks how pictures are created, freed, attached and copied, and how the DIB helpers read and
// duplicate raw blocks. The fixture notes the number of live global blocks before a test and
// compares it afterwards. By then the local pictures have been destroyed, so a raw handle must
// have been freed by hand or handed over through Attach. Failure tests arm the allocator to refuse
// its next request and then look at the state left behind.
class ImageObject : public ::testing::Test {
 protected:
  void SetUp() override { live_ = plat::test::LiveGlobalBlocks(); }
  void TearDown() override { EXPECT_EQ(plat::test::LiveGlobalBlocks(), live_) << "a block leaked"; }
  std::size_t live_ = 0;
};

struct Geometry {
  int width, height, bits;
  int stride;
  std::uint32_t imageSize;
  // Header, palette and pixels plus 16 spare bytes that Create adds behind them.
  std::size_t blockSize;
  int paletteEntries;
  // Distance from the header to the first pixel: 40 plus four bytes for each palette entry.
  int bitsOffset;
};

TEST_F(ImageObject, CreateGeometryTable) {
  // Rows are padded to whole 32-bit words. 5 pixels at 24 bits need 15 bytes and take 16, so two
  // rows make 32 and the block 40 + 32 + 16 = 88. 33 pixels at 1 bit spill into a second word,
  // hence a stride of 8.
  const Geometry table[] = {
      {640, 480, 24, 1920, 921600, 921656, 0, 40},
      {5, 2, 24, 16, 32, 40 + 32 + 16, 0, 40},
      {3, 1, 8, 4, 4, 1024 + 40 + 4 + 16, 256, 1064},
      {16, 1, 4, 8, 8, 64 + 40 + 8 + 16, 16, 104},
      {8, 1, 1, 4, 4, 8 + 40 + 4 + 16, 2, 48},
      {7, 3, 32, 28, 84, 40 + 84 + 16, 0, 40},
      {33, 2, 1, 8, 16, 8 + 40 + 16 + 16, 2, 48},
  };
  for (const Geometry& g : table) {
    SCOPED_TRACE(testing::Message() << g.width << "x" << g.height << "x" << g.bits);
    CImg img;
    ASSERT_EQ(img.Create(g.width, g.height, g.bits), 0);
    EXPECT_EQ(img.Valid, 1);
    EXPECT_EQ(img.Width, g.width);
    EXPECT_EQ(img.Height, g.height);
    EXPECT_EQ(img.Stride, g.stride);
    EXPECT_EQ(img.Header.biSize, 40u);
    EXPECT_EQ(img.Header.biPlanes, 1);
    EXPECT_EQ(img.Header.biBitCount, g.bits);
    EXPECT_EQ(img.Header.biCompression, 0u);
    EXPECT_EQ(img.Header.biSizeImage, g.imageSize);
    EXPECT_EQ(img.Header.biClrUsed, static_cast<std::uint32_t>(g.paletteEntries));
    EXPECT_EQ(img.Header.biClrImportant, static_cast<std::uint32_t>(g.paletteEntries));
    EXPECT_EQ(plat::GlobalSize(img.hDib), g.blockSize);
    EXPECT_EQ(plat::GlobalLockCount(img.hDib), 1u) << "a picture keeps its block locked once";
    // This lock raises the count to two and yields the same address; the unlock below brings it
    // back to the one lock the picture holds.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(img.Info), static_cast<std::uint8_t*>(plat::GlobalLock(img.hDib)));
    plat::GlobalUnlock(img.hDib);
    EXPECT_EQ(std::memcmp(img.Info, &img.Header, 40), 0);
    EXPECT_EQ(img.Bits - reinterpret_cast<std::uint8_t*>(img.Info), g.bitsOffset);
    EXPECT_EQ(DibPaletteEntries(img.Info), g.paletteEntries);
    EXPECT_EQ(DibPaletteBytes(img.Info), 4 * g.paletteEntries);
    EXPECT_EQ(DibWidthOf(img.Info), g.width);
    EXPECT_EQ(DibHeightOf(img.Info), g.height);
    // Black pixels and spare bytes.
    const std::uint8_t* end = reinterpret_cast<std::uint8_t*>(img.Info) + g.blockSize;
    // Runs to the end of the block, so the spare bytes behind the last row are covered as well.
    for (const std::uint8_t* p = img.Bits; p < end; ++p) ASSERT_EQ(*p, 0);
  }
}

TEST_F(ImageObject, GreyPalettes) {
  // The step spreads the entries evenly up to white: with 4 bits, entry 15 is 15 * 17 = 255.
  struct Case {
    int bits, entries, step;
  } cases[] = {{1, 2, 255}, {4, 16, 17}, {8, 256, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    CImg img;
    ASSERT_EQ(img.Create(3, 1, c.bits), 0);
    // Adding one to the header pointer skips its 40 bytes and lands on the first palette entry.
    auto* pal = reinterpret_cast<const plat::RGBQUAD*>(img.Info + 1);
    for (int i = 0; i < c.entries; ++i) {
      const auto v = static_cast<std::uint8_t>(i * c.step);
      ASSERT_EQ(pal[i].rgbBlue, v);
      ASSERT_EQ(pal[i].rgbGreen, v);
      ASSERT_EQ(pal[i].rgbRed, v);
      ASSERT_EQ(pal[i].rgbReserved, 0);
    }
    EXPECT_EQ(pal[c.entries - 1].rgbRed, 255);
  }
}

TEST_F(ImageObject, FreeKeepsLastSizeAndRecreateReleasesFirstBlock) {
  CImg img;
  EXPECT_EQ(img.Valid, 0);
  EXPECT_EQ(img.hDib, nullptr);
  EXPECT_EQ(img.Width, 0);
  ASSERT_EQ(img.Create(40, 30, 24), 0);
  // Counted while one picture is held; a second Create must swap blocks and leave this number
  // unchanged.
  const std::size_t withOne = plat::test::LiveGlobalBlocks();
  ASSERT_EQ(img.Create(20, 10, 24), 0);
  EXPECT_EQ(plat::test::LiveGlobalBlocks(), withOne) << "the first block was not released";
  EXPECT_EQ(img.Free(), 0);
  EXPECT_EQ(img.Valid, 0);
  EXPECT_EQ(img.Bits, nullptr);
  EXPECT_EQ(img.hDib, nullptr);
  // Free clears the pointers but not the dimensions, so callers must go by Valid. The stride is 20
  // * 3 = 60.
  EXPECT_EQ(img.Width, 20);
  EXPECT_EQ(img.Height, 10);
  EXPECT_EQ(img.Stride, 60);
}

TEST_F(ImageObject, CreateFailsCleanly) {
  CImg img;
  ASSERT_EQ(img.Create(4, 4, 24), 0);
  plat::test::FailNextGlobalAllocs(1);
  // The earlier 4 x 4 picture is gone too: a failed Create leaves nothing valid behind.
  EXPECT_EQ(img.Create(8, 8, 24), -1);
  EXPECT_EQ(img.Valid, 0);
  EXPECT_EQ(img.Bits, nullptr);
  EXPECT_EQ(img.hDib, nullptr);
  EXPECT_EQ(img.Create(-1, 4, 24), -1);
  EXPECT_EQ(img.Valid, 0);
}

// Builds a block without spare bytes and returns it unlocked. The caller owns it until Attach
// takes it or GlobalFree releases it.
HGLOBAL makeDib(int w, int h, int bits, std::uint32_t imageSize, std::uint32_t clrUsed) {
  const int stride = DibStride(w, bits);
  const int entries = bits == 8 ? 256 : bits == 4 ? 16 : bits == 1 ? 2 : 0;
  // GHND zeroes the memory, so palette and pixels start as zeros.
  HGLOBAL b = plat::GlobalAlloc(plat::GHND, 40 + 4 * entries + static_cast<std::size_t>(stride) * h);
  auto* info = static_cast<BITMAPINFOHEADER*>(plat::GlobalLock(b));
  *info = {};
  info->biSize = 40;
  info->biWidth = w;
  info->biHeight = h;
  info->biPlanes = 1;
  info->biBitCount = static_cast<std::uint16_t>(bits);
  info->biSizeImage = imageSize;
  info->biClrUsed = clrUsed;
  plat::GlobalUnlock(b);
  return b;
}

TEST_F(ImageObject, AttachTakesOverTheBlock) {
  CImg img;
  EXPECT_EQ(img.Attach(nullptr), -1);
  EXPECT_EQ(img.Valid, 0);

  // Image size and colour count are passed as 0 to make Attach work them out: 6 bytes pad to a
  // stride of 8, three rows give 24, and 8 bits mean 256 colours.
  HGLOBAL b = makeDib(6, 3, 8, 0, 0);
  ASSERT_EQ(img.Attach(b), 0);
  EXPECT_EQ(img.Valid, 1);
  EXPECT_EQ(img.hDib, b);
  EXPECT_EQ(img.Width, 6);
  EXPECT_EQ(img.Height, 3);
  EXPECT_EQ(img.Stride, 8);
  EXPECT_EQ(img.Header.biSizeImage, 24u) << "an image size of 0 becomes height x stride";
  EXPECT_EQ(img.Header.biClrUsed, 256u);
  EXPECT_EQ(img.Bits - reinterpret_cast<std::uint8_t*>(img.Info), 40 + 1024);
  EXPECT_EQ(plat::GlobalLockCount(b), 1u);
  // The image releases the block it took (checked by the fixture).
}

TEST_F(ImageObject, DibHelpers) {
  BITMAPINFOHEADER out{};
  EXPECT_EQ(DibCopyHeader(nullptr, &out), 0);
  HGLOBAL b = makeDib(5, 2, 24, 0, 0);
  ASSERT_EQ(DibCopyHeader(b, &out), 1);
  // Copying the header must drop its own lock again, whereas DibLockInfo below leaves the block
  // locked for the caller to unlock.
  EXPECT_EQ(plat::GlobalLockCount(b), 0u);
  EXPECT_EQ(out.biSizeImage, 32u);
  EXPECT_EQ(out.biClrUsed, 0u);
  int w = 0, h = 0, s = 0;
  BITMAPINFOHEADER* info = nullptr;
  std::uint8_t* bits = nullptr;
  ASSERT_EQ(DibLockInfo(b, &w, &h, &s, &info, &bits), 0);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(s, 16);
  EXPECT_EQ(bits, reinterpret_cast<std::uint8_t*>(info) + 40);
  // A nonzero pixel byte lets the comparison of the duplicate tell copied content from a merely
  // zeroed block.
  bits[0] = 0xAB;
  plat::GlobalUnlock(b);
  EXPECT_EQ(DibLockInfo(nullptr, &w), -1);

  EXPECT_EQ(DibDuplicate(nullptr), nullptr);
  HGLOBAL c = DibDuplicate(b);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(plat::GlobalSize(c), plat::GlobalSize(b));
  EXPECT_EQ(plat::GlobalLockCount(c), 0u);
  EXPECT_EQ(plat::GlobalLockCount(b), 0u);
  EXPECT_EQ(std::memcmp(plat::GlobalLock(c), plat::GlobalLock(b), plat::GlobalSize(b)), 0);
  plat::GlobalUnlock(b);
  plat::GlobalUnlock(c);
  plat::test::FailNextGlobalAllocs(1);
  EXPECT_EQ(DibDuplicate(b), nullptr);
  // No picture owns these two blocks, so they must be freed here or the fixture reports a leak.
  plat::GlobalFree(c);
  plat::GlobalFree(b);
}

TEST_F(ImageObject, AssignmentIsADeepCopy) {
  CImg a;
  ASSERT_EQ(a.Create(7, 5, 24), 0);
  // Fills the row padding too: 21 bytes of pixels take a stride of 24, so 120 bytes are written,
  // with values wrapping at 256.
  for (int i = 0; i < a.Stride * a.Height; ++i) a.Bits[i] = static_cast<std::uint8_t>(i * 7);
  CImg b;
  // The target already owns a block, which the assignment has to release.
  ASSERT_EQ(b.Create(2, 2, 24), 0);
  b = a;
  EXPECT_EQ(b.Valid, 1);
  EXPECT_NE(b.hDib, a.hDib);
  EXPECT_NE(b.Bits, a.Bits);
  EXPECT_EQ(b.Width, 7);
  EXPECT_EQ(b.Height, 5);
  EXPECT_EQ(b.Stride, a.Stride);
  EXPECT_EQ(std::memcmp(&b.Header, &a.Header, 40), 0);
  EXPECT_EQ(std::memcmp(b.Bits, a.Bits, static_cast<std::size_t>(a.Stride) * a.Height), 0);
  EXPECT_EQ(b.Bits - reinterpret_cast<std::uint8_t*>(b.Info), 40);
  EXPECT_EQ(plat::GlobalLockCount(b.hDib), 1u);

  const std::uint8_t* before = a.Bits;
  a = a;  // onto itself: nothing happens
  EXPECT_EQ(a.Bits, before);
  EXPECT_EQ(a.Valid, 1);

  CImg empty;
  // Assigning an empty picture empties the target rather than leaving its old pixels.
  b = empty;
  EXPECT_EQ(b.Valid, 0);
  EXPECT_EQ(b.hDib, nullptr);
}

TEST_F(ImageObject, FailedCopyLeavesAnEmptyPicture) {
  CImg a, b;
  ASSERT_EQ(a.Create(4, 4, 24), 0);
  ASSERT_EQ(b.Create(4, 4, 24), 0);
  // Refuses the allocation the copy needs; the target then ends empty, without its former picture.
  plat::test::FailNextGlobalAllocs(1);
  b = a;
  EXPECT_EQ(b.Valid, 0);
  EXPECT_EQ(b.Bits, nullptr);
  EXPECT_EQ(b.hDib, nullptr);
}

}  // namespace
