// The main window's marks and builder commands on the sample stack: registering, picking from the list,
// zooming from it, the jump to the overview, and the image and text edits with their reload.
#include <gtest/gtest.h>

#include <cstring>

#include "Env.h"
#include "fakes.h"
#include "fixture.h"
#include "platform/user/cp932.h"

namespace {
using namespace zeltest;

class MainMarks : public ViewerFixture {
 protected:
  void SetUp() override {
    ViewerFixture::SetUp();
    form_ = std::make_unique<FakeForm>(ExePath());
    form_->FormCreate();
    ASSERT_EQ(form_->OpenParamFile(StackFile().c_str()), 0);
    ASSERT_EQ(form_->FMarkCount, 3);
    boxes_.shown.clear();
  }
  void TearDown() override {
    if (form_ && form_->FLoaded) form_->CloseImageSet();
    form_.reset();
    FreeImageDuz();
    ViewerFixture::TearDown();
  }
  void Click(TMouseButton b, int row) { form_->StringGrid1MouseDown(nullptr, b, 0, 30, FakeForm::RowY(row)); }
  std::vector<std::string> Row(int r) {
    std::vector<std::string> v;
    for (int c = 0; c < 6; ++c) v.push_back(form_->Cell(r, c));
    return v;
  }
  std::unique_ptr<FakeForm> form_;
  FakeMarkDlg markDlg_;
  FakeParamDlg paramDlg_;
};

TEST_F(MainMarks, RegisterTakesTheViewIntoTheFirstFreeSlot) {
  form_->FCenterX = 321;
  form_->FCenterY = 7;
  form_->FFocus = 4;
  form_->FZoom = 2000;
  markDlg_.onShow = [](FakeMarkDlg& d) {
    EXPECT_EQ(d.FMarkIndex, 3);
    EXPECT_EQ(d.FMark.Used, 0);
    EXPECT_EQ(d.labels[0], "X: 321");
    EXPECT_EQ(d.labels[2], "焦点: 5");
    EXPECT_EQ(d.labels[3], "倍率:  x2");
    EXPECT_EQ(d.color, 0);
    d.note = "新しい印";
    d.color = 3;
    d.OKBtnClick();
    return mrOk;
  };
  form_->FModified = 0;
  const int paints = form_->overviewPaints;
  form_->ActionRegMarkExecute();
  const MarkRecord& m = ImgMng.Prm.Mark[3];
  EXPECT_EQ(m.Used, 1);
  EXPECT_EQ(m.X, 321);
  EXPECT_EQ(m.Y, 7);
  EXPECT_EQ(m.Focus, 4);
  EXPECT_EQ(m.Zoom, 2000);
  EXPECT_EQ(m.Color, 3);
  EXPECT_EQ(Row(4), (std::vector<std::string>{"4", "  321", "    7", " 5", " x2", "新しい印"}));
  EXPECT_EQ(form_->FMarkCount, 4);
  EXPECT_EQ(form_->FModified, 1);
  EXPECT_GT(form_->overviewPaints, paints);

  // Cancel registers nothing.
  form_->FModified = 0;
  markDlg_.onShow = [](FakeMarkDlg&) { return mrCancel; };
  form_->ActionRegMarkExecute();
  EXPECT_EQ(ImgMng.Prm.Mark[4].Used, 0);
  EXPECT_EQ(form_->FModified, 0);
  EXPECT_EQ(form_->FMarkCount, 4);
}

TEST_F(MainMarks, AnEleventhMarkIsRefused) {
  for (int i = 0; i < 7; ++i) form_->ActionRegMarkExecute();
  ASSERT_EQ(form_->FMarkCount, 10);
  EXPECT_TRUE(boxes_.shown.empty());
  PrmRecord before;
  ImgMng.GetPrm(&before);
  form_->ActionRegMarkExecute();
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "マークはこれ以上登録できません。");
  EXPECT_EQ(boxes_.shown[0].caption, "sample.mic - ゼルモーラ");
  EXPECT_EQ(markDlg_.shows, 7);
  EXPECT_EQ(std::memcmp(&before, &ImgMng.Prm, sizeof before), 0);
}

