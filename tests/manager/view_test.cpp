// Rendering, overview, sizes, marks and the record of the image-set manager, on pictures made in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppTitle.h"
#include "Cimgmng.h"
#include "Imageproc.h"
#include "platform/user/gmem.h"
#include "platform/user/msgbox.h"

namespace {

// Every byte different and not zero, so that a wrong sample, a shifted row or a missed clear shows.
void fillPattern(CImg& img, unsigned seed) {
  for (int r = 0; r < img.Height; ++r)
    for (int b = 0; b < img.Stride; ++b)
      img.Bits[static_cast<std::size_t>(r) * img.Stride + b] =
          static_cast<std::uint8_t>(1 + (r * 131 + b * 7 + seed * 29 + (r * b) % 13) % 250);
}

std::vector<std::uint8_t> pixels(const CImg& img) {
  return std::vector<std::uint8_t>(img.Bits, img.Bits + static_cast<std::size_t>(img.Height) * img.Stride);
}

// The render as the viewer first defined it: the source rectangle copied into a picture of its own
// size, then zoomed into the view (at x1 the rectangle copied straight into the view).
std::vector<std::uint8_t> reference(CImg& src, int dw, int dh, int zoom, int sx, int sy, int sw, int sh) {
  CImg dst;
  dst.Create(dw, dh, 24);
  fillPattern(dst, 7);
  if (zoom == 1000) {
    CopyImageRectBlock({&dst, 0, 0, &src, sx, sy, sw, sh});
  } else {
    CImg t;
    t.Create(sw, sh, 24);
    CopyImageRectBlock({&t, 0, 0, &src, sx, sy, sw, sh});
    ZoomImage(&dst, &t, zoom);
  }
  return pixels(dst);
}

class ManagerView : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetMessageBoxService(&boxes_);
    live_ = plat::test::LiveGlobalBlocks();
    mng_ = std::make_unique<CImgMng>();
  }
  void TearDown() override {
    plat::test::FailNextGlobalAllocs(0);
    mng_.reset();
    EXPECT_EQ(plat::test::LiveGlobalBlocks(), live_) << "a picture leaked";
    plat::SetMessageBoxService(nullptr);
  }
  CImg& slot(int k, int w, int h, unsigned seed = 1) {
    mng_->Img[k].Create(w, h, 24);
    fillPattern(mng_->Img[k], seed);
    return mng_->Img[k];
  }
  std::vector<std::uint8_t> render(int dw, int dh, int zoom, int sx, int sy, int sw, int sh, int* result = nullptr) {
    CImg dst;
    dst.Create(dw, dh, 24);
    fillPattern(dst, 7);
    mng_->SetZoom(zoom);
    mng_->SetSrcOrigin(sx, sy);
    mng_->SetSrcExtent(sw, sh);
    const int r = mng_->MakeViewImage(&dst);
    if (result) *result = r;
    return pixels(dst);
  }

  plat::RecordingMessageBoxes boxes_;
  std::size_t live_ = 0;
  std::unique_ptr<CImgMng> mng_;
};

constexpr int kZooms[] = {125, 250, 500, 1000, 2000, 4000, 8000};

