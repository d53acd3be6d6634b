// The partial-image export: the picture on the clipboard, the save dialog and the BMP file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "AppTitle.h"
#include "DlgFullScreen.h"
#include "measure_fixture.h"
#include "platform/user/files.h"

namespace {
using namespace zeltest;

// Exports the detail view and checks the results against one another: the picture handed to the
// clipboard, the request passed to the save dialog, and the file left on disk. The tests open the
// sample stack, some draw or drag a line, and the export starts from SavePartialImage or Ctrl+B.
// Expected pixels come from the form's own view buffer, so no reference image is stored. Dialog
// answers have to be queued before the export that uses them, and the recorded pictures, dialogs
// and boxes add up within a test.
class Export : public MeasureFixture {
 protected:
  // The detail buffer's rows as the clipboard holds them (bottom row first, rows padded to 4 bytes).
  std::vector<std::uint8_t> ViewRows() const {
    const CImg& v = form_->FViewImg;
    // Rounds a row up to a multiple of 4 bytes: 640 pixels stay at 1920 bytes, while 643 pixels go
    // from 1929 to 1932.
    const int stride = (form_->FViewWidth * 3 + 3) & ~3;
    // Zero filled because the copy below writes only pixel bytes; the padding must compare equal
    // too.
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(stride) * form_->FViewHeight, 0);
    for (int y = 0; y < form_->FViewHeight; ++y)
      std::memcpy(rows.data() + static_cast<std::size_t>(stride) * y, v.Bits + static_cast<std::ptrdiff_t>(v.Stride) * y,
                  static_cast<std::size_t>(form_->FViewWidth) * 3);
    return rows;
  }
  std::vector<std::uint8_t> ReadAll(const std::string& path) {
    // Binary mode keeps line-end translation from altering the bytes. A file that can't be opened
    // reads as an empty vector.
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Export, WithoutALineThePictureIsTheViewAndCancelKeepsTheClipboard) {
  OpenSample();
  form_->SavePartialImage();
  ASSERT_EQ(clip_.pictures.size(), 1u);
  const plat::ClipboardPicture& p = clip_.pictures[0];
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 480);
  EXPECT_EQ(p.bits, ViewRows());
  ASSERT_EQ(files_.shown.size(), 1u);
  const plat::FileDialogRequest& r = files_.shown[0];
  EXPECT_EQ(r.kind, plat::FileDialogKind::Save);
  EXPECT_EQ(r.filterText, "部分画像（.bmp）");
  EXPECT_EQ(r.filterPattern, "*.bmp");
  EXPECT_EQ(r.defaultExtension, "bmp");
  EXPECT_TRUE(r.confirmOverwrite);
  EXPECT_EQ(r.initialFolder, "");
  EXPECT_EQ(r.fileName, "");
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(Export, SavedFileHoldsThePictureWithTheLine) {
  OpenSample();
  form_->FZoom = 1000;
  // Setting FZoom renders nothing by itself, so the view is brought up to date before the line is
  // drawn.
  form_->UpdateView();
  Draw(100, 100, 300, 100);
  const std::string path = dir_ + "/part.bmp";
  files_.answers = {{true, path}};
  form_->SavePartialImage();
  ASSERT_EQ(clip_.pictures.size(), 1u);
  const plat::ClipboardPicture& p = clip_.pictures[0];
  // The line is drawn in red over the view; elsewhere the pixels are the view's.
  const std::vector<std::uint8_t> view = ViewRows();
  const std::size_t onLine = static_cast<std::size_t>(p.stride) * (479 - 100) + 200 * 3;
  EXPECT_EQ(p.bits[onLine], 0);
  EXPECT_EQ(p.bits[onLine + 1], 0);
  EXPECT_EQ(p.bits[onLine + 2], 255);
  const std::size_t far = static_cast<std::size_t>(p.stride) * 20 + 600 * 3;
  EXPECT_EQ(std::memcmp(&p.bits[far], &view[far], 3), 0);
  const std::vector<std::uint8_t> file = ReadAll(path);
  EXPECT_EQ(file, MakeBmpFile(p.width, p.height, p.stride, p.bits.data()));
  // The next export's dialog starts in the folder where this one was left.
  form_->SavePartialImage();
  ASSERT_EQ(files_.shown.size(), 2u);
  EXPECT_EQ(files_.shown[1].initialFolder, dir_);
}

TEST_F(Export, AFileThatCannotBeWrittenIsReportedAndTheClipboardKeepsThePicture) {
  OpenSample();
  const std::string path = dir_ + "/no-such-folder/part.bmp";
  files_.answers = {{true, path}};
  form_->SavePartialImage();
  EXPECT_EQ(clip_.pictures.size(), 1u);
  EXPECT_FALSE(plat::PathExists(path));
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].caption, AppTitle());
  EXPECT_NE(boxes_.shown[0].text.find(path), std::string::npos);
  // An existing file stays whole when the write fails half-way.
  const std::string kept = dir_ + "/kept.bmp";
  ASSERT_EQ(plat::WriteFileAtomic(kept, "old", 3), 0);
  // Affects just the next atomic write, so the file has to be created before this call.
  plat::test::FailNextAtomicWrite(plat::test::WriteStep::Write, 28);
  files_.answers = {{true, kept}};
  form_->SavePartialImage();
  EXPECT_EQ(ReadAll(kept), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(boxes_.shown.size(), 2u);
}

TEST_F(Export, NothingWhileTheLineIsDraggedOrNoViewRuns) {
  form_->FormCreate();
  form_->SavePartialImage();  // nothing open
  EXPECT_TRUE(clip_.pictures.empty());
  ASSERT_EQ(form_->OpenParamFile(StackFile().c_str()), 0);
  Press(mbLeft, ssShift, 10, 10);
  form_->FormKeyDown(VK_B, ssCtrl);  // Ctrl+B during the drag
  EXPECT_TRUE(clip_.pictures.empty());
  // The drag has to end first; otherwise the Ctrl+B below would be ignored as well.
  Release(10, 10);
  form_->FormKeyDown(VK_B, 0);  // B alone
  EXPECT_TRUE(clip_.pictures.empty());
  form_->FormKeyDown(VK_B, ssCtrl);
  EXPECT_EQ(clip_.pictures.size(), 1u);
}

TEST_F(Export, PictureHasTheViewSizeAtX2AndInFullScreen) {
  form_->detailW = 643;
  form_->detailH = 481;
  OpenSample();
  form_->PanelImg2Resize();
  form_->FZoom = 2000;
  form_->UpdateView();
  form_->SavePartialImage();
  ASSERT_EQ(clip_.pictures.size(), 1u);
  // At x2 an image pixel covers two view pixels, so the odd 643 x 481 box yields 642 x 480.
  EXPECT_EQ(clip_.pictures[0].width, 642);
  EXPECT_EQ(clip_.pictures[0].height, 480);

  TFullScreenDlg dlg;
  dlg.Main = form_.get();
  dlg.ScreenSize = QSize(1024, 768);
  dlg.FormShow();
  dlg.FormKeyDown(VK_B, ssCtrl);
  ASSERT_EQ(clip_.pictures.size(), 2u);
  EXPECT_EQ(clip_.pictures[1].width, 1024);
  EXPECT_EQ(clip_.pictures[1].height, 768);
  dlg.Leave();
}

}  // namespace