TEST_F(MainMarks, LeftClicksReturnToTheMarkThenZoomIn) {
  const MarkRecord m = ImgMng.Prm.Mark[0];  // focus 2, zoom 1000
  Click(mbLeft, 1);
  EXPECT_EQ(form_->FSelMarkRow, 1);
  EXPECT_EQ(form_->FFocus, m.Focus);
  EXPECT_EQ(form_->FZoom, 1000);
  EXPECT_EQ(form_->FCenterX, m.X);
  EXPECT_EQ(form_->FCenterY, m.Y);
  EXPECT_EQ(form_->FViewMoved, 0);
  Click(mbLeft, 1);
  EXPECT_EQ(form_->FZoom, 2000);
  Click(mbLeft, 1);
  EXPECT_EQ(form_->FZoom, 4000);
  // A right click on another row does nothing; on the picked one it zooms out.
  Click(mbRight, 2);
  EXPECT_EQ(form_->FZoom, 4000);
  Click(mbRight, 1);
  EXPECT_EQ(form_->FZoom, 2000);
  // Once the view was moved, the row returns to the mark again.
  form_->PaintBoxSmallMouseMove(&form_, 0, 3, 3);
  EXPECT_EQ(form_->FViewMoved, 1);
  Click(mbLeft, 1);
  EXPECT_EQ(form_->FZoom, 1000);
  EXPECT_EQ(form_->FCenterX, m.X);
  EXPECT_EQ(form_->FViewMoved, 0);
  // Another row picks its own mark.
  Click(mbLeft, 2);
  EXPECT_EQ(form_->FSelMarkRow, 2);
  EXPECT_EQ(form_->FFocus, ImgMng.Prm.Mark[1].Focus);
  EXPECT_EQ(form_->FZoom, 2000);
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(MainMarks, ClicksOutsideTheMarksOnlyMoveTheFocus) {
  const int renders = form_->RenderCount, focus = form_->memoFocus;
  Click(mbLeft, 0);   // header
  Click(mbLeft, 4);   // below the last mark
  form_->StringGrid1MouseDown(nullptr, mbLeft, 0, 500, FakeForm::RowY(1));  // beside the cells
  form_->StringGrid1MouseDown(nullptr, mbRight, 0, 30, 300);                // below the cells
  form_->StringGrid1MouseDown(nullptr, mbMiddle, 0, 30, FakeForm::RowY(1)); // nothing picked
  EXPECT_EQ(form_->RenderCount, renders);
  EXPECT_EQ(form_->FSelMarkRow, -1);
  EXPECT_EQ(form_->memoFocus, focus + 5);
  EXPECT_EQ(pointer_.Moves, 1);  // only the view's start moved it

  // Before the view starts nothing happens at all.
  form_->FStarted = 0;
  Click(mbLeft, 1);
  EXPECT_EQ(form_->memoFocus, focus + 5);
  EXPECT_EQ(form_->FSelMarkRow, -1);
}

TEST_F(MainMarks, AMarkWithoutItsImageIsRefused) {
  Click(mbLeft, 1);
  const int focus = form_->FFocus, zoom = form_->FZoom, cx = form_->FCenterX;
  ImgMng.Prm.Mark[2].Focus = ImgMng.Count;
  Click(mbLeft, 3);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "指定された焦点の画像がありません。");
  ImgMng.Prm.Mark[2].Focus = -1;
  Click(mbLeft, 3);
  EXPECT_EQ(boxes_.shown.size(), 2u);
  EXPECT_EQ(form_->FSelMarkRow, 1);
  EXPECT_EQ(form_->FFocus, focus);
  EXPECT_EQ(form_->FZoom, zoom);
  EXPECT_EQ(form_->FCenterX, cx);
}

TEST_F(MainMarks, MiddleClickPutsTheCursorOnThePickedMark) {
  Click(mbLeft, 2);
  form_->PaintBoxSmallMouseMove(&form_, 0, 1, 1);
  const int zoom = form_->FZoom, focus = form_->FFocus;
  Click(mbMiddle, 3);  // the row does not matter
  const MarkRecord& m = ImgMng.Prm.Mark[1];
  const int step = form_->FOverviewStep;
  EXPECT_EQ(form_->FOverviewX, m.X / step);
  EXPECT_EQ(form_->FOverviewY, m.Y / step);
  EXPECT_EQ(pointer_.X, form_->overviewRect.Left + m.X / step);
  EXPECT_EQ(pointer_.Y, form_->overviewRect.Top + m.Y / step);
  EXPECT_EQ(form_->FZoom, zoom);
  EXPECT_EQ(form_->FFocus, focus);
  // Tab over the list does the same.
  pointer_.X = 150, pointer_.Y = 450;
  const int moves = pointer_.Moves;
  form_->FormKeyDown(VK_TAB, 0);
  EXPECT_EQ(pointer_.Moves, moves + 1);
  EXPECT_EQ(pointer_.X, form_->overviewRect.Left + m.X / step);
}

