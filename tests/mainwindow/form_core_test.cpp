// The main window's logic driven through a fake of its widgets: start, file commands, the view's
// input, the close and the monitor output.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "AppTitle.h"
#include "Boardio.h"
#include "Env.h"
#include "Main.h"
#include "VDX4270API.h"
#include "platform/user/profile.h"
#include "fixture.h"

namespace {
using namespace zeltest;

// Runs the main window's logic without real widgets and checks what it shows, saves, renders and
// sends to the monitor board. A fake form turns the logic's calls to the user interface into plain
// fields, and its settable sizes and dialog answers feed the logic in return. The fixtures build
// that form on a private folder, while ImgMng, pEnv and the board table are shared global state,
// so set-up and tear-down depend on their order. A typical test runs FormCreate, opens a stack,
// sends key, mouse or command calls and reads the fields back.
class FakeForm : public TForm1Core {
 public:
  using TForm1Core::TForm1Core;

  std::string caption;
  std::string status[5];
  std::map<std::pair<int, int>, std::string> cells;
  int overviewPaints = 0, detailPaints = 0, closeRequests = 0, drops = 0, fronts = 0;
  std::vector<int> dialogs;
  bool progressShown = false;
  int progressMax = 0, progressPos = 0, messagesPumped = 0;
  std::string progressLabel, title, comment;
  std::uint32_t panelMarkColor = 0;
  bool overviewRunning = false;
  int detailW = 640, detailH = 480;
  // The first two agree with the box sizes reported below: 330 - 100 = 230 and 384 - 200 = 184 for
  // the overview, 1040 - 400 = 640 and 580 - 100 = 480 for the detail view. The detail rectangle
  // keeps these numbers when a test changes detailW or detailH.
  TRect overviewRect{100, 200, 330, 384}, detailRect{400, 100, 1040, 580}, gridRect{100, 400, 346, 528};
  std::function<void(int)> onPump;  // called on every pump with its number
  bool newDialogOk = false;
  PrmRecord newDialogRecord{};

  void ShowProgressPanel(bool show) override { progressShown = show; }
  void SetProgressMax(int max) override { progressMax = max; }
  void SetProgressPosition(int position) override { progressPos = position; }
  void SetProgressLabel(const char* s) override { progressLabel = s; }
  // The count goes up before the callback runs, so the first pump is number 1. The callback runs
  // inside the load that pumps, which lets a test press a button or try a second command halfway
  // through.
  void ProcessMessages() override {
    ++messagesPumped;
    if (onPump) onPump(messagesPumped);
  }
  void SetTitleText(const char* s) override { title = s; }
  void SetCommentText(const char* s) override { comment = s; }