TEST_F(ManagerView, EveryZoomEqualsCopyThenZoomPixelForPixel) {
  CImg& src = slot(0, 37, 29);
  mng_->SetFocus(0);
  struct Size {
    int w, h;
  } sizes[] = {{16, 12}, {15, 11}, {1, 1}};
  int checked = 0;
  for (int zoom : kZooms) {
    for (Size d : sizes) {
      // The view's own rectangle, and ones too small and too large for it.
      const int vw = std::max(1, d.w * 1000 / zoom), vh = std::max(1, d.h * 1000 / zoom);
      const int extents[][2] = {{vw, vh}, {vw + 3, vh + 5}, {std::max(1, vw - 2), std::max(1, vh - 1)}, {60, 45}};
      for (auto e : extents) {
        // Inside, reaching out on each side and at the corners, and wholly outside.
        const int origins[][2] = {{0, 0},      {5, 3},    {-4, -3},    {37 - e[0] / 2, 29 - e[1] / 2},
                                  {-e[0] + 1, 2}, {3, -e[1] + 1}, {40, 1},   {1, 30},
                                  {-e[0] - 2, -e[1]}, {36, 28}};
        for (auto o : origins) {
          int result = -7;
          const auto got = render(d.w, d.h, zoom, o[0], o[1], e[0], e[1], &result);
          const auto want = reference(src, d.w, d.h, zoom, o[0], o[1], e[0], e[1]);
          ASSERT_EQ(result, 0);
          ASSERT_EQ(got, want) << "zoom " << zoom << " view " << d.w << "x" << d.h << " rect (" << o[0] << ","
                               << o[1] << ") " << e[0] << "x" << e[1];
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 7 * 3 * 4 * 10);
}

TEST_F(ManagerView, FullSizeViewsEqualTheReference) {
  // A 640 x 480 view of a 700 x 500 picture at x2 from a 320 x 240 rectangle inside it, and the other
  // zooms from rectangles of the view's size reaching out of the picture.
  CImg& src = slot(3, 700, 500, 4);
  mng_->SetFocus(3);
  EXPECT_EQ(render(640, 480, 2000, 100, 60, 320, 240), reference(src, 640, 480, 2000, 100, 60, 320, 240));
  for (int zoom : kZooms) {
    const int sw = 640 * 1000 / zoom, sh = 480 * 1000 / zoom;
    EXPECT_EQ(render(640, 480, zoom, 700 - sw / 2 - 30, -sh / 3, sw, sh),
              reference(src, 640, 480, zoom, 700 - sw / 2 - 30, -sh / 3, sw, sh))
        << zoom;
  }
}

TEST_F(ManagerView, ReductionsNeedNoMemoryOfTheRectanglesSize) {
  // At x1/8 a view covers 64 times its own pixels of the source; no allocation may be needed at all.
  CImg& src = slot(0, 1600, 1200, 2);
  mng_->SetFocus(0);
  for (int zoom : {125, 250, 500}) {
    const int n = 1000 / zoom;
    const auto want = reference(src, 640, 360, zoom, -300, -200, 640 * n, 360 * n);
    CImg dst;
    dst.Create(640, 360, 24);
    fillPattern(dst, 7);
    mng_->SetZoom(zoom);
    mng_->SetSrcOrigin(-300, -200);
    mng_->SetSrcExtent(640 * n, 360 * n);
    plat::test::FailNextGlobalAllocs(1000);
    const int result = mng_->MakeViewImage(&dst);
    plat::test::FailNextGlobalAllocs(0);
    EXPECT_EQ(result, 0) << zoom;
    EXPECT_EQ(pixels(dst), want) << zoom;
  }
}

TEST_F(ManagerView, EnlargementWithoutMemoryGivesBlackAndAnError) {
  slot(0, 40, 30);
  mng_->SetFocus(0);
  for (int zoom : {2000, 4000, 8000}) {
    CImg dst;
    dst.Create(16, 12, 24);
    fillPattern(dst, 7);
    mng_->SetZoom(zoom);
    mng_->SetSrcOrigin(2, 2);
    mng_->SetSrcExtent(16000 / zoom, 12000 / zoom);
    plat::test::FailNextGlobalAllocs(1);
    EXPECT_NE(mng_->MakeViewImage(&dst), 0) << zoom;
    plat::test::FailNextGlobalAllocs(0);
    EXPECT_EQ(pixels(dst), std::vector<std::uint8_t>(static_cast<std::size_t>(12) * dst.Stride, 0)) << zoom;
  }
}

TEST_F(ManagerView, EmptySlotEmptyDestinationAndForeignZoom) {
  CImg dst;
  dst.Create(16, 12, 24);
  fillPattern(dst, 7);
  mng_->SetFocus(2);  // never loaded
  EXPECT_EQ(mng_->MakeViewImage(&dst), 99);
  EXPECT_EQ(pixels(dst), std::vector<std::uint8_t>(static_cast<std::size_t>(12) * dst.Stride, 0));
  mng_->SetFocus(16);  // no such slot renders as an empty one
  fillPattern(dst, 7);
  EXPECT_EQ(mng_->MakeViewImage(&dst), 99);
  EXPECT_EQ(pixels(dst), std::vector<std::uint8_t>(static_cast<std::size_t>(12) * dst.Stride, 0));

  // Nothing is written through an empty picture, whatever the slot holds.
  slot(0, 40, 30);
  mng_->SetFocus(0);
  CImg none;
  for (int zoom : kZooms) {
    mng_->SetZoom(zoom);
    EXPECT_NE(mng_->MakeViewImage(&none), 0);
    EXPECT_NE(mng_->MakeViewImage(nullptr), 0);
  }
  mng_->SetFocus(5);
  EXPECT_NE(mng_->MakeViewImage(&none), 0);

  // A zoom no view step has (taken from a foreign mark) leaves the view as it was.
  mng_->SetFocus(0);
  EXPECT_EQ(render(16, 12, 300, 0, 0, 16, 12), [&] {
    fillPattern(dst, 7);
    return pixels(dst);
  }());
}

TEST_F(ManagerView, OverviewSamplesImageZero) {
  CImg& src = slot(0, 1000, 800, 3);
  EXPECT_EQ(mng_->MakeOverview(4), 0);
  CImg* ov = nullptr;
  EXPECT_EQ(mng_->GetOverviewImage(&ov), 0);
  ASSERT_EQ(ov, &mng_->OverviewImg);
  ASSERT_TRUE(ov->Valid);
  EXPECT_EQ(ov->Width, 250);
  EXPECT_EQ(ov->Height, 200);
  EXPECT_EQ(ov->Header.biBitCount, 24);
  for (int r = 0; r < 200; ++r)
    for (int c = 0; c < 250; ++c)
      ASSERT_EQ(0, std::memcmp(ov->Bits + r * ov->Stride + c * 3, src.Bits + r * 4 * src.Stride + c * 4 * 3, 3))
          << r << "," << c;

  // Wider than any fixed row buffer of the first design, at steps 1 and 7 (truncating sizes).
  CImg& wide = slot(0, 9001, 15, 5);
  for (int step : {1, 7}) {
    ASSERT_EQ(mng_->MakeOverview(step), 0);
    ASSERT_EQ(ov->Width, 9001 / step);
    ASSERT_EQ(ov->Height, 15 / step);
    for (int r = 0; r < ov->Height; ++r)
      for (int c = 0; c < ov->Width; ++c)
        ASSERT_EQ(0, std::memcmp(ov->Bits + r * ov->Stride + c * 3,
                                 wide.Bits + static_cast<std::size_t>(r) * step * wide.Stride + c * step * 3, 3));
  }

  // Its memory cannot be had: -1, left empty.
  plat::test::FailNextGlobalAllocs(1);
  EXPECT_EQ(mng_->MakeOverview(2), -1);
  EXPECT_FALSE(ov->Valid);
  EXPECT_EQ(mng_->MakeOverview(0), -1);
  EXPECT_FALSE(ov->Valid);

  // Without image 0: 99 and an empty overview.
  ASSERT_EQ(mng_->MakeOverview(3), 0);
  mng_->Img[0].Free();
  EXPECT_EQ(mng_->MakeOverview(3), 99);
  EXPECT_FALSE(ov->Valid);
}

TEST_F(ManagerView, ImageSizesFreeAllAndTheOverviewStaying) {
  slot(0, 40, 30);
  slot(1, 50, 20);
  slot(2, 60, 10);
  mng_->Count = 4;  // slot 3 never held an image
  mng_->Img[1].Free();
  int w = -5, h = -6;
  EXPECT_EQ(mng_->GetImageSize(1, &w, &h), 0);
  EXPECT_EQ(w, 50);
  EXPECT_EQ(h, 20);
  EXPECT_EQ(mng_->GetImageSize(3, &w, &h), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  w = h = -5;
  for (int bad : {4, -1, 16, 100}) {
    EXPECT_EQ(mng_->GetImageSize(bad, &w, &h), -1) << bad;
    EXPECT_EQ(w, -5);
    EXPECT_EQ(h, -5);
  }
  ASSERT_EQ(mng_->MakeOverview(2), 0);
  EXPECT_EQ(mng_->FreeAll(), 0);
  EXPECT_EQ(mng_->Count, 0);
  for (const CImg& img : mng_->Img) EXPECT_FALSE(img.Valid);
  EXPECT_TRUE(mng_->OverviewImg.Valid);
  EXPECT_EQ(mng_->GetImageSize(0, &w, &h), -1);
}

MarkRecord mark(int x, int used) {
  MarkRecord m;
  std::memset(&m, 0xA5, sizeof m);  // every byte is copied, reserved ones too
  m.Used = used;
  m.X = x;
  std::snprintf(m.Note, sizeof m.Note, "note %d", x);
  return m;
}

TEST_F(ManagerView, AddMarkFillsTheFirstFreeSlot) {
  std::memset(&mng_->Prm, 0, sizeof mng_->Prm);
  mng_->Prm.Mark[0].Used = 1;
  mng_->Prm.Mark[2].Used = 5;  // any non-zero value is in use
  EXPECT_EQ(mng_->GetFreeMarkNo(), 1);
  const MarkRecord m = mark(11, 0);
  EXPECT_EQ(mng_->AddMark(&m), 0);
  MarkRecord want = m;
  want.Used = 1;
  EXPECT_EQ(0, std::memcmp(&mng_->Prm.Mark[1], &want, sizeof want));
  EXPECT_EQ(mng_->Prm.Mark[2].Used, 5);
  EXPECT_EQ(mng_->GetFreeMarkNo(), 3);
  for (int k = 3; k < 10; ++k) {
    const MarkRecord n = mark(k, 9);
    EXPECT_EQ(mng_->AddMark(&n), 0);
    EXPECT_EQ(mng_->Prm.Mark[k].Used, 1);
    EXPECT_EQ(mng_->Prm.Mark[k].X, k);
  }
  EXPECT_EQ(mng_->GetFreeMarkNo(), -1);
  PrmRecord before = mng_->Prm;
  const MarkRecord extra = mark(99, 0);
  EXPECT_EQ(mng_->AddMark(&extra), 99);
  EXPECT_EQ(0, std::memcmp(&before, &mng_->Prm, sizeof before));
}

TEST_F(ManagerView, RecordInAndOutAndSaved) {
  PrmRecord rec;
  for (std::size_t i = 0; i < sizeof rec; ++i) reinterpret_cast<unsigned char*>(&rec)[i] = static_cast<unsigned char>(i * 37 + 1);
  rec.ImageCount = 77;  // copied unchecked
  EXPECT_EQ(mng_->SetPrm(&rec), 0);
  EXPECT_EQ(0, std::memcmp(&mng_->Prm, &rec, sizeof rec));
  PrmRecord out;
  std::memset(&out, 0, sizeof out);
  EXPECT_EQ(mng_->GetPrm(&out), 0);
  EXPECT_EQ(0, std::memcmp(&out, &rec, sizeof rec));

  // Saved as the file's 7128 little-endian bytes; read back as the same record.
  PrmRecord valid = NewPrmRecord();
  valid.ImageCount = 2;
  std::snprintf(valid.Folder, sizeof valid.Folder, "/data/stack");
  std::snprintf(valid.FileName[0], PrmPathSize, "a.jpg");
  std::snprintf(valid.FileName[1], PrmPathSize, "b.jpg");
  std::snprintf(valid.Title, sizeof valid.Title, "title");
  mng_->SetPrm(&valid);
  const std::string dir = (std::filesystem::temp_directory_path() / ("zelmng_save_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/saved.mic";
  EXPECT_EQ(mng_->SavePrm(file.c_str()), 0);
  EXPECT_EQ(std::filesystem::file_size(file), PrmRecordSize);
  PrmRecord back;
  ASSERT_EQ(ReadPrmFile(file.c_str(), &back), 0);
  EXPECT_EQ(0, std::memcmp(&back, &valid, sizeof back));
  EXPECT_TRUE(boxes_.shown.empty());

  // A failed write passes the writer's message and -1 on.
  EXPECT_EQ(mng_->SavePrm((dir + "/missing/folder.mic").c_str()), -1);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text.rfind("ファイルを保存できません。", 0), 0u);
  EXPECT_EQ(boxes_.shown[0].caption, AppTitle());
  std::filesystem::remove_all(dir);
}

}  // namespace
