// The library's exported entry on the simulated board, driven through its modal dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "VDX4270API.h"
#include "VDX4270Cap.h"
#include "boardapi/BoardLayout.h"
#include "boardapi/BoardTable.h"
#include "boardapi/Capture.h"
#include "platform/user/clock.h"
#include "platform/user/gmem.h"
#include "platform/user/msgbox.h"
#include "tests/capturedlg/DialogDriver.h"

using namespace captest;

namespace {
// The tests open simulated board 0, hand a script of steps to a DialogDriver and call the capture
// entry, which blocks inside its modal dialog while the script presses the buttons. For that
// reason the driver has to exist before the call. Afterwards the tests compare the return code,
// the caller's buffer and the message boxes recorded by the fixture. Expected pixels are generated
// again from the board's own pattern counter, so they can be computed only once the dialog has
// ended.
int g_argc = 1;
char g_arg0[] = "capturedlg_entry_tests";
// QApplication keeps references to the argument count and array, so both have static storage and
// outlive every application the tests create.
char* g_argv[] = {g_arg0, nullptr};

// Output buffers are filled with this value beforehand. If its count still equals the buffer size
// after a call, the entry left the buffer alone.
constexpr std::uint8_t kUntouched = 0xAB;

class Entry : public ::testing::Test {
 protected:
  // The board table is zeroed, so no state such as PatternStart carries over from the previous
  // test. The block count is taken before the application or any dialog exists and is the baseline
  // for TearDown. withApp_ is read here, so a derived fixture must set it in its constructor.
  void SetUp() override {
    plat::test::UseVirtualTime(true);
    std::memset(boardapi::g_Boards, 0, sizeof boardapi::g_Boards);
    blocks_ = plat::test::LiveGlobalBlocks();
    if (withApp_) app_ = std::make_unique<QApplication>(g_argc, g_argv);
    plat::SetMessageBoxService(&boxes_);
  }
  // The service is removed first because it points at boxes_, a member of this fixture. The boards
  // are closed before the count is compared, so memory that closing gives back is not reported as
  // left over.
  void TearDown() override {
    plat::SetMessageBoxService(nullptr);
    for (int b = 0; b < 4; ++b) VDX4270_Close(b);
    EXPECT_EQ(plat::test::LiveGlobalBlocks(), blocks_) << "memory blocks left";
    app_.reset();
    plat::test::UseVirtualTime(false);
  }
  // Dummy mode and its width are set before the board is opened. A failed ASSERT here returns from
  // this helper only, not from the calling test.
  void Open(int width) {
    ASSERT_EQ(VDX4270_SetDummyMode(0, width), 0);
    ASSERT_EQ(VDX4270_Open(0), 0);
  }
  // The frame the board last captured, in the order the caller asked for.
  static std::vector<std::uint8_t> LastFrame(int width, int bpp, int noFlip) {
    boardapi::BoardState& s = boardapi::g_Boards[0];
    const std::uint8_t next = s.PatternStart;
    // Stepping the counter back by one makes the generator repeat the last captured frame and
    // leave the counter where it was: 3 becomes 2, and generating brings it back to 3. The cast
    // wraps 0 to 255. The check after the call confirms the single step.
    s.PatternStart = static_cast<std::uint8_t>(next - 1);
    std::vector<std::uint8_t> board(static_cast<std::size_t>(width) * 480 * 4);
    boardapi::MakeDummyPattern(0, board.data(), 0);
    EXPECT_EQ(s.PatternStart, next);
    // Depth 32 keeps four bytes a pixel and any other value gives three, so a 640-wide row takes
    // 2560 or 1920 bytes.
    const std::size_t px = bpp == 32 ? 4 : 3, rowBytes = static_cast<std::size_t>(width) * px;
    std::vector<std::uint8_t> out(rowBytes * 480);
    for (int y = 0; y < 480; ++y) {
      // With noFlip zero, output row 0 comes from board row 479; otherwise the rows keep the
      // board's order.
      const std::uint8_t* src = board.data() + static_cast<std::size_t>(noFlip ? y : 479 - y) * width * 4;
      for (int x = 0; x < width; ++x) std::memcpy(&out[y * rowBytes + x * px], src + x * 4, px);
    }
    return out;
  }