 protected:
  void UiSetCaption(const std::string& s) override { caption = s; }
  void UiSetStatus(int panel, const std::string& s) override { status[panel] = s; }
  void UiRepaintOverview() override { ++overviewPaints; }
  void UiRepaintDetail() override { ++detailPaints; }
  void UiClearTitleAndComment() override { title.clear(), comment.clear(); }
  void UiSetGridCell(int row, int col, const std::string& s) override { cells[{row, col}] = s; }
  void UiScrollGridTop() override {}
  void UiSetPanelMarkColor(std::uint32_t c) override { panelMarkColor = c; }
  void UiSetOverviewPanelRunning(bool r) override { overviewRunning = r; }
  void UiFocusMemo() override {}
  TRect UiOverviewScreenRect() override { return overviewRect; }
  TRect UiDetailScreenRect() override { return detailRect; }
  TRect UiMarkGridScreenRect() override { return gridRect; }
  void UiOverviewBoxSize(int* w, int* h) override { *w = 230, *h = 184; }
  void UiDetailBoxSize(int* w, int* h) override { *w = detailW, *h = detailH; }
  void UiOverviewToScreen(int x, int y, int* sx, int* sy) override { *sx = overviewRect.Left + x, *sy = overviewRect.Top + y; }
  // On a cancel the caller's record is left untouched; a confirmed dialog hands over
  // newDialogRecord, which the test fills beforehand.
  bool UiRunNewStackDialog(PrmRecord* out) override {
    if (newDialogOk) *out = newDialogRecord;
    return newDialogOk;
  }
  void UiShowDialog(int which) override { dialogs.push_back(which); }
  void UiBringToFront() override { ++fronts; }
  void UiRequestClose() override { ++closeRequests; }
  void UiAcceptDrops() override { ++drops; }
};

class FormCore : public ViewerFixture {
 protected:
  // The base set-up comes first because ExePath needs dir_, and because it puts HOME and the fake
  // services in place before the form exists.
  void SetUp() override {
    ViewerFixture::SetUp();
    form_ = std::make_unique<FakeForm>(ExePath());
  }
  // Closes the loaded stack while the form still exists, and removes the fake services and the
  // folder last, when the form can no longer use them. The pointer is tested because form_ may be
  // empty by then.
  void TearDown() override {
    if (form_ && form_->FLoaded) form_->CloseImageSet();
    form_.reset();
    FreeImageDuz();
    ViewerFixture::TearDown();
  }
  // Runs start-up and then forgets its message boxes, so that a test counts just the boxes its own
  // steps bring up.
  void Create() {
    form_->FormCreate();
    boxes_.shown.clear();
  }
  void OpenSample() {
    Create();
    ASSERT_EQ(form_->OpenParamFile(StackFile().c_str()), 0);
  }
  // The detail buffer equals a fresh render of the same view.
  void ExpectViewMatchesRender() {
    CImg ref;
    ASSERT_EQ(ref.Create(form_->FViewWidth, form_->FViewHeight, 24), 0);
    // ImgMng is shared with the form, so the view is set again from the form's own fields before
    // the render. A test can go on afterwards, as these are the values the form works with.
    ImgMng.SetSrcOrigin(form_->FSrcLeft, form_->FSrcTop);
    ImgMng.SetSrcExtent(form_->FSrcWidth, form_->FSrcHeight);
    ImgMng.SetZoom(form_->FZoom);
    ImgMng.SetFocus(form_->FFocus);
    ImgMng.MakeViewImage(&ref);
    // The sizes must agree before the bytes are compared, since the length is taken from ref.
    // Whole rows of Stride bytes count, including padding if there is some.
    ASSERT_EQ(form_->FViewImg.Width, ref.Width);
    ASSERT_EQ(form_->FViewImg.Height, ref.Height);
    EXPECT_EQ(std::memcmp(form_->FViewImg.Bits, ref.Bits, std::size_t(ref.Stride) * ref.Height), 0);
  }
  std::unique_ptr<FakeForm> form_;
};

TEST_F(FormCore, StartUpState) {
  form_->FormCreate();
  EXPECT_EQ(form_->caption, "ゼルモーラ");
  EXPECT_EQ(AppTitle(), "ゼルモーラ");
  EXPECT_EQ(form_->drops, 1);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_TRUE(form_->FViewImg.Valid);
  EXPECT_EQ(form_->FViewImg.Width, 640);
  EXPECT_EQ(form_->FViewImg.Height, 480);
  const char* header[6] = {" No.", " X", " Y", "焦点", "倍率", " 注釈"};
  for (int c = 0; c < 6; ++c) EXPECT_EQ((form_->cells[{0, c}]), header[c]);
  EXPECT_EQ(ImgMng.MainForm, form_.get());
  // Nothing answers before a view runs.
  form_->ZoomIn();
  // With no stack open the wheel must leave this flag as it was, so false afterwards means the
  // window did not take the event.
  bool handled = false;
  form_->FormMouseWheel(120, &handled);
  form_->FormKeyDown(VK_UP, 0);
  EXPECT_EQ(form_->RenderCount, 0);
  EXPECT_FALSE(handled);
}

TEST_F(FormCore, DetailBoxOfAnotherSizeWarnsOnce) {
  form_->detailW = 643;
  form_->detailH = 481;
  form_->FormCreate();
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, " PaintBox サイズ640*480になっていないとNTSCOUT はNG");
  EXPECT_EQ(boxes_.shown[0].caption, "ゼルモーラ");
  EXPECT_EQ(boxes_.shown[0].buttons, plat::MsgButtons::Ok);
}

