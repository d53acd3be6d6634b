// A fake of the main window's widgets that records what the measuring line, the export and the option
// action hand them, and a fixture that opens the sample stack with a recording board.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Boardio.h"
#include "Env.h"
#include "Main.h"
#include "fixture.h"
#include "platform/user/clipboard.h"

namespace zeltest {

// Stands in for the main window's widgets and runs the window logic on the sample stack. Tests
// call the core's mouse, key and view handlers; the core answers through the virtual Ui methods,
// which do nothing, record their argument or return a prepared answer. The fixture installs a
// recording board table and clipboard before it creates the form, and removes them after the form
// is gone. FormCreate has to run before a stack is opened, which OpenSample takes care of.
class MeasureForm : public TForm1Core {
 public:
  using TForm1Core::TForm1Core;

  int detailPaints = 0;
  int detailW = 800, detailH = 600;
  std::string measured, scaleText;
  // One entry per call, so an empty list shows that the cursor was never touched, which a single
  // flag could not.
  std::vector<bool> cursorHidden;
  int mouseReleases = 0;
  std::vector<bool> calibrateAnswers;  // from the front; then Cancel
  int calibrateRuns = 0;
  double gaugeOnOk = 10;  // what the dialog stores on OK
  bool optionAnswer = false;
  int optionRuns = 0;

  void ShowProgressPanel(bool) override {}
  void SetProgressMax(int) override {}
  void SetProgressPosition(int) override {}
  void SetProgressLabel(const char*) override {}
  void ProcessMessages() override {}
  void SetTitleText(const char*) override {}
  void SetCommentText(const char*) override {}

 protected:
  void UiSetCaption(const std::string&) override {}
  void UiSetStatus(int, const std::string&) override {}
  void UiRepaintOverview() override {}
  void UiRepaintDetail() override { ++detailPaints; }
  void UiClearTitleAndComment() override {}
  void UiSetGridCell(int, int, const std::string&) override {}
  void UiScrollGridTop() override {}
  void UiSetPanelMarkColor(std::uint32_t) override {}
  void UiSetOverviewPanelRunning(bool) override {}
  void UiFocusMemo() override {}
  // Has to agree with the box size and the screen origin returned below: 330 - 100 = 230 wide and
  // 384 - 200 = 184 high.
  TRect UiOverviewScreenRect() override { return {100, 200, 330, 384}; }
  TRect UiDetailScreenRect() override { return {400, 100, 1200, 700}; }
  TRect UiMarkGridScreenRect() override { return {100, 400, 346, 528}; }
  void UiOverviewBoxSize(int* w, int* h) override { *w = 230, *h = 184; }
  void UiDetailBoxSize(int* w, int* h) override { *w = detailW, *h = detailH; }
  void UiOverviewToScreen(int x, int y, int* sx, int* sy) override { *sx = 100 + x, *sy = 200 + y; }
  bool UiRunNewStackDialog(PrmRecord*) override { return false; }
  void UiShowDialog(int) override {}
  void UiBringToFront() override {}
  void UiRequestClose() override {}
  void UiAcceptDrops() override {}

  void UiSetMeasuredText(const std::string& s) override { measured = s; }
  void UiSetScaleText(const std::string& s) override { scaleText = s; }
  void UiSetDetailCursorHidden(bool h) override { cursorHidden.push_back(h); }
  void UiReleaseDetailMouse() override { ++mouseReleases; }
  bool UiRunCalibrateDialog() override {
    ++calibrateRuns;
    bool ok = false;
    if (!calibrateAnswers.empty()) {
      ok = calibrateAnswers.front();
      calibrateAnswers.erase(calibrateAnswers.begin());
    }
    // The gauge length is stored on OK alone, so a cancelled run leaves the previous value in
    // place.
    if (ok) pEnv->umGaugeLen = gaugeOnOk;
    return ok;
  }
  bool UiRunOptionDialog() override {
    ++optionRuns;
    return optionAnswer;
  }
};

// Frames handed to the board, from a board that is always there and always reports.
inline int& FramesSent() {
  // One counter for the whole process; it outlives each test, so SetUp sets it back to 0.
  static int n = 0;
  return n;
}
inline BoardApiTable RecordingBoard() {
  BoardApiTable t{};
  t.Open = [](int) { return 0; };
  t.Close = [](int) { return 0; };
  t.GetWidthPixel = [](int) { return 640; };
  t.StartMonitorMode = [](int, int) { return 0; };
  t.SetMonitorImage24 = [](int, const void*) {
    ++FramesSent();
    return 0;
  };
  t.WaitForMonitor = [](int, int) { return 0; };
  return t;
}

class MeasureFixture : public ViewerFixture {
 protected:
  void SetUp() override {
    ViewerFixture::SetUp();
    savedBoard_ = BoardApi();
    BoardApi() = RecordingBoard();
    FramesSent() = 0;
    plat::SetClipboardService(&clip_);
    form_ = std::make_unique<MeasureForm>(ExePath());
  }
  void TearDown() override {
    // The form can be null if SetUp stopped early, and a stack is closed only while one is loaded.
    if (form_ && form_->FLoaded) form_->CloseImageSet();
    form_.reset();
    FreeImageDuz();
    // clip_ dies with the fixture, so the service must stop pointing at it before then.
    plat::SetClipboardService(nullptr);
    BoardApi() = savedBoard_;
    ViewerFixture::TearDown();
  }
  // Creates the window's logic and opens the sample; withBoard: the board opened at the activation.
  void OpenSample(bool withBoard = false) {
    form_->FormCreate();
    if (withBoard) {
      // A failed ASSERT leaves only this helper; the calling test carries on with its next
      // statement.
      ASSERT_EQ(BoardOpen(), 0);
    }
    ASSERT_EQ(form_->OpenParamFile(StackFile().c_str()), 0);
    ASSERT_EQ(form_->FStarted, 1);
    // Drops boxes shown while opening, so that tests count their own from zero.
    boxes_.shown.clear();
  }
  void Press(TMouseButton b, TShiftState s, int x, int y) { form_->PaintBoxLargeMouseDown(nullptr, b, s, x, y); }
  void Move(int x, int y) { form_->PaintBoxLargeMouseMove(nullptr, 0, x, y); }
  void Release(int x, int y) { form_->PaintBoxLargeMouseUp(nullptr, mbLeft, 0, x, y); }
  void Draw(int x1, int y1, int x2, int y2) {
    // Shift with the left button starts a new line; without Shift a press grabs an existing line
    // or zooms.
    Press(mbLeft, ssShift, x1, y1);
    Move(x2, y2);
    Release(x2, y2);
  }
  // Sets the zoom and renders, as a zoom step would.
  void ZoomTo(int zoom) {
    form_->FZoom = zoom;
    form_->UpdateView();
  }

  BoardApiTable savedBoard_{};
  plat::RecordingClipboard clip_;
  std::unique_ptr<MeasureForm> form_;
};

}  // namespace zeltest