  bool withApp_ = true;
  std::unique_ptr<QApplication> app_;
  plat::RecordingMessageBoxes boxes_;
  std::size_t blocks_ = 0;
};

// Start, a few frames, Stop, then the final button; the final click lands while the worker still runs.
std::vector<Step> RunThen(const char* finalButton, int frames = 3) {
  // Steps run in order, each waiting for its condition. After the Stop click the last step waits
  // until ButtonStart is enabled again, as it is not while capturing.
  return {{"start", Always, Click("ButtonStart")},
          {"frames", FramesAtLeast(frames), Click("ButtonStop")},
          {"final", [](QWidget* d) { return FindButton(d, "ButtonStart")->isEnabled(); }, Click(finalButton)}};
}

struct Delivery {
  int width, bpp, noFlip;
  // Written out as a literal in the cases, so it also checks the size LastFrame computes: 640 x
  // 480 x 3 is 921,600.
  std::size_t bytes;
};

class Deliveries : public Entry, public ::testing::WithParamInterface<Delivery> {};

TEST_P(Deliveries, OkAfterAFrameDeliversItInTheAskedRowOrder) {
  const Delivery d = GetParam();
  Open(d.width);
  // The 64 extra bytes are a guard area that must still hold the fill value after the delivery.
  std::vector<std::uint8_t> out(d.bytes + 64, kUntouched);
  DialogDriver driver(RunThen("ButtonOK"));
  EXPECT_EQ(VDX4270CAP_CaptureDialog(0, out.data(), d.bpp, d.noFlip), VDX4270_DIALOG_OK);
  // Without a finished script the return code and pixels would say nothing about the intended run,
  // so the test stops here.
  ASSERT_TRUE(driver.Done()) << driver.Pending();
  const std::vector<std::uint8_t> expected = LastFrame(d.width, d.bpp, d.noFlip);
  ASSERT_EQ(expected.size(), d.bytes);
  // The vectors differ in length because of the guard area, so only the frame's bytes are
  // compared.
  EXPECT_TRUE(std::memcmp(out.data(), expected.data(), d.bytes) == 0);
  for (std::size_t i = d.bytes; i < out.size(); ++i) ASSERT_EQ(out[i], kUntouched) << "written past the frame";
  EXPECT_TRUE(boxes_.shown.empty());
}

// The depths 0 and 16 are there to show that anything but 32 is delivered as three bytes a pixel:
// 720 x 480 x 3 is 1,036,800.
INSTANTIATE_TEST_SUITE_P(Boards, Deliveries,
                         ::testing::Values(Delivery{640, 24, 0, 921'600}, Delivery{640, 32, 1, 1'228'800},
                                           Delivery{640, 32, 0, 1'228'800}, Delivery{720, 24, 1, 1'036'800},
                                           Delivery{720, 32, 0, 1'382'400}, Delivery{640, 0, 0, 921'600},
                                           Delivery{720, 16, 0, 1'036'800}));

TEST_F(Entry, TheApiForwardDeliversTheSameWay) {
  Open(640);
  std::vector<std::uint8_t> out(921'600, kUntouched);
  DialogDriver driver(RunThen("ButtonOK", 1));
  EXPECT_EQ(VDX4270_CaptureDialog2(0, out.data(), 24, 0), VDX4270_DIALOG_OK);
  EXPECT_EQ(out, LastFrame(640, 24, 0));
}

TEST_F(Entry, CancelGives99AndWritesNothing) {
  // The buffer fits the larger of the two calls, 720 x 480 x 4 bytes, and is shared by both, so
  // the single count at the end covers them together.
  Open(720);
  std::vector<std::uint8_t> out(1'382'400, kUntouched);
  {
    DialogDriver driver(RunThen("ButtonCancel"));
    EXPECT_EQ(VDX4270CAP_CaptureDialog(0, out.data(), 32, 0), VDX4270_DIALOG_CANCELLED);
    EXPECT_TRUE(driver.Done()) << driver.Pending();
  }
  {
    // Here no capture was ever started, unlike the run above, which cancels after three or more
    // frames.
    DialogDriver driver({{"cancel at once", Always, Click("ButtonCancel")}});
    EXPECT_EQ(VDX4270CAP_CaptureDialog(0, out.data(), 24, 1), VDX4270_DIALOG_CANCELLED);
    EXPECT_TRUE(driver.Done());
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), kUntouched), static_cast<std::ptrdiff_t>(out.size()));
}

TEST_F(Entry, ClosingTheWindowWhileCapturingCancelsOnceTheWorkerHasEnded) {
  Open(640);
  std::vector<std::uint8_t> out(921'600, kUntouched);
  // Stop is never pressed: the window is closed while frames are still arriving, so the dialog
  // itself has to end the run before the entry returns.
  DialogDriver driver({{"start", Always, Click("ButtonStart")},
                       {"close", FramesAtLeast(2), [](QWidget* d) { d->close(); }}});
  EXPECT_EQ(VDX4270CAP_CaptureDialog(0, out.data(), 24, 0), VDX4270_DIALOG_CANCELLED);
  EXPECT_TRUE(driver.Done());
  EXPECT_EQ(std::count(out.begin(), out.end(), kUntouched), static_cast<std::ptrdiff_t>(out.size()));
  // The run was ended: the board is out of capture and holds no target.
  EXPECT_EQ(boardapi::g_Boards[0].SimCaptureTarget, nullptr);
}

TEST_F(Entry, EnterAndEscapeDoNothing) {
  Open(640);
  std::vector<std::uint8_t> out(921'600, kUntouched);
  // Sends three keys to the dialog and to the named button in each of four rounds, 24 key presses
  // in all, because a key may be handled by the window or by the button that has the focus.
  auto keys = [](QWidget* d) {
    for (const char* name : {"ButtonStart", "ButtonStop", "ButtonOK", "ButtonCancel"}) {
      for (QWidget* target : {static_cast<QWidget*>(d), static_cast<QWidget*>(FindButton(d, name))})
        for (Qt::Key k : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(target, k);
    }
  };
  auto okEnabled = [](QWidget* d) { return FindButton(d, "ButtonOK")->isEnabled(); };
  // Each step runs only while the dialog is still up; the default OK button is enabled in the last round.
  DialogDriver driver({{"keys at opening", Always, keys},
                       {"start", Always, Click("ButtonStart")},
                       {"keys while capturing", FramesAtLeast(1), keys},
                       {"stop", Always, Click("ButtonStop")},
                       {"keys when idle", okEnabled, keys},
                       {"cancel", okEnabled, Click("ButtonCancel")}});
  EXPECT_EQ(VDX4270CAP_CaptureDialog(0, out.data(), 24, 0), VDX4270_DIALOG_CANCELLED);
  // A key that ended the dialog early would leave later steps pending, so a finished script shows
  // that only the Cancel click closed it.
  EXPECT_TRUE(driver.Done()) << driver.Pending();
  EXPECT_EQ(std::count(out.begin(), out.end(), kUntouched), static_cast<std::ptrdiff_t>(out.size()));
}

TEST_F(Entry, ACaptureErrorIsShownOnceAndLeavesTheDialogIdle) {
  Open(640);
  // The register array is indexed by 32-bit word, hence the byte offset divided by 4. The bit is
  // cleared after Open, so the board opens normally and the failure appears only when capturing
  // starts.
  boardapi::g_Boards[0].SimBoardRegs[boardapi::kRegFeatures / 4] &= ~boardapi::kFeatureCapture;
  std::vector<std::uint8_t> out(921'600, kUntouched);
  // The button states are stored from inside the step, because the dialog is gone by the time the
  // entry returns.
  bool idle = false;
  DialogDriver driver(
      {{"start", Always, Click("ButtonStart")},
       {"idle again", [](QWidget* d) { return FindButton(d, "ButtonOK")->isEnabled(); },
        [&](QWidget* d) {
          idle = FindButton(d, "ButtonStart")->isEnabled() && FindButton(d, "ButtonCancel")->isEnabled() &&
                 !FindButton(d, "ButtonStop")->isEnabled();
        }},
       {"ok", [](QWidget* d) { return !d->property("framesShown").isValid(); }, Click("ButtonOK")}});
  // No frame was captured: what is delivered is the buffer's black.
  EXPECT_EQ(VDX4270CAP_CaptureDialog(0, out.data(), 24, 0), VDX4270_DIALOG_OK);
  EXPECT_TRUE(driver.Done()) << driver.Pending();
  EXPECT_TRUE(idle);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "カメラ入力 エラーまたはタイムアウト");
  EXPECT_EQ(boxes_.shown[0].caption, "VDX4270Cap");
  EXPECT_EQ(boxes_.shown[0].buttons, plat::MsgButtons::Ok);
  // The fill value was 0xAB, so a buffer full of zeros proves that a whole frame was written.
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<std::ptrdiff_t>(out.size()));
}

TEST_F(Entry, WithoutAFrameBufferOkEndsAsCancel) {
  Open(640);
  std::vector<std::uint8_t> out(921'600, kUntouched);
  DialogDriver driver({{"start", Always, Click("ButtonStart")},
                       {"ok", [](QWidget* d) { return FindButton(d, "ButtonOK")->isEnabled(); }, Click("ButtonOK")}});
  // Armed right before the call, after the test's own setup, so the one failure falls on an
  // allocation made by the entry.
  plat::test::FailNextGlobalAllocs(1);
  // OK was clicked, but with no buffer there is no frame to hand over, so the caller gets the
  // cancel code and an untouched output.
  EXPECT_EQ(VDX4270CAP_CaptureDialog(0, out.data(), 32, 0), VDX4270_DIALOG_CANCELLED);
  EXPECT_TRUE(driver.Done()) << driver.Pending();
  // The order matters: the allocation message comes first, and the capture error follows from the
  // Start click.
  ASSERT_EQ(boxes_.shown.size(), 2u);
  EXPECT_EQ(boxes_.shown[0].text, "画像バッファのメモリを確保できません。終了して下さい。");
  EXPECT_EQ(boxes_.shown[1].text, "カメラ入力 エラーまたはタイムアウト");
  for (const auto& b : boxes_.shown) EXPECT_EQ(b.caption, "VDX4270Cap");
  EXPECT_EQ(std::count(out.begin(), out.end(), kUntouched), static_cast<std::ptrdiff_t>(out.size()));
}

TEST_F(Entry, WithoutAServiceTheMessageIsAQtBoxUnderTheLibrarysName) {
  // Takes out the recording service that SetUp installed, which leaves the message to the Qt
  // fallback.
  plat::SetMessageBoxService(nullptr);
  Open(640);
  boardapi::g_Boards[0].SimBoardRegs[boardapi::kRegFeatures / 4] &= ~boardapi::kFeatureCapture;
  std::vector<std::uint8_t> out(921'600, kUntouched);
  QString title, text;
  // The message box runs a nested event loop in which this timer keeps firing. Without it nobody
  // would press OK and the entry would never return.
  QTimer boxWatch;
  boxWatch.setInterval(1);
  QObject::connect(&boxWatch, &QTimer::timeout, [&] {
    // The active modal widget may also be the capture dialog; the cast lets only a message box
    // through.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      box->button(QMessageBox::Ok)->click();
    }
  });
  boxWatch.start();
  DialogDriver driver({{"start", Always, Click("ButtonStart")},
                       {"cancel", [](QWidget* d) { return FindButton(d, "ButtonCancel")->isEnabled(); },
                        Click("ButtonCancel")}});
  EXPECT_EQ(VDX4270CAP_CaptureDialog(0, out.data(), 24, 0), VDX4270_DIALOG_CANCELLED);
  EXPECT_TRUE(driver.Done()) << driver.Pending();
  EXPECT_EQ(title, QStringLiteral("VDX4270Cap"));
  EXPECT_EQ(text, QString::fromUtf8("カメラ入力 エラーまたはタイムアウト"));
  EXPECT_EQ(plat::InstalledMessageBoxService(), nullptr);
}

// Refusals come before any dialog: a stray one would be closed and counted.
TEST_F(Entry, BadArgumentsAndABoardNotOpenGive99WithoutADialog) {
  std::vector<std::uint8_t> out(1'382'400, kUntouched);
  DialogDriver driver({{"stray dialog", Always, Click("ButtonCancel")}});
  // Boards -1 and 4 lie outside the range 0 to 3, while 0 and 1 are valid numbers not yet opened.
  // Open must therefore stay below this loop.
  for (int board : {-1, 4, 0, 1}) {
    SCOPED_TRACE(board);
    EXPECT_EQ(VDX4270CAP_CaptureDialog(board, out.data(), 32, 0), VDX4270_DIALOG_CANCELLED);
    EXPECT_EQ(VDX4270_CaptureDialog2(board, out.data(), 24, 1), VDX4270_DIALOG_CANCELLED);
  }
  Open(640);
  EXPECT_EQ(VDX4270CAP_CaptureDialog(0, nullptr, 32, 0), VDX4270_DIALOG_CANCELLED);
  // A thread other than the application's cannot hold the dialog's window.
  int fromThread = -1;
  std::thread([&] { fromThread = VDX4270CAP_CaptureDialog(0, out.data(), 32, 0); }).join();
  EXPECT_EQ(fromThread, VDX4270_DIALOG_CANCELLED);
  // The driver lives through the whole test, so this one check covers all the refused calls.
  EXPECT_FALSE(driver.SawDialog());
  EXPECT_EQ(std::count(out.begin(), out.end(), kUntouched), static_cast<std::ptrdiff_t>(out.size()));
  EXPECT_TRUE(boxes_.shown.empty());
}

// A caller without an application object: the entry makes one for the call and removes it after.
class EntryWithoutApp : public Entry {
 protected:
  // Runs before SetUp, which then skips creating the application.
  EntryWithoutApp() { withApp_ = false; }
  // Qt calls this while the entry constructs its application. The registration outlasts the test,
  // so s_active keeps the routine from acting on applications made by other tests.
  static void OnAppCreated() {
    if (!s_active) return;
    // The script lives in the application that the entry created and ends with it.
    auto* driver = new DialogDriver(RunThen("ButtonOK", 2));
    // The holder is a child of the application, so destroying the application destroys it, and its
    // destroyed signal deletes the driver.
    auto* holder = new QObject(QCoreApplication::instance());
    QObject::connect(holder, &QObject::destroyed, [driver] { delete driver; });
  }
  static inline bool s_active = false;
};

TEST_F(EntryWithoutApp, TheEntryRunsItsOwnApplication) {
  Open(640);
  // With an application already present the entry would have no need to make its own, and the test
  // would prove nothing.
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  s_active = true;
  qAddPreRoutine(&EntryWithoutApp::OnAppCreated);
  std::vector<std::uint8_t> out(921'600, kUntouched);
  EXPECT_EQ(VDX4270CAP_CaptureDialog(0, out.data(), 24, 0), VDX4270_DIALOG_OK);
  s_active = false;
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(out, LastFrame(640, 24, 0));
}

}  // namespace