TEST_F(FormCore, OpeningTheSampleStack) {
  OpenSample();
  FakeForm& f = *form_;
  EXPECT_EQ(f.FLoaded, 1);
  EXPECT_EQ(f.FStarted, 1);
  EXPECT_EQ(f.FBusy, 0);
  EXPECT_EQ(f.FModified, 0);
  EXPECT_EQ(f.caption, "sample.mic - ゼルモーラ");
  EXPECT_EQ(AppTitle(), f.caption);
  // The step is the number of image pixels behind one overview pixel. 1600 / 230 is about 6.96 and
  // 1200 / 184 about 6.5, so 7 is the smallest whole step that fits both sides into the box.
  EXPECT_EQ(f.FOverviewStep, 7);
  EXPECT_EQ(f.FFocus, 0);
  // Zoom is held in thousandths, so 500 is x1/2 and the 640 pixels across the view cover 1280
  // image pixels.
  EXPECT_EQ(f.FZoom, 500);
  EXPECT_EQ(f.status[1], " 焦点：1/8");
  EXPECT_EQ(f.status[2], " x1/2");
  // The view starts centred on the overview box's centre (115, 92), whether or not the pointer moves.
  EXPECT_EQ(f.status[3], " 中心 X: 805 Y: 644");
  // The centre in image pixels is 115 * 7 = 805 and 92 * 7 = 644. On the screen the same point is
  // 100 + 115 = 215 and 200 + 92 = 292, which is where the pointer ends up.
  EXPECT_EQ(pointer_.X, 215);
  EXPECT_EQ(pointer_.Y, 292);
  EXPECT_EQ(f.FSrcWidth, 1280);
  EXPECT_EQ(f.FSrcLeft, 805 - 640);
  EXPECT_EQ(f.panelMarkColor, clBlue);
  EXPECT_TRUE(f.overviewRunning);
  EXPECT_FALSE(f.progressShown);
  EXPECT_EQ(f.progressMax, 8);
  EXPECT_EQ(pEnv->PrmPath, dir_ + "/stack/");
  char entry[256];
  ASSERT_EQ(GetHistoryFile(entry, 0), 0);
  EXPECT_EQ(std::string(entry), StackFile());
  ExpectViewMatchesRender();
  const TActionEnables e = f.ActionEnables();
  EXPECT_TRUE(e.Close && e.SaveAs && e.FullScreen && e.RegMark);
  EXPECT_FALSE(e.SavePrm);
  // Hovering to (800, 600) in image pixels (the mark list's way in).
  f.PaintBoxSmallMouseMove(nullptr, 0, 800, 600);
  EXPECT_EQ(f.status[3], " 中心 X: 800 Y: 600");
  // The overview point is the image point divided by the step with the remainder dropped, 800 / 7
  // = 114, while the status text keeps the exact 800.
  EXPECT_EQ(f.FOverviewX, 800 / 7);
  EXPECT_EQ(f.FViewMoved, 1);
  ExpectViewMatchesRender();
  // Closing empties the window and panels 1 to 3.
  f.ActionCloseExecute();
  EXPECT_EQ(f.FLoaded, 0);
  EXPECT_EQ(f.caption, "ゼルモーラ");
  for (int p = 1; p <= 3; ++p) EXPECT_EQ(f.status[p], "") << p;
  EXPECT_EQ(f.panelMarkColor, clSilver);
  EXPECT_FALSE(f.overviewRunning);
}

