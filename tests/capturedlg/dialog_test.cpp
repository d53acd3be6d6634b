// The dialog object and its worker on the simulated board, without the library boundary: the template's
// layout, the states of the buttons, the worker's loop, and the order of the worker's end and the
// buffer's release.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QPushButton>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VDX4270API.h"
#include "VDX4270Cap.h"
#include "boardapi/BoardTable.h"
#include "capturedlg/CaptureDlg.h"
#include "capturedlg/CaptureThread.h"
#include "platform/user/clock.h"
#include "platform/user/gmem.h"
#include "platform/user/msgbox.h"
#include "tests/capturedlg/DialogDriver.h"

using namespace capdlg;

namespace {
// QApplication takes argc by reference and keeps using argv, so both must outlive it. At namespace
// scope they do, for each test that creates one.
int g_argc = 1;
char g_arg0[] = "capturedlg_tests";
char* g_argv[] = {g_arg0, nullptr};

class SimBoard : public ::testing::Test {
 protected:
  // The count of memory blocks is taken before the test allocates, as the base for the check in
  // TearDown. Message boxes go to a recorder, so an error box is noted instead of waiting for a
  // click.
  void SetUp() override {
    plat::test::UseVirtualTime(true);
    std::memset(boardapi::g_Boards, 0, sizeof boardapi::g_Boards);
    blocks_ = plat::test::LiveGlobalBlocks();
    plat::SetMessageBoxService(&boxes_);
  }
  void TearDown() override {
    plat::SetMessageBoxService(nullptr);
    // The hook may refer to locals of the finished test, so it is dropped before anything else can
    // report through it.
    g_DialogTrace = nullptr;
    VDX4270_Close(0);
    EXPECT_EQ(plat::test::LiveGlobalBlocks(), blocks_) << "memory blocks left";
    plat::test::UseVirtualTime(false);
  }
  void Open(int width) {
    ASSERT_EQ(VDX4270_SetDummyMode(0, width), 0);
    ASSERT_EQ(VDX4270_Open(0), 0);
  }
  plat::RecordingMessageBoxes boxes_;
  std::size_t blocks_ = 0;
};

// Answers the worker's notifications from a script and keeps what it was told.
class FakeWindow : public CaptureWindow {
 public:
  // The result is copied during the call, while the worker's block certainly exists. The message
  // is counted before the comparison, so answerOneAt 3 gives the answers 0, 0, 1, and the default
  // of 1 stops the worker at once.
  std::intptr_t SendMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override {
    const auto* b = reinterpret_cast<const CaptureThreadBlock*>(wParam);
    seen.push_back({message, b, b->Result, lParam});
    return seen.size() >= answerOneAt ? 1 : 0;
  }
  struct Seen {
    unsigned message;
    // For comparing addresses only: the worker reports a copy of its own, which may be gone once
    // it has ended.
    const CaptureThreadBlock* block;
    int result;
    std::intptr_t kind;
  };
  std::vector<Seen> seen;
  std::size_t answerOneAt = 1;
};

using Worker = SimBoard;

TEST_F(Worker, CapturesUntilTheAnswerTellsItToStopThenEndsTheMode) {
  Open(640);
  std::vector<std::uint32_t> frame(640 * 480);
  FakeWindow window;
  window.answerOneAt = 3;
  // 77 stands in Result as a mark that no capture call answers, so a write to the caller's block
  // would show.
  CaptureThreadBlock block{0, &window, WM_CAPTURENOTIFY, 77, 5000, frame.data(), 1, {}};
  block.Header.biBitCount = 32;
  const std::int64_t t0 = plat::test::NowNs();
  // Called directly, the worker's procedure runs on the test's thread and returns only when its
  // loop is over, so no waiting is needed.
  CaptureThreadProc(&block);
  ASSERT_EQ(window.seen.size(), 3u);
  for (const auto& s : window.seen) {
    EXPECT_EQ(s.message, 0x500u);
    EXPECT_NE(s.block, &block) << "the worker reports its own copy";
    EXPECT_EQ(s.kind, kNotifyFrame);
    EXPECT_EQ(s.result, 0);
  }
  EXPECT_EQ(block.Result, 77) << "the dialog's block is left alone";
  EXPECT_EQ(boardapi::g_Boards[0].PatternStart, 3) << "three frames captured";
  // The frames start with 0, 1 and 2, so a first pixel of 2 belongs to the third.
  EXPECT_EQ(frame[0], 0x02u) << "the last one is in the buffer";
  // Three frames of 32.5 ms and the mode end's 50 ms.
  EXPECT_GE(plat::test::NowNs() - t0, 147'500'000);
}

TEST_F(Worker, AFailedCallIsReportedWithItsResult) {
  FakeWindow window;
  std::vector<std::uint32_t> frame(640 * 480);
  CaptureThreadBlock block{0, &window, WM_CAPTURENOTIFY, 0, 5000, frame.data(), 1, {}};
  block.Header.biBitCount = 32;
  CaptureThreadProc(&block);  // the board is not open
  // One message and no more: after a failed call the worker reports and leaves its loop.
  ASSERT_EQ(window.seen.size(), 1u);
  EXPECT_EQ(window.seen[0].kind, kNotifyFailed);
  EXPECT_EQ(window.seen[0].result, VDX4270_ERR_NOT_OPEN);

  Open(640);
  block.FrameBuffer = nullptr;  // the dialog had no buffer
  window.seen.clear();
  CaptureThreadProc(&block);
  ASSERT_EQ(window.seen.size(), 1u);
  EXPECT_EQ(window.seen[0].result, VDX4270_ERR_ARGUMENT);
}

class Dialog : public SimBoard {
 protected:
  void SetUp() override {
    SimBoard::SetUp();
    app_ = std::make_unique<QApplication>(g_argc, g_argv);
  }
  // The application goes first, in the reverse order of SetUp. Dialogs are locals of the tests and
  // are gone by then, as widgets must not outlive it.
  void TearDown() override {
    app_.reset();
    SimBoard::TearDown();
  }
  std::unique_ptr<QApplication> app_;
};

TEST_F(Dialog, TheTemplatesLayoutAndTheOpeningState) {
  Open(720);
  CCaptureDlg dlg;
  dlg.Width = VDX4270_GetWidthPixel(0);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("VDX4270"));
  EXPECT_EQ(dlg.font().family(), QStringLiteral("Noto Sans CJK JP"));
  EXPECT_EQ(dlg.font().pointSize(), 9);
  // The template is laid out in dialog units, whose size in pixels depends on the font. The
  // expected rectangles are therefore computed from the dialog's font and not given as pixel
  // numbers.
  const DialogBaseUnits b = BaseUnitsOf(dlg.font());
  ASSERT_GT(b.x, 0);
  const struct {
    int id;
    const char* text;
    QRect dlu;
  } buttons[] = {{IDC_START, "開始(&S)", {16, 21, 50, 14}},
                 {IDC_STOP, "停止(&E)", {72, 21, 50, 14}},
                 {IDOK, "決定(&O)", {145, 20, 50, 14}},
                 {IDCANCEL, "ｷｬﾝｾﾙ(&C)", {201, 20, 50, 14}}};
  for (const auto& e : buttons) {
    SCOPED_TRACE(e.text);
    QPushButton* button = dlg.Button(e.id);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QString::fromUtf8(e.text));
    EXPECT_EQ(button->geometry(), MapDialogRect(e.dlu, b));
    EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus);
  }
  EXPECT_TRUE(dlg.Button(IDOK)->isDefault());
  const auto groups = dlg.findChildren<QGroupBox*>();
  ASSERT_EQ(groups.size(), 2);
  EXPECT_EQ(groups[0]->title(), QString::fromUtf8("カメラ入力"));
  EXPECT_EQ(groups[0]->geometry(), MapDialogRect(QRect(6, 6, 120, 35), b));
  EXPECT_EQ(groups[1]->title(), QString());
  EXPECT_EQ(groups[1]->geometry(), MapDialogRect(QRect(140, 5, 120, 35), b));

  EXPECT_TRUE(dlg.OnInitDialog());
  EXPECT_EQ(dlg.Height, 480);
  EXPECT_TRUE(dlg.Button(IDC_START)->isEnabled() && dlg.Button(IDCANCEL)->isEnabled());
  EXPECT_FALSE(dlg.Button(IDC_STOP)->isEnabled() || dlg.Button(IDOK)->isEnabled());
  ASSERT_NE(dlg.FrameBuffer, nullptr);
  // Four bytes for each pixel of 720 * 480, or 1,382,400 bytes.
  EXPECT_EQ(plat::GlobalSize(dlg.FrameBlock), 720u * 1920);
  // The block stays locked while the dialog holds FrameBuffer, since that pointer is good only
  // under the lock.
  EXPECT_EQ(plat::GlobalLockCount(dlg.FrameBlock), 1u);
  EXPECT_EQ(dlg.FrameHeader.biWidth, 720);
  const QRect preview = dlg.Preview->geometry();
  // Only the preview's position comes from the template. Its size is the frame's in pixels, and
  // the dialog grows to fit it.
  EXPECT_EQ(preview.topLeft(), MapDialogRect(QRect(6, 46, 140, 75), b).topLeft());
  EXPECT_EQ(preview.size(), QSize(720, 480));
  // QRect's right and bottom name the last pixel inside, hence the + 1 before the margin of 16.
  EXPECT_EQ(dlg.size(), QSize(preview.right() + 1 + 16, preview.bottom() + 1 + 16));
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(Dialog, ButtonStatesFollowStartStopAndAFailedCapture) {
  Open(640);
  std::vector<std::string> trace;  // outlives the dialog, which reports to it until it is gone
  CCaptureDlg dlg;
  dlg.OnInitDialog();
  // One digit for each button in the order Start, Stop, OK, Cancel: "1011" is the idle state and
  // "0100" the capturing one.
  auto enabled = [&] {
    std::string s;
    for (int id : {IDC_START, IDC_STOP, IDOK, IDCANCEL}) s += dlg.Button(id)->isEnabled() ? '1' : '0';
    return s;
  };
  CaptureThreadBlock failed{};
  failed.Result = VDX4270_ERR_TIMEOUT;
  // Set by hand without a worker, so the notifications can be checked one at a time on this
  // thread.
  dlg.Capturing = 1;
  // The kind of the message decides, not the block's Result: a frame message counts as a frame
  // even with an error code in the block.
  EXPECT_EQ(dlg.OnCaptureNotify(&failed, kNotifyFrame), 0);
  EXPECT_EQ(dlg.FramesShown(), 1);
  EXPECT_EQ(dlg.OnCaptureNotify(&failed, kNotifyFailed), 1);
  EXPECT_EQ(dlg.Capturing, 0);
  EXPECT_EQ(enabled(), "1011");
  EXPECT_EQ(dlg.OnCaptureNotify(&failed, kNotifyFailed), 1) << "not capturing: stop";
  // Once capturing has stopped, a late frame is answered with 1 and not counted, which is why
  // FramesShown is still 1 below.
  EXPECT_EQ(dlg.OnCaptureNotify(&failed, kNotifyFrame), 1);
  ASSERT_EQ(boxes_.shown.size(), 1u) << "the error is shown once";
  EXPECT_EQ(boxes_.shown[0].text, "カメラ入力 エラーまたはタイムアウト");
  EXPECT_EQ(dlg.FramesShown(), 1);

  g_DialogTrace = [&](const char* what) { trace.emplace_back(what); };
  dlg.OnStart();
  EXPECT_EQ(dlg.Capturing, 1);
  EXPECT_TRUE(dlg.WorkerRunning());
  EXPECT_EQ(enabled(), "0100");
  EXPECT_EQ(dlg.ThreadBlock.Message, 0x500u);
  EXPECT_EQ(dlg.ThreadBlock.TimeoutMs, 5000);
  EXPECT_EQ(dlg.ThreadBlock.ModeFlag, 1);
  EXPECT_EQ(dlg.ThreadBlock.FrameBuffer, dlg.FrameBuffer);
  EXPECT_EQ(dlg.ThreadBlock.Header.biBitCount, 32);
  dlg.OnStop();
  EXPECT_EQ(enabled(), "1011");
  EXPECT_TRUE(dlg.WorkerRunning()) << "Stop does not wait";
  // A second Start before the worker has ended waits for it.
  dlg.OnStart();
  // The old worker may still be using the buffer, so the second Start is only remembered and no
  // second worker runs beside the first.
  EXPECT_EQ(dlg.Capturing, 0);
  while (trace.empty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(dlg.Capturing, 1) << "the pending Start took effect once the worker had ended";
  EXPECT_TRUE(dlg.WorkerRunning());
  // The worker goes on until it is told to stop, so the destructor could otherwise wait for a loop
  // that has no end.
  dlg.OnStop();
  // The destructor's wait.
}

TEST_F(Dialog, TheWorkerEndsBeforeTheBufferIsFreed) {
  Open(640);
  std::mutex m;
  std::vector<std::string> trace;
  g_DialogTrace = [&](const char* what) {
    std::lock_guard<std::mutex> lock(m);
    trace.emplace_back(what);
  };
  bool runningAtOk = false;
  // 640 * 480 * 4 bytes. The fill makes each fourth byte 0xAB, while a delivered 32-bit frame has
  // 0 there.
  std::vector<std::uint8_t> out(1'228'800, 0xAB);
  // Created before the dialog call, which blocks until the dialog closes. From then on the script
  // runs from the dialog's own event loop.
  captest::DialogDriver driver(
      {{"start", captest::Always, captest::Click("ButtonStart")},
       {"stop and ok", captest::FramesAtLeast(2), [&](QWidget* d) {
          captest::FindButton(d, "ButtonStop")->click();
          // Read between the two clicks: it shows that OK was pressed while the worker was still
          // running, without which the order below would prove little.
          runningAtOk = static_cast<CCaptureDlg*>(d)->WorkerRunning();
          captest::FindButton(d, "ButtonOK")->click();
          trace.emplace_back(d->isVisible() ? "ok pending" : "ok ended at once");
        }}});
  EXPECT_EQ(VDX4270CAP_CaptureDialog(0, out.data(), 32, 1), VDX4270_DIALOG_OK);
  EXPECT_TRUE(driver.Done());
  EXPECT_TRUE(runningAtOk);
  // OK does not close the dialog at once. It waits for the worker, and the buffer is freed last,
  // so the worker never writes into released memory.
  EXPECT_EQ(trace, (std::vector<std::string>{"ok pending", "worker ended", "buffer freed"}));
  for (std::size_t i = 3; i < out.size(); i += 4) ASSERT_EQ(out[i], 0) << "frame not delivered at " << i;
}

}  // namespace