TEST_F(MainMarks, TextEditStoresTitleCommentAndMarks) {
  Click(mbLeft, 1);
  paramDlg_.onShow = [](FakeParamDlg& d) {
    EXPECT_EQ(d.FMode, pmText);
    d.title = "新題";
    d.comment = "一\r\n二";
    d.markRow = 2;
    d.Button6Click();  // mark 2 of 3
    d.OKBtnClick();
    return d.ModalResult;
  };
  form_->FModified = 0;
  const int renders = form_->RenderCount, paints = form_->overviewPaints;
  form_->ActionCmtEditExecute();
  EXPECT_EQ(form_->title, *plat::Utf8ToCp932("新題"));
  EXPECT_EQ(form_->comment, *plat::Utf8ToCp932("一\r\n二"));
  EXPECT_EQ(form_->FMarkCount, 2);
  EXPECT_EQ(form_->Cell(3, 0), "");
  EXPECT_EQ(form_->Cell(2, 0), "2");
  EXPECT_EQ(ImgMng.Prm.Mark[2].Used, 0);
  EXPECT_EQ(form_->FViewMoved, 1);
  EXPECT_EQ(form_->FModified, 1);
  EXPECT_EQ(form_->FSelMarkRow, 1);
  EXPECT_EQ(form_->RenderCount, renders);  // nothing reloaded
  EXPECT_GT(form_->overviewPaints, paints);

  // OK without a change, and Cancel, change nothing.
  form_->FModified = 0;
  form_->FViewMoved = 0;
  paramDlg_.onShow = nullptr;
  form_->ActionCmtEditExecute();
  paramDlg_.onShow = [](FakeParamDlg& d) {
    d.title = "捨てる";
    return mrCancel;
  };
  form_->ActionCmtEditExecute();
  EXPECT_EQ(paramDlg_.shows, 3);
  EXPECT_EQ(form_->FModified, 0);
  EXPECT_EQ(form_->FViewMoved, 0);
  EXPECT_EQ(std::string(ImgMng.Prm.Title), *plat::Utf8ToCp932("新題"));
}

TEST_F(MainMarks, ImageEditReloadsOnlyAChangedRecord) {
  // OK on the record as loaded rebuilds it byte for byte: nothing is reloaded.
  form_->FModified = 0;
  const int renders = form_->RenderCount;
  form_->ActionMakeParamExecute();
  EXPECT_EQ(paramDlg_.shows, 1);
  EXPECT_EQ(paramDlg_.FMode, pmImages);
  EXPECT_EQ(form_->FModified, 0);
  EXPECT_EQ(form_->RenderCount, renders);

  // A record of another version is rewritten, and the set reloads from it.
  ImgMng.Prm.Version = 201;
  form_->FSelMarkRow = 2;
  form_->ActionMakeParamExecute();
  EXPECT_EQ(ImgMng.Prm.Version, 200);
  EXPECT_EQ(form_->FModified, 1);
  EXPECT_EQ(form_->FLoaded, 1);
  EXPECT_EQ(form_->FBusy, 0);
  EXPECT_EQ(form_->FSelMarkRow, -1);  // the view restarted
  EXPECT_EQ(form_->FZoom, 500);
  EXPECT_EQ(form_->abortHidden, 1);
  EXPECT_TRUE(form_->abortShown);
  EXPECT_FALSE(form_->progressShown);
  EXPECT_GT(form_->RenderCount, renders);

  // Swapping the first two images reloads them in the new order.
  const std::string first = ImgMng.Prm.FileName[0], second = ImgMng.Prm.FileName[1];
  paramDlg_.onShow = [](FakeParamDlg& d) {
    d.imgRow = 2;
    d.Button3Click();
    d.OKBtnClick();
    return d.ModalResult;
  };
  form_->ActionMakeParamExecute();
  EXPECT_EQ(std::string(ImgMng.Prm.FileName[0]), second);
  EXPECT_EQ(std::string(ImgMng.Prm.FileName[1]), first);
  EXPECT_EQ(ImgMng.Count, 8);
  EXPECT_TRUE(boxes_.shown.empty());

  // While a load runs the command does nothing.
  form_->FBusy = 1;
  form_->ActionMakeParamExecute();
  EXPECT_EQ(paramDlg_.shows, 3);
  form_->FBusy = 0;
}

TEST_F(MainMarks, AFailedReloadClosesTheSet) {
  // The abort flag, raised while the images load, stands for any failure of the reload.
  form_->onPump = [] { pEnv->AbortLoad = 1; };
  form_->FPrm = ImgMng.Prm;
  EXPECT_EQ(form_->ReloadImageSet(), -1);
  EXPECT_EQ(form_->FLoaded, 0);
  EXPECT_EQ(form_->FBusy, 0);
  EXPECT_EQ(form_->FModified, 0);
  EXPECT_EQ(form_->FMarkCount, 0);
  EXPECT_FALSE(form_->progressShown);
  EXPECT_TRUE(form_->abortShown);
}

}  // namespace