TEST_F(FormCore, WheelKeysAndZoomAtTheEnds) {
  OpenSample();
  FakeForm& f = *form_;
  int renders = f.RenderCount;
  bool handled = false;
  f.FormMouseWheel(-120, &handled);  // at focus 0: stays, still renders
  EXPECT_TRUE(handled);
  EXPECT_EQ(f.FFocus, 0);
  EXPECT_EQ(f.RenderCount, ++renders);
  f.FormKeyDown(VK_DOWN, 0);  // nothing below focus 0
  EXPECT_EQ(f.RenderCount, renders);
  for (int i = 1; i < 8; ++i) {
    f.FormKeyDown(VK_UP, ssShift);
    EXPECT_EQ(f.FFocus, i);
    EXPECT_EQ(f.status[1], " 焦点：" + std::to_string(i + 1) + "/8");
  }
  renders = f.RenderCount;
  // An arrow key at either end does nothing, unlike the wheel, which stays on the same image but
  // renders it again.
  f.FormKeyDown(VK_UP, 0);  // at the last image
  EXPECT_EQ(f.RenderCount, renders);
  f.FormMouseWheel(120, &handled);
  EXPECT_EQ(f.FFocus, 7);
  EXPECT_EQ(f.RenderCount, ++renders);
  f.FormMouseWheel(0, &handled);  // zero steps forward too
  EXPECT_EQ(f.FFocus, 7);
  f.FormMouseWheel(-1, &handled);
  EXPECT_EQ(f.FFocus, 6);
  ExpectViewMatchesRender();
  renders = f.RenderCount;
  // The zoom doubles from 500 to 1000, 2000 and 4000, which makes three renders. The fourth ZoomIn
  // would pass the top of the range and is ignored.
  f.ZoomIn();
  f.ZoomIn();
  f.ZoomIn();
  EXPECT_EQ(f.FZoom, 4000);
  EXPECT_EQ(f.status[2], " x4");
  renders += 3;
  f.ZoomIn();
  EXPECT_EQ(f.RenderCount, renders);
  ExpectViewMatchesRender();
  for (int i = 0; i < 4; ++i) f.ZoomOut();
  EXPECT_EQ(f.FZoom, 250);
  EXPECT_EQ(f.status[2], " x1/4");
  renders = f.RenderCount;
  f.ZoomOut();
  EXPECT_EQ(f.RenderCount, renders);
  // B without Ctrl, and keys the window does not know, do nothing.
  f.FormKeyDown(VK_B, 0);
  f.FormKeyDown(65, ssCtrl);
  EXPECT_EQ(f.RenderCount, renders);
  f.FormKeyDown(VK_C, ssCtrl | ssShift);
  EXPECT_EQ(f.FCalibrating, 1);
  f.FormKeyDown(VK_F, ssCtrl);
  ASSERT_EQ(f.dialogs.size(), 1u);
  EXPECT_EQ(f.dialogs[0], TForm1Core::kDlgFullScreen);
  // A line drag holds the view.
  f.FLineDrag = ldEndPoint;
  f.FormKeyDown(VK_UP, 0);
  f.ZoomIn();
  // The count was taken before the last refused ZoomOut, so this check also proves that the
  // calibration and full-screen shortcuts above caused no render.
  EXPECT_EQ(f.RenderCount, renders);
  f.FLineDrag = ldNone;
}

TEST_F(FormCore, CursorJumpsAndHitTestsIncludeEveryEdge) {
  OpenSample();
  FakeForm& f = *form_;
  // The right and bottom edges belong to the box: (330, 384) is a hit, and one pixel further, at
  // 331, is a miss.
  EXPECT_TRUE(f.IsInOverview(100, 200));
  EXPECT_TRUE(f.IsInOverview(330, 384));
  EXPECT_FALSE(f.IsInOverview(331, 384));
  EXPECT_FALSE(f.IsInDetail(399, 100));
  pointer_.SetPos(330, 384);  // the overview's corner: Tab throws the pointer to the detail centre
  f.FormKeyDown(VK_TAB, 0);
  EXPECT_EQ(pointer_.X, 720);
  EXPECT_EQ(pointer_.Y, 340);
  f.FormKeyDown(VK_TAB, 0);  // and back to the overview point
  EXPECT_EQ(pointer_.X, 100 + f.FOverviewX);
  EXPECT_EQ(pointer_.Y, 200 + f.FOverviewY);
  pointer_.SetPos(0, 0);
  const int moves = pointer_.Moves;
  f.FormKeyDown(VK_TAB, 0);
  EXPECT_EQ(pointer_.Moves, moves);
  // The pointer still stands at (0, 0), outside both boxes, so this jump goes by the box that got
  // the click and not by where the pointer is.
  f.PaintBoxSmallMouseDown(&f, mbMiddle, 0, 5, 5);
  EXPECT_EQ(pointer_.X, 720);
  f.PaintBoxLargeMouseDown(&f, mbMiddle, 0, 5, 5);
  EXPECT_EQ(pointer_.X, 100 + f.FOverviewX);
  // The border panels zoom like the overview; the detail view zooms too.
  f.Panel_SUMouseDown(&f, mbLeft, 0, 1, 1);
  EXPECT_EQ(f.FZoom, 1000);
  f.PaintBoxLargeMouseDown(&f, mbRight, 0, 1, 1);
  EXPECT_EQ(f.FZoom, 500);
}

TEST_F(FormCore, ResizedViewKeepsTheBufferAtTheViewSize) {
  OpenSample();
  FakeForm& f = *form_;
  f.detailW = 643;
  f.detailH = 481;
  f.PanelImg2Resize();
  EXPECT_EQ(f.FViewImg.Width, 643);
  EXPECT_EQ(f.FViewImg.Height, 481);
  ExpectViewMatchesRender();
  f.ZoomIn();
  f.ZoomIn();
  // The second step reaches zoom 2000, where the box holds 643 / 2 = 321 and 481 / 2 = 240 whole
  // image pixels. The view is then twice that, 642 x 480, so the buffer is a little smaller than
  // the box.
  EXPECT_EQ(f.FSrcWidth, 321);
  EXPECT_EQ(f.FSrcHeight, 240);
  EXPECT_EQ(f.FViewWidth, 642);
  EXPECT_EQ(f.FViewImg.Width, 642);
  EXPECT_EQ(f.FViewImg.Height, 480);
  ExpectViewMatchesRender();
  // The view keeps its reduced size on the way out: at zoom 1000 the source is 642 x 480, not the
  // 643 x 481 of the box.
  f.ZoomOut();
  EXPECT_EQ(f.FSrcWidth, 642);
  EXPECT_EQ(f.FSrcHeight, 480);
  ExpectViewMatchesRender();
  // With the board's output on, the view is the monitor's whatever the box.
  pEnv->BoardOpened = 1;
  pEnv->NtscOut = 1;
  // BoardApi gives access to the live table that the whole program shares, so a copy is kept here
  // and written back below.
  BoardApiTable saved = BoardApi();
  BoardApi().GetWidthPixel = [](int) { return 720; };  // nothing is sent to such a board
  f.PanelImg2Resize();
  EXPECT_EQ(f.FViewWidth, 640);
  EXPECT_EQ(f.FViewImg.Width, 640);
  BoardApi() = saved;
  pEnv->BoardOpened = 0;
}

TEST_F(FormCore, SaveQuestionDecisionTable) {
  OpenSample();
  FakeForm& f = *form_;
  EXPECT_EQ(f.ConfirmSaveChanges(), 0);  // unchanged: no question
  EXPECT_TRUE(boxes_.shown.empty());
  struct Row {
    plat::MsgResult answer;
    bool hasName, saveAsChosen;
    int result, modifiedAfter;
  } rows[] = {
      {plat::MsgResult::Yes, true, false, 0, 0},    // saved under its name
      {plat::MsgResult::Yes, false, true, 0, 0},    // new: saved under the name asked for
      {plat::MsgResult::Yes, false, false, 1, 1},   // new: the name dialog cancelled
      {plat::MsgResult::No, true, false, 0, 1},     // not saved, still changed
      {plat::MsgResult::Cancel, true, false, 1, 1}, // the command is abandoned
  };
  const std::string keep = f.FPrmFileName;
  for (const Row& r : rows) {
    f.FModified = 1;
    f.FPrmFileName = r.hasName ? keep : std::string();
    files_.answers.clear();
    // With no scripted answer the name dialog counts as cancelled, which is what the third row
    // needs.
    if (r.saveAsChosen) files_.answers.push_back({true, dir_ + "/stack/other.mic"});
    boxes_.shown.clear();
    boxes_.answers = {r.answer};
    EXPECT_EQ(f.ConfirmSaveChanges(), r.result) << int(r.answer) << r.hasName << r.saveAsChosen;
    EXPECT_EQ(f.FModified, r.modifiedAfter);
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text, "データが変更されています。保存しますか？");
    EXPECT_EQ(boxes_.shown[0].buttons, plat::MsgButtons::YesNoCancel);
    EXPECT_EQ(boxes_.shown[0].icon, plat::MsgIcon::None);
  }
  EXPECT_TRUE(fs::exists(dir_ + "/stack/other.mic"));
  // The save dialog: filter, default extension, start folder, overwrite question.
  ASSERT_FALSE(files_.shown.empty());
  // The last request comes from the third row, as the rows with a name need no name dialog. Its
  // start folder is that of the opened stack.
  const plat::FileDialogRequest& q = files_.shown.back();
  EXPECT_EQ(q.kind, plat::FileDialogKind::Save);
  EXPECT_EQ(q.filterText, "パラメータ（.mic）");
  EXPECT_EQ(q.filterPattern, "*.mic");
  EXPECT_EQ(q.defaultExtension, "mic");
  EXPECT_EQ(q.initialFolder, dir_ + "/stack/");
  EXPECT_TRUE(q.confirmOverwrite);
  EXPECT_TRUE(q.fileName.empty());
}

TEST_F(FormCore, CloseQuery) {
  OpenSample();
  FakeForm& f = *form_;
  const char* ini = pEnv->IniPathUtf8().c_str();
  // The setting changes in memory only, so the settings file shows whether FormCloseQuery wrote
  // it: reading gives the default 0 after the cancelled close and 1 after the one that is allowed.
  pEnv->NtscOut = 1;
  f.FModified = 1;
  boxes_.answers = {plat::MsgResult::Cancel};
  EXPECT_FALSE(f.FormCloseQuery());
  EXPECT_EQ(f.FLoaded, 1);
  EXPECT_EQ(plat::GetPrivateProfileInt("Sys", "NtscOut", 0, ini), 0);
  f.FModified = 0;
  EXPECT_TRUE(f.FormCloseQuery());  // unchanged: no question, settings saved
  EXPECT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(plat::GetPrivateProfileInt("Sys", "NtscOut", 0, ini), 1);
}

TEST_F(FormCore, AbortAndBusyGuardDuringALoad) {
  Create();
  FakeForm& f = *form_;
  int nested = 0;
  f.onPump = [&](int n) {
    // Acts on the second pump alone. The nested open must return -1 without disturbing the running
    // load; the abort click then stops that load, so the outer call returns -1 as well.
    if (n == 2) {
      nested = f.OpenParamFile(StackFile().c_str());  // refused while loading
      EXPECT_TRUE(f.ActionEnables().Help);
      EXPECT_FALSE(f.ActionEnables().Open);
      EXPECT_TRUE(f.progressShown);
      f.ButtonAbortClick();
    }
  };
  EXPECT_EQ(f.OpenParamFile(StackFile().c_str()), -1);
  EXPECT_EQ(nested, -1);
  EXPECT_EQ(f.FLoaded, 0);
  EXPECT_EQ(f.FBusy, 0);
  EXPECT_EQ(f.FModified, 0);
  EXPECT_FALSE(f.progressShown);
  EXPECT_EQ(f.caption, "ゼルモーラ");
  EXPECT_LT(f.messagesPumped, 5);  // stopped before the rest of the images
}

TEST_F(FormCore, ClosingDuringALoadAbortsItFirst) {
  Create();
  FakeForm& f = *form_;
  bool allowed = true;
  f.onPump = [&](int n) {
    if (n == 2) allowed = f.FormCloseQuery();
  };
  EXPECT_EQ(f.OpenParamFile(StackFile().c_str()), -1);
  EXPECT_FALSE(allowed);
  EXPECT_EQ(f.closeRequests, 1);  // asked again once the load has ended
  EXPECT_TRUE(f.FormCloseQuery());
}

TEST_F(FormCore, CommandLineFileOnFirstActivationOnly) {
  Create();
  FakeForm& f = *form_;
  const fs::path cwd = fs::current_path();
  // The relative path can be found only while dir_ is the current folder. The old folder is put
  // back right after the open, and the checks then prove that the stored name and the history
  // entry are absolute and have lost the .. part.
  fs::current_path(dir_);
  f.CommandLineFile = "stack/../stack/sample.mic";
  f.FormActivate();
  fs::current_path(cwd);
  EXPECT_EQ(f.FLoaded, 1);
  EXPECT_EQ(f.FPrmFileName, StackFile());
  char entry[256];
  ASSERT_EQ(GetHistoryFile(entry, 0), 0);
  EXPECT_EQ(std::string(entry), StackFile());
  f.CloseImageSet();
  f.FormActivate();
  EXPECT_EQ(f.FLoaded, 0);
}

TEST_F(FormCore, MissingCommandLineFileOpensNothingSilently) {
  for (const std::string& path : {dir_ + "/none.mic", dir_ + "/stack", std::string()}) {
    // Without this, make_unique would build the new form before the assignment destroyed the old
    // one, and two would be alive for a moment.
    form_.reset();  // one settings object at a time
    form_ = std::make_unique<FakeForm>(ExePath());
    Create();
    form_->CommandLineFile = path;
    form_->FormActivate();
    EXPECT_EQ(form_->FLoaded, 0) << path;
    EXPECT_TRUE(boxes_.shown.empty()) << path;
    FreeImageDuz();
  }
}

TEST_F(FormCore, NewStackCancelledAndConfirmed) {
  OpenSample();
  FakeForm& f = *form_;
  f.ActionNewExecute();  // cancelled: the previous stack is closed
  EXPECT_EQ(f.FLoaded, 0);
  ASSERT_EQ(ReadPrmFile(StackFile().c_str(), &f.newDialogRecord), 0);
  f.newDialogOk = true;
  f.ActionNewExecute();
  EXPECT_EQ(f.FLoaded, 1);
  EXPECT_EQ(f.caption, "(新規作成) - ゼルモーラ");
  // A new stack is in no file yet, so it counts as changed from the start, and that enables the
  // plain save command.
  EXPECT_EQ(f.FModified, 1);
  EXPECT_TRUE(f.ActionEnables().SavePrm);
  EXPECT_TRUE(f.FPrmFileName.empty());
  const std::string prmPath = pEnv->PrmPath;
  files_.answers.push_back({true, dir_ + "/stack/made.mic"});
  f.ActionSavePrmExecute();  // no name yet: asks for one
  EXPECT_EQ(f.FModified, 0);
  EXPECT_EQ(f.caption, "made.mic - ゼルモーラ");
  EXPECT_EQ(AppTitle(), f.caption);
  EXPECT_EQ(pEnv->PrmPath, prmPath);
  char entry[256];
  ASSERT_EQ(GetHistoryFile(entry, 0), 0);
  EXPECT_EQ(std::string(entry), dir_ + "/stack/made.mic");
}

TEST_F(FormCore, DropOpensTheFirstFileOnly) {
  Create();
  FakeForm& f = *form_;
  const std::string other = dir_ + "/stack/img1.jpg";
  f.WMDropFiles({StackFile(), other});
  EXPECT_EQ(f.FLoaded, 1);
  EXPECT_EQ(f.FPrmFileName, StackFile());
  EXPECT_EQ(f.fronts, 1);
  // A file that is not a parameter file: the reader's message, and the window ends empty.
  boxes_.shown.clear();
  std::ofstream(dir_ + "/note.txt") << "not a stack";
  f.WMDropFiles({dir_ + "/note.txt"});
  EXPECT_EQ(f.FLoaded, 0);
  EXPECT_EQ(boxes_.shown.size(), 1u);
}

TEST_F(FormCore, OpenDialogAndHelp) {
  Create();
  FakeForm& f = *form_;
  files_.answers.push_back({true, StackFile()});
  f.ActionOpenExecute();
  EXPECT_EQ(f.FLoaded, 1);
  ASSERT_EQ(files_.shown.size(), 1u);
  EXPECT_EQ(files_.shown[0].kind, plat::FileDialogKind::Open);
  EXPECT_EQ(files_.shown[0].fileName, "*.mic");
  EXPECT_TRUE(files_.shown[0].mustExist);
  f.ActionHelpExecute();
  ASSERT_EQ(shell_.opened.size(), 1u);
  EXPECT_EQ(shell_.opened[0], dir_ + "/bin/Help/index.htm");
  EXPECT_TRUE(boxes_.shown.empty());
}

// ---- Monitor output ----

struct BoardLog {
  // failSendsFrom is the number, counted from 1, of the first send to fail; later sends fail too,
  // and -1 turns this off.
  int opens = 0, closes = 0, starts = 0, sends = 0, waits = 0, failSendsFrom = -1;
};
BoardLog g_log;

// Starts from the real table and puts counting wrappers around five of its functions. The wrappers
// call RealBoardApi and not BoardApi, because once this table is installed BoardApi would lead
// back to the wrapper and recurse without end.
BoardApiTable recordingApi() {
  BoardApiTable t = RealBoardApi();
  t.Open = [](int b) {
    ++g_log.opens;
    return RealBoardApi().Open(b);
  };
  t.Close = [](int b) {
    ++g_log.closes;
    return RealBoardApi().Close(b);
  };
  t.StartMonitorMode = [](int b, int flag) {
    ++g_log.starts;
    return RealBoardApi().StartMonitorMode(b, flag);
  };
  t.SetMonitorImage24 = [](int b, const void* img) {
    ++g_log.sends;
    if (g_log.failSendsFrom >= 0 && g_log.sends >= g_log.failSendsFrom) return -4;
    return RealBoardApi().SetMonitorImage24(b, img);
  };
  t.WaitForMonitor = [](int b, int unused) {
    ++g_log.waits;
    return RealBoardApi().WaitForMonitor(b, unused);
  };
  return t;
}

class MonitorOutput : public FormCore {
 protected:
  void SetUp() override {
    FormCore::SetUp();
    g_log = {};
    saved_ = BoardApi();
    BoardApi() = recordingApi();
  }
  // The form goes down first, while the counting table is still in place. The dummy mode is set
  // through a call of its own and is not part of the table, so it is reset separately.
  void TearDown() override {
    FormCore::TearDown();
    BoardApi() = saved_;
    VDX4270_SetDummyMode(0, 0);
  }
  BoardApiTable saved_{};
};

TEST_F(MonitorOutput, EveryRenderGoesToTheSimulatedBoard) {
  ASSERT_EQ(VDX4270_SetDummyMode(0, 640), 0);
  Create();
  FakeForm& f = *form_;
  pEnv->NtscOut = 1;
  f.FormActivate();
  EXPECT_EQ(pEnv->BoardOpened, 1);
  EXPECT_EQ(g_log.starts, 1);
  ASSERT_EQ(f.OpenParamFile(StackFile().c_str()), 0);
  f.FormKeyDown(VK_UP, 0);
  f.ZoomIn();
  EXPECT_GT(f.RenderCount, 2);
  EXPECT_EQ(g_log.sends, f.RenderCount);
  EXPECT_EQ(g_log.waits, f.RenderCount);
  // A hand-over that fails is not waited for.
  g_log.failSendsFrom = g_log.sends + 1;
  f.ZoomOut();
  EXPECT_EQ(g_log.sends, f.RenderCount);
  EXPECT_EQ(g_log.waits, f.RenderCount - 1);
  EXPECT_EQ(pEnv->NtscOut, 1);
  // Output off: renders send nothing.
  pEnv->NtscOut = 0;
  const int sends = g_log.sends;
  f.ZoomIn();
  EXPECT_EQ(g_log.sends, sends);
  EXPECT_EQ(BoardClose(), 0);
  EXPECT_EQ(pEnv->BoardOpened, 0);
  // The second close answers -1 and does not reach the board, so closes stays at 1.
  EXPECT_EQ(BoardClose(), -1);
  EXPECT_EQ(g_log.closes, 1);
}

TEST_F(MonitorOutput, NoBoardSendsNothingAndTheViewerWorks) {
  Create();
  FakeForm& f = *form_;
  pEnv->NtscOut = 1;
  f.FormActivate();
  EXPECT_EQ(pEnv->BoardOpened, 0);
  EXPECT_EQ(g_log.starts, 0);
  ASSERT_EQ(f.OpenParamFile(StackFile().c_str()), 0);
  f.ZoomIn();
  EXPECT_EQ(g_log.sends, 0);
  EXPECT_EQ(BoardSendImage(f.FViewImg.Bits), -1);
  EXPECT_EQ(BoardClose(), -1);
  EXPECT_EQ(g_log.closes, 0);
  ExpectViewMatchesRender();
}

TEST_F(MonitorOutput, BoardOfAnotherWidthGetsNoFrames) {
  ASSERT_EQ(VDX4270_SetDummyMode(0, 720), 0);
  Create();
  pEnv->NtscOut = 1;
  form_->FormActivate();
  EXPECT_EQ(pEnv->BoardOpened, 1);
  ASSERT_EQ(form_->OpenParamFile(StackFile().c_str()), 0);
  EXPECT_EQ(g_log.sends, 0);
  // An open board of another width gives 0 here, whereas a call with no board open gives -1, as in
  // the test before.
  EXPECT_EQ(BoardSendImage(form_->FViewImg.Bits), 0);
  BoardClose();
}

TEST_F(MonitorOutput, FailedMonitorStartClosesTheBoardAgain) {
  ASSERT_EQ(VDX4270_SetDummyMode(0, 640), 0);
  BoardApi().StartMonitorMode = [](int, int) {
    ++g_log.starts;
    return -2;
  };
  Create();
  EXPECT_EQ(BoardOpen(), -1);
  EXPECT_EQ(pEnv->BoardOpened, 0);
  // This close comes from BoardOpen itself, which lets go of the board after the failed start.
  // Nothing is left open, so the BoardClose that follows returns -1.
  EXPECT_EQ(g_log.closes, 1);
  EXPECT_EQ(BoardClose(), -1);
}

}  // namespace
