// Monitor output and capture, on the simulated board and on a scripted real board.
#include <vector>

#include "boardapi/Capture.h"
#include "tests/boardapi/Fixture.h"

using namespace boardapi;
using scripted::LogEntry;

namespace {

using Writes = std::vector<std::pair<std::size_t, std::uint32_t>>;  // window * 0x1000 + offset, value

// Keeps the order of the log and drops entries of other kinds. Window 2, offset 0x08 comes out as
// 0x2008 and window 0, offset 0x68 as 0x0068, so one list can check the order across windows.
Writes RegWrites(scripted::ScriptedBoard& b) {
  Writes w;
  for (auto& e : b.Log())
    if (e.kind == LogEntry::RegWrite) w.emplace_back(e.window * 0x1000 + e.offset, e.value);
  return w;
}

// Rows lie one after the other without padding: row 120, x 10 of a 640 wide frame is index 76,810.
// There is no bounds check.
std::uint32_t Pixel(const std::vector<std::uint32_t>& f, int width, int row, int x) { return f[row * width + x]; }

// Expects v to be at most 0xFF, since a larger value would run into the next channel. 12 gives
// 0x0C0C0C, with the fourth byte 0.
std::uint32_t Grey(std::uint32_t v) { return v | v << 8 | v << 16; }

class SimCapture : public BoardTest {
 protected:
  // The width is chosen before the open. A failed ASSERT here returns from this helper only, not
  // from the test that called it.
  void Open(int width) {
    ASSERT_EQ(VDX4270_SetDummyMode(0, width), 0);
    ASSERT_EQ(VDX4270_Open(0), 0);
  }
};

TEST_F(SimCapture, PatternBandsStartValueAndMovement) {
  Open(640);
  // The fill has a non-zero fourth byte, so a pixel that was never written, or written in three
  // bytes only, fails the comparisons below.
  std::vector<std::uint32_t> f(640 * 480, 0xDEADBEEF);
  ASSERT_EQ(VDX4270_StartCaptureMode2(0, 1), 0);
  ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 32), 0);
  ASSERT_EQ(VDX4270_WaitForCapture2(0, 5000), 0);
  // Colour flag 0 (the set-up never writes the simulated mode register): blue, green, red, grey.
  for (int x : {0, 1, 255, 256, 639}) {
    // The first frame after the open starts each row at 0 and the value wraps at 256: x 256 gives
    // 0 again and x 639 gives 127. The rows checked lie on the edges of the 120-row bands.
    const std::uint32_t v = x % 256;
    EXPECT_EQ(Pixel(f, 640, 0, x), v) << x;
    EXPECT_EQ(Pixel(f, 640, 119, x), v);
    EXPECT_EQ(Pixel(f, 640, 120, x), v << 8);
    EXPECT_EQ(Pixel(f, 640, 239, x), v << 8);
    EXPECT_EQ(Pixel(f, 640, 240, x), v << 16);
    EXPECT_EQ(Pixel(f, 640, 360, x), Grey(v));
    EXPECT_EQ(Pixel(f, 640, 479, x), Grey(v));
  }
  ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 32), 0);
  ASSERT_EQ(VDX4270_WaitForCapture2(0, 5000), 0);
  EXPECT_EQ(Pixel(f, 640, 0, 0), 1u) << "the next frame starts each row with 1";
  // Start value 1 plus 255 wraps to 0, so the movement wraps at the same 256 as the row itself.
  EXPECT_EQ(Pixel(f, 640, 0, 255), 0u);

  // Colour flag 1 through the mode register: grey, red, green, blue.
  ASSERT_EQ(VDX4270_WriteRegister(0, 0x08, 0x10), 0);
  ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 32), 0);
  ASSERT_EQ(VDX4270_WaitForCapture2(0, 5000), 0);
  // This is the third frame since the open, so rows start with 2 and pixel 10 holds 12.
  EXPECT_EQ(Pixel(f, 640, 0, 10), Grey(12));
  EXPECT_EQ(Pixel(f, 640, 120, 10), 12u << 16);
  EXPECT_EQ(Pixel(f, 640, 240, 10), 12u << 8);
  EXPECT_EQ(Pixel(f, 640, 479, 10), 12u);
}

TEST_F(SimCapture, TwentyFourBitTargetsGetExactlyTheirFrame) {
  for (int width : {640, 720}) {
    SCOPED_TRACE(width);
    Open(width);
    const std::size_t bytes = static_cast<std::size_t>(width) * 480 * 3;
    // The 64 extra bytes keep 0xEE unless the capture writes beyond width * 480 * 3 bytes, which
    // is 921,600 for 640 and 1,036,800 for 720.
    std::vector<std::uint8_t> t(bytes + 64, 0xEE);
    // Read before the capture, because each captured frame moves the start value on by one.
    const std::uint8_t s = g_Boards[0].PatternStart;
    ASSERT_EQ(VDX4270_Capture2(0, t.data(), 24, 0, 5000), 0);
    for (std::size_t i = bytes; i < t.size(); ++i) ASSERT_EQ(t[i], 0xEE) << "past the frame at " << i;
    EXPECT_EQ(t[0], s);  // row 0, pixel 0: blue
    EXPECT_EQ(t[3 * 7 + 0], static_cast<std::uint8_t>(s + 7));
    EXPECT_EQ(t[3 * 7 + 1], 0);
    const std::size_t lastRow = bytes - static_cast<std::size_t>(width) * 3;
    // The cast wraps as the pattern does: with s at 0 the last pixel is 639 % 256 = 127 at width
    // 640 and 719 % 256 = 207 at width 720.
    const std::uint8_t v = static_cast<std::uint8_t>(s + width - 1);
    EXPECT_EQ(t[lastRow + 3 * (width - 1) + 0], v);  // grey
    EXPECT_EQ(t[lastRow + 3 * (width - 1) + 1], v);
    EXPECT_EQ(t[lastRow + 3 * (width - 1) + 2], v);
    // The next pass selects another width and opens board 0 again, so the board is closed first.
    ASSERT_EQ(VDX4270_Close(0), 0);
  }
}

TEST_F(SimCapture, ACaptureTakesOneFramePeriodOnTheClock) {
  Open(640);
  std::vector<std::uint32_t> f(640 * 480);
  // Moves the clock on after the open, so a frame period counted from the open instead of from the
  // capture's start would come out short of 32.5 ms.
  plat::test::AdvanceVirtualTime(7'000'000);
  const std::int64_t t0 = plat::test::NowNs();
  ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 32), 0);
  ASSERT_EQ(VDX4270_WaitForCapture2(0, 5000), 0);
  const std::int64_t took = plat::test::NowNs() - t0;
  EXPECT_GT(took, 32'500'000);
  EXPECT_LT(took, 32'500'000 + 200'000) << "ends within a yield of the frame time";
  const std::int64_t t1 = plat::test::NowNs();
  // The one call starts the mode, captures, waits and ends the mode. Its 10 ms timeout is shorter
  // than the 32.5 ms frame, yet the simulated board still answers 0.
  ASSERT_EQ(VDX4270_Capture2(0, f.data(), 32, 0, 10), 0);
  EXPECT_GT(plat::test::NowNs() - t1, 82'500'000) << "one frame and the mode end's 50 ms";
}

TEST_F(SimCapture, AWaitWithoutAPendingCaptureWritesNothing) {
  Open(640);
  std::vector<std::uint32_t> f(640 * 480, 0x11111111);
  EXPECT_EQ(VDX4270_WaitForCapture2(0, 5000), -4);
  // The start value moves with each frame, so 0 shows that the refused wait did not generate one.
  EXPECT_EQ(g_Boards[0].PatternStart, 0);
  ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 32), 0);
  ASSERT_EQ(VDX4270_WaitForCapture2(0, 5000), 0);
  // The finished capture has overwritten the fill. Restoring it makes a second delivery to the old
  // target visible.
  f.assign(f.size(), 0x11111111);
  EXPECT_EQ(VDX4270_WaitForCapture2(0, 5000), -4) << "the target was forgotten";
  EXPECT_EQ(f[0], 0x11111111u);

  // A capture pending at close is forgotten with the board.
  ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 24), 0);
  ASSERT_EQ(VDX4270_Close(0), 0);
  // The board opens afresh under the same number, so a target left over in its table entry would
  // be found by the wait below.
  Open(640);
  EXPECT_EQ(VDX4270_WaitForCapture2(0, 5000), -4);
  EXPECT_EQ(f[0], 0x11111111u);
}

TEST_F(SimCapture, ArgumentsOfTheCaptureFunctions) {
  Open(640);
  // Sixteen bytes are enough because each call here must be refused before it writes a pixel. The
  // alignment makes buf + 2 certain to miss a 4-byte boundary.
  alignas(4) static std::uint8_t buf[16];
  // Index 2 is the mode register at byte offset 0x08. Capture2 also starts the mode, so an
  // unchanged value shows that the arguments are checked before that step.
  const std::uint32_t modeBefore = g_Boards[0].SimBoardRegs[2];
  EXPECT_EQ(VDX4270_Capture2(0, buf, 16, 0, 10), -1);
  EXPECT_EQ(VDX4270_Capture2(7, buf, 16, 0, 10), -1);
  EXPECT_EQ(g_Boards[0].SimBoardRegs[2], modeBefore);
  EXPECT_EQ(VDX4270_StartCapture2(0, buf, 8), -1);
  EXPECT_EQ(VDX4270_StartCapture2(0, nullptr, 32), -1);
  // A 32-bit target has to lie on a 4-byte boundary, and a misaligned one has its own code, apart
  // from the -1 for a null pointer or a wrong depth.
  EXPECT_EQ(VDX4270_StartCapture2(0, buf + 2, 32), -20);
}

TEST_F(SimCapture, MonitorFunctionsOnTheSimulatedBoard) {
  Open(640);
  std::vector<std::uint8_t> f24(921'600 + 1, 0x77);  // one spare byte for the odd address
  std::vector<std::uint32_t> f32(640 * 480, 0x77777777);
  EXPECT_EQ(VDX4270_StartMonitorMode(0, 1), 0);
  EXPECT_EQ(g_Boards[0].SimBoardRegs[1], 0x01u) << "nothing written";
  EXPECT_EQ(VDX4270_SetMonitorImage32(0, f32.data()), 0);
  EXPECT_EQ(VDX4270_SetMonitorImage24(0, f24.data() + 1), 0) << "any address";
  EXPECT_EQ(VDX4270_SetMonitorImage32(0, reinterpret_cast<std::uint8_t*>(f32.data()) + 2), -20);
  EXPECT_EQ(VDX4270_SetMonitorImage24(0, nullptr), -1);
  // The sources hold 0x77 throughout, so one byte in each 4096 is enough to show that the image
  // calls answered 0 without copying the frame.
  for (std::size_t i = 0; i < 0x400000; i += 4096) ASSERT_EQ(g_Boards[0].SimMemory[i], 0);
  const std::int64_t t0 = plat::test::NowNs();
  EXPECT_EQ(VDX4270_WaitForMonitor(0, 1000), 0);
  // The wait lasts exactly 30 ms of virtual time, not the 1000 ms that were passed.
  EXPECT_EQ(plat::test::NowNs() - t0, 30'000'000);
}

TEST(Conversions, BothDirectionsOverWholeFrames) {
  // This test has no fixture, so it clears the board table itself before and after.
  // ConvertFrame32To24 is given only a board number and no size, so Width and Height must be set
  // in the table entry.
  std::memset(g_Boards, 0, sizeof g_Boards);
  g_Boards[0].Width = 720;
  g_Boards[0].Height = 480;
  const std::size_t px = 720 * 480;
  std::vector<std::uint8_t> src(px * 3), back(px * 3, 0);
  // The step 7 is odd, so the values repeat only after 256 bytes. Bytes that land one place or one
  // channel off therefore differ from what is expected.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Filled with 0xFF so that a 0 in the fourth byte can only come from the conversion.
  std::vector<std::uint8_t> f32(px * 4, 0xFF);
  Convert24To32(f32.data(), src.data(), px);
  for (std::size_t p : {std::size_t{0}, std::size_t{1}, px - 1}) {
    EXPECT_EQ(f32[4 * p + 0], src[3 * p + 0]);
    EXPECT_EQ(f32[4 * p + 2], src[3 * p + 2]);
    EXPECT_EQ(f32[4 * p + 3], 0) << "fourth byte 0";
  }
  f32[3] = 0x99;  // the fourth byte is dropped
  EXPECT_EQ(ConvertFrame32To24(0, back.data(), f32.data()), 0);
  EXPECT_EQ(back, src);
  std::memset(g_Boards, 0, sizeof g_Boards);
}

class RealBoard : public BoardTest {
 protected:
  // The scripted board must be installed before the open that is to find it. The log is cleared
  // last, so each test sees only the traffic of its own calls.
  void SetUp() override {
    BoardTest::SetUp();
    board = Install(0, 0x0E);
    ASSERT_EQ(VDX4270_Open(0), 0);
    board->ClearLog();
  }
  std::shared_ptr<scripted::ScriptedBoard> board;
};

TEST_F(RealBoard, MonitorStartAndOneFrameInOrder) {
  // The start polls for bit 0x08. It is missing in the first two reads and set in the third, which
  // makes two sleeps.
  board->statusReads = {0, 0, 0x08};
  const std::int64_t t0 = plat::test::NowNs();
  ASSERT_EQ(VDX4270_StartMonitorMode(0, 1), 0);
  EXPECT_EQ(plat::test::NowNs() - t0, 2'000'000) << "two sleeps of 1 ms";
  // The mode value 0x18 is 0x08 for monitor output plus 0x10 for the colour flag passed as 1. The
  // mode is written before the last command, 0x20.
  EXPECT_EQ(RegWrites(*board), (Writes{{0x2004, 0x40}, {0x2008, 0x18}, {0x2004, 0x06}, {0x2004, 0x20}}));
  board->ClearLog();

  std::vector<std::uint8_t> f24(921'600);
  for (std::size_t i = 0; i < f24.size(); ++i) f24[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_EQ(VDX4270_SetMonitorImage24(0, f24.data()), 0);
  // The notification is registered before the transfer starts and cancelled before the channel
  // closes, so the end of the transfer cannot go unnoticed.
  EXPECT_EQ(board->RequestCodes(),
            (std::vector<std::uint32_t>{BOARD_IOCTL_DMA_OPEN, BOARD_IOCTL_NOTIFY_REGISTER, BOARD_IOCTL_DMA_USER_TRANSFER,
                                        BOARD_IOCTL_NOTIFY_CANCEL, BOARD_IOCTL_DMA_CLOSE}));
  DmaTransfer t;
  std::memcpy(&t, board->Requests()[2].block.Data, sizeof t);
  EXPECT_EQ(t.BoardAddress, 0x400000u);
  // The caller gave 921,600 bytes of 24-bit pixels, but the board takes 640 * 480 * 4, so the
  // frame is widened before the transfer.
  EXPECT_EQ(t.ByteCount, 1'228'800u);
  EXPECT_EQ(t.Flags, 0u);
  const std::uint8_t* mem = board->bar2() + 0x400000;
  // Pixel 1000 moves from byte 3000 of the source to byte 4000 of the image memory, and its fourth
  // byte becomes 0.
  EXPECT_EQ(mem[4 * 1000 + 1], f24[3 * 1000 + 1]);
  EXPECT_EQ(mem[4 * 1000 + 3], 0);
  EXPECT_TRUE(RegWrites(*board).empty());
  board->ClearLog();

  board->reg(0x08) = 0x18;
  board->signalFromThread = true;
  SignalsComeFromAThread();
  ASSERT_EQ(VDX4270_WaitForMonitor(0, 1000), 0);
  // Bit 0 of 0x2008 and bit 0x800 of 0x0068 switch the interrupt on before the command 0x10, so
  // the frame's signal is not missed. Both are taken back after the wait, and the mode bits 0x18
  // survive.
  EXPECT_EQ(RegWrites(*board), (Writes{{0x2008, 0x19},
                                       {0x2004, 0x06},
                                       {0x0068, 0x800},
                                       {0x2004, 0x10},
                                       {0x2008, 0x18},
                                       {0x0068, 0x000}}));
  // The monitor event exists from the open onwards, so a wait needs no request to the driver.
  EXPECT_TRUE(board->RequestCodes().empty());
}

TEST_F(RealBoard, MonitorStartGivesUpAfterThirtyTests) {
  board->statusReads = {0};
  const std::int64_t t0 = plat::test::NowNs();
  EXPECT_EQ(VDX4270_StartMonitorMode(0, 0), -11);
  // The status is tested 30 times with a sleep between tests and none after the last, hence 29 ms
  // and not 30.
  EXPECT_EQ(plat::test::NowNs() - t0, 29'000'000) << "29 sleeps of 1 ms";
  EXPECT_EQ(board->reg(0x08), 0x08u) << "the board stays in monitor mode";
}

TEST_F(RealBoard, MonitorFrameGoesWhereTheStatusSays) {
  std::vector<std::uint32_t> f(640 * 480);
  // Bit 0x08 decides first: 0x18 has both bits and still goes to 0x400000. Only 0x10 alone selects
  // 0x600000, and with neither bit there is no memory to write to.
  const struct {
    std::uint32_t status;
    std::uint32_t address;  // 0: refused
  } cases[] = {{0x18, 0x400000}, {0x08, 0x400000}, {0x10, 0x600000}, {0x00, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    board->reg(0) = c.status;
    // The transfer is looked up as the third request, which holds only if the log starts empty in
    // each case.
    board->ClearLog();
    const int r = VDX4270_SetMonitorImage32(0, f.data());
    if (c.address == 0) {
      EXPECT_EQ(r, -11);
      // The status is judged before the channel is claimed, so a refused frame leaves nothing to
      // undo.
      EXPECT_TRUE(board->Requests().empty());
      continue;
    }
    ASSERT_EQ(r, 0);
    DmaTransfer t;
    std::memcpy(&t, board->Requests().at(2).block.Data, sizeof t);
    EXPECT_EQ(t.BoardAddress, c.address);
  }
}

TEST_F(RealBoard, MonitorWaitTimesOutOrFails) {
  board->monitorAnswers = false;
  const std::int64_t t0 = plat::test::NowNs();
  EXPECT_EQ(VDX4270_WaitForMonitor(0, 1000), -6);
  EXPECT_EQ(plat::test::NowNs() - t0, 5'000'000'000) << "5000 ms whatever the argument";
  // A timeout takes the same way out as a finished frame: both interrupt enables are cleared, here
  // and in the next check.
  EXPECT_EQ(board->reg(0x08) & 1, 0u) << "interrupt off again";
  EXPECT_EQ(*reinterpret_cast<std::uint32_t*>(board->bar0() + 0x68) & 0x800, 0u);
  // A wait that itself fails is told apart from one that runs out: -999 instead of -6.
  plat::test::ForceNextWaitResult(g_Boards[0].MonitorEvent, plat::WAIT_FAILED);
  EXPECT_EQ(VDX4270_WaitForMonitor(0, 0), -999);
}

TEST_F(RealBoard, ABoardWithoutTheFeaturesAnswers17) {
  // Changed after the open, so the functions have to look at the feature register when they are
  // called. The arguments below are valid, which leaves the missing feature as the reason for -17.
  board->reg(0x14) = 0x02;
  std::vector<std::uint32_t> f(640 * 480);
  EXPECT_EQ(VDX4270_StartMonitorMode(0, 1), -17);
  EXPECT_EQ(VDX4270_SetMonitorImage32(0, f.data()), -17);
  EXPECT_EQ(VDX4270_SetMonitorImage24(0, f.data()), -17);
  EXPECT_EQ(VDX4270_WaitForMonitor(0, 1), -17);
  EXPECT_EQ(VDX4270_StartCaptureMode2(0, 1), -17);
  EXPECT_EQ(VDX4270_StartCapture2(0, f.data(), 32), -17);
  // The feature test comes before any work: no register is written and no request reaches the
  // driver.
  EXPECT_TRUE(board->Log().empty());
}

TEST_F(RealBoard, ACaptureInOrder) {
  std::uint8_t* mem1 = board->bar2() + 0x600000;
  for (std::size_t i = 0; i < 1'228'800; ++i) mem1[i] = static_cast<std::uint8_t>(i % 253);
  std::vector<std::uint32_t> f(640 * 480, 0);
  board->signalFromThread = true;
  ASSERT_EQ(VDX4270_StartCaptureMode2(0, 1), 0);
  // The monitor start writes the same sequence with 0x18. Here bit 0x08 is absent and only the
  // colour flag 0x10 remains.
  EXPECT_EQ(RegWrites(*board), (Writes{{0x2004, 0x40}, {0x2008, 0x10}, {0x2004, 0x06}, {0x2004, 0x20}}));
  board->ClearLog();
  ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 32), 0);
  const auto reqs = board->Requests();
  ASSERT_EQ(board->RequestCodes(), (std::vector<std::uint32_t>{BOARD_IOCTL_DMA_OPEN, BOARD_IOCTL_NOTIFY_REGISTER,
                                                               BOARD_IOCTL_PREPARE_CAPTURE, BOARD_IOCTL_ARM_CAPTURE}));
  EXPECT_EQ(reqs[0].block.Param0, 0u);
  // The driver is given the address of the record inside the board table, so that record has to
  // stay in place until the cancel.
  EXPECT_EQ(reqs[1].block.Param0, reinterpret_cast<std::uintptr_t>(&g_Boards[0].CaptureNotify));
  EXPECT_EQ(reqs[1].block.Data[4], kSourceDma0Done);
  // The request is rebuilt from an empty block and compared as a whole, so a stray value in an
  // otherwise unused field fails too.
  BoardRequest prepare = scripted::Block(0);
  DmaTransfer t{};
  t.HostAddress = reinterpret_cast<std::uintptr_t>(f.data());
  t.BoardAddress = 0x600000;  // neither status bit: image memory 1
  t.ByteCount = 1'228'800;
  // The monitor copy towards the board carries 0 here; a capture, which runs from the board to the
  // host, carries 2.
  t.Flags = 2;
  std::memcpy(prepare.Data, &t, sizeof t);
  EXPECT_TRUE(BlocksEqual(prepare, reqs[2].block));
  EXPECT_TRUE(BlocksEqual(scripted::Block(0), reqs[3].block));
  // The start command 0x08 comes last, after the driver is armed and the interrupt enabled. In the
  // other order a frame could end before anyone listens.
  EXPECT_EQ(RegWrites(*board), (Writes{{0x2008, 0x11}, {0x2004, 0x06}, {0x0068, 0x800}, {0x2004, 0x08}}));
  board->ClearLog();
  ASSERT_EQ(VDX4270_WaitForCapture2(0, -1), 0);
  EXPECT_EQ(board->RequestCodes(), (std::vector<std::uint32_t>{BOARD_IOCTL_NOTIFY_CANCEL, BOARD_IOCTL_DMA_CLOSE}));
  EXPECT_EQ(std::memcmp(f.data(), mem1, 1'228'800), 0);
  EXPECT_EQ(board->DmaOwnerCount(), 0);
  EXPECT_EQ(board->HeldNotifications(), 0u);
  board->ClearLog();
  ASSERT_EQ(VDX4270_ModeEnd(0), 0);
  // Ending the mode clears interrupt bit 0 but keeps the colour flag: 0x11 becomes 0x10.
  EXPECT_EQ(RegWrites(*board), (Writes{{0x2004, 0x40}, {0x2008, 0x10}, {0x0068, 0}, {0x200C, 0}}));
}

TEST_F(RealBoard, CaptureSourceFollowsTheStatus) {
  std::vector<std::uint32_t> f(640 * 480);
  // Bit 0x02 outweighs 0x04: status 0x06 reads from 0x600000. Only 0x04 alone selects 0x400000,
  // and with neither bit the capture falls back to 0x600000 where a monitor frame would be
  // refused.
  const struct {
    std::uint32_t status, address;
  } cases[] = {{0x06, 0x600000}, {0x02, 0x600000}, {0x04, 0x400000}, {0x00, 0x600000}};
  for (const auto& c : cases) {
    board->reg(0) = c.status;
    board->ClearLog();
    ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 32), 0);
    DmaTransfer t;
    std::memcpy(&t, board->Requests().at(2).block.Data, sizeof t);
    EXPECT_EQ(t.BoardAddress, c.address) << c.status;
    // Each capture has to be finished before the next start, since it holds the channel and the
    // notification until the wait.
    ASSERT_EQ(VDX4270_WaitForCapture2(0, 100), 0);
  }
}

TEST_F(RealBoard, A24BitCaptureGoesThroughTheConversionBuffer) {
  std::uint8_t* mem0 = board->bar2() + 0x400000;
  for (std::size_t i = 0; i < 1'228'800; ++i) mem0[i] = static_cast<std::uint8_t>(i % 249);
  board->reg(0) = 0x04;
  std::vector<std::uint8_t> t24(921'600 + 8, 0xEE);
  ASSERT_EQ(VDX4270_StartCapture2(0, t24.data(), 24), 0);
  DmaTransfer t;
  std::memcpy(&t, board->Requests().at(2).block.Data, sizeof t);
  // The driver moves 32-bit pixels, so it is given the board's own buffer. The caller's 24-bit
  // target is filled only by the wait.
  EXPECT_EQ(t.HostAddress, reinterpret_cast<std::uintptr_t>(g_Boards[0].ConversionBuffer));
  EXPECT_EQ(t.BoardAddress, 0x400000u);
  ASSERT_EQ(VDX4270_WaitForCapture2(0, 3000), 0);
  // First pixel, an inner one and the last, 640 * 480 - 1. Pixel 5 goes from bytes 20 to 22 of the
  // image memory to bytes 15 to 17 of the target.
  for (std::size_t p : {std::size_t{0}, std::size_t{5}, std::size_t{307'199}}) {
    EXPECT_EQ(t24[3 * p + 0], mem0[4 * p + 0]) << p;
    EXPECT_EQ(t24[3 * p + 2], mem0[4 * p + 2]) << p;
  }
  EXPECT_EQ(t24[921'600], 0xEE);
  EXPECT_EQ(g_Boards[0].Pending24, nullptr);
}

TEST_F(RealBoard, A24BitCaptureThatTimesOutStillDeliversTheBufferAndLeavesNothingClaimed) {
  std::uint8_t* mem1 = board->bar2() + 0x600000;
  // The values run from 1 to 247 and are never 0, so a conversion buffer that was merely cleared
  // cannot pass for a delivered frame.
  for (std::size_t i = 0; i < 1'228'800; ++i) mem1[i] = static_cast<std::uint8_t>(i % 247 + 1);
  board->doneSignalsLost = true;  // the data moves, the done interrupt never comes
  std::vector<std::uint8_t> t24(921'600, 0xEE);
  ASSERT_EQ(VDX4270_StartCapture2(0, t24.data(), 24), 0);
  const std::int64_t t0 = plat::test::NowNs();
  EXPECT_EQ(VDX4270_WaitForCapture2(0, 3000), -6);
  EXPECT_EQ(plat::test::NowNs() - t0, 3'000'000'000);
  EXPECT_EQ(t24[3], mem1[4]) << "the conversion buffer's content is written all the same";
  EXPECT_EQ(t24[4], mem1[5]);
  // The timed-out wait also cancels the notification and closes the channel, without which the
  // capture at the end could not start.
  EXPECT_EQ(board->DmaOwnerCount(), 0);
  EXPECT_EQ(board->HeldNotifications(), 0u);
  EXPECT_EQ(g_Boards[0].Pending24, nullptr);
  std::vector<std::uint32_t> f(640 * 480);
  board->doneSignalsLost = false;
  EXPECT_EQ(VDX4270_Capture2(0, f.data(), 32, 0, 100), 0) << "and the next capture runs";
}

TEST_F(RealBoard, AFailedStartUndoesEveryStep) {
  const struct {
    const char* what;
    std::uint32_t code;
    int expected;
  } cases[] = {{"claim", BOARD_IOCTL_DMA_OPEN, -4},
               {"notification", BOARD_IOCTL_NOTIFY_REGISTER, -4},
               {"prepare", BOARD_IOCTL_PREPARE_CAPTURE, -22},
               {"arm", BOARD_IOCTL_ARM_CAPTURE, -19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each step fails in two ways: the driver refuses the request, or the request never reaches
    // it.
    for (bool drop : {false, true}) {
      std::vector<std::uint8_t> t24(921'600, 0xEE);
      if (drop)
        board->DropNext(c.code);
      else
        board->ForceStatus(c.code, DEV_INSUFFICIENT_RESOURCES);
      board->ClearLog();
      const int r = VDX4270_StartCapture2(0, t24.data(), 24);
      // Only the prepare step tells the two apart: refused gives -22, not delivered gives -19. The
      // other steps answer the same code for both.
      EXPECT_EQ(r, drop && c.code == BOARD_IOCTL_PREPARE_CAPTURE ? -19 : c.expected);
      EXPECT_EQ(board->DmaOwnerCount(), 0);
      EXPECT_EQ(board->HeldNotifications(), 0u);
      // The close is sent even when the claim itself failed, so a claim whose outcome is in doubt
      // does not stay held.
      EXPECT_EQ(board->RequestCodes().back(), BOARD_IOCTL_DMA_CLOSE);
      EXPECT_EQ(g_Boards[0].Pending24, nullptr);
      EXPECT_TRUE(RegWrites(*board).empty()) << "the board is not started";
      EXPECT_EQ(VDX4270_WaitForCapture2(0, 10), -4);
      EXPECT_EQ(t24[0], 0xEE) << "a later wait writes nothing";
      EXPECT_EQ(t24[921'599], 0xEE);
    }
  }
  // Eight failed starts, four steps in two ways, have left no event of their own behind.
  EXPECT_EQ(plat::test::LiveEvents(), 1u) << "only the monitor event";
}

TEST_F(RealBoard, MonitorOutputResumesAfterACopyTimedOutWhileRunning) {
  board->reg(0) = 0x08;
  std::vector<std::uint32_t> f(640 * 480);
  board->transfersNeverEnd = true;
  EXPECT_EQ(VDX4270_SetMonitorImage32(0, f.data()), -6);
  EXPECT_EQ(board->DmaOwnerCount(), 1) << "the driver keeps a running channel";
  EXPECT_EQ(board->HeldNotifications(), 0u);
  board->transfersNeverEnd = false;
  board->ClearLog();
  // Still running: the close is refused and the frame fails, the channel stays as it was.
  EXPECT_EQ(VDX4270_SetMonitorImage32(0, f.data()), -4);
  // The claim fails because the channel is still owned, and the close is the attempt to free it.
  // As that is refused, the call ends without a second claim.
  EXPECT_EQ(board->RequestCodes(), (std::vector<std::uint32_t>{BOARD_IOCTL_DMA_OPEN, BOARD_IOCTL_DMA_CLOSE}));
  board->EndRunningTransfers();
  board->ClearLog();
  EXPECT_EQ(VDX4270_SetMonitorImage32(0, f.data()), 0);
  // Now the close succeeds, so the same call claims the channel a second time and goes on with the
  // normal sequence.
  EXPECT_EQ(board->RequestCodes(),
            (std::vector<std::uint32_t>{BOARD_IOCTL_DMA_OPEN, BOARD_IOCTL_DMA_CLOSE, BOARD_IOCTL_DMA_OPEN,
                                        BOARD_IOCTL_NOTIFY_REGISTER, BOARD_IOCTL_DMA_USER_TRANSFER,
                                        BOARD_IOCTL_NOTIFY_CANCEL, BOARD_IOCTL_DMA_CLOSE}));
  EXPECT_EQ(board->DmaOwnerCount(), 0);
}

TEST_F(RealBoard, ACaptureStartAfterATimedOutRunningCaptureClosesTheChannel) {
  std::vector<std::uint32_t> f(640 * 480);
  board->transfersNeverEnd = true;
  ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 32), 0);
  EXPECT_EQ(VDX4270_WaitForCapture2(0, 100), -6);
  EXPECT_EQ(board->DmaOwnerCount(), 1);
  board->transfersNeverEnd = false;
  board->EndRunningTransfers();
  board->ClearLog();
  // Unlike the monitor copy, a capture start does not claim again in the same call. It frees the
  // old channel and answers -4, and the start after it succeeds.
  EXPECT_EQ(VDX4270_StartCapture2(0, f.data(), 32), -4);
  EXPECT_EQ(board->RequestCodes(), (std::vector<std::uint32_t>{BOARD_IOCTL_DMA_OPEN, BOARD_IOCTL_DMA_CLOSE}));
  EXPECT_EQ(board->DmaOwnerCount(), 0);
  ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 32), 0);
  EXPECT_EQ(VDX4270_WaitForCapture2(0, 100), 0);
}

TEST_F(RealBoard, ACopyWhoseNotificationFailsIsNotStarted) {
  alignas(4) std::uint8_t buf[16] = {};
  board->ForceStatus(BOARD_IOCTL_NOTIFY_REGISTER, DEV_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(VDX4270_DMAMemoryWrite(0, 0x400000, 16, buf), -4);
  // No transfer request appears: without a notification nobody would learn of its end, so the copy
  // stops and gives the channel back.
  EXPECT_EQ(board->RequestCodes(), (std::vector<std::uint32_t>{BOARD_IOCTL_DMA_OPEN, BOARD_IOCTL_NOTIFY_REGISTER,
                                                               BOARD_IOCTL_DMA_CLOSE}));
  EXPECT_EQ(board->DmaOwnerCount(), 0);
}

// A cancel that the driver refuses or never gets: the event goes all the same, and nothing later
// waits on a registration that is over.
TEST_F(RealBoard, ARefusedCancelStillGivesBackTheNotification) {
  std::vector<std::uint32_t> f(640 * 480);
  alignas(4) std::uint8_t buf[16] = {};
  // Handles, not event objects: a driver that refused the cancel may still hold its reference.
  const std::size_t open = plat::test::LiveHandles();
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "not delivered" : "refused");
    // The failure applies to one cancel only, so it has to be set up directly before the call
    // whose cancel is meant.
    auto failNextCancel = [&] {
      if (drop)
        board->DropNext(BOARD_IOCTL_NOTIFY_CANCEL);
      else
        board->ForceStatus(BOARD_IOCTL_NOTIFY_CANCEL, DEV_FAILED);
    };
    // The copy's own notification.
    failNextCancel();
    // The data has already moved when the cancel fails, so the copy still reports success.
    EXPECT_EQ(VDX4270_DMAMemoryWrite(0, 0x400000, 16, buf), 0);
    EXPECT_EQ(plat::test::LiveHandles(), open) << "the copy's event is closed";

    // The capture's, at the wait: the next capture registers afresh without losing an event.
    ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 32), 0);
    failNextCancel();
    EXPECT_EQ(VDX4270_WaitForCapture2(0, 100), 0);
    // The record is marked as unregistered although the driver did not confirm it, so the next
    // start registers anew.
    EXPECT_EQ(g_Boards[0].CaptureNotify.Tag, kTagInvalid);
    EXPECT_EQ(plat::test::LiveHandles(), open);
    ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 32), 0);
    EXPECT_EQ(VDX4270_WaitForCapture2(0, 100), 0);
    EXPECT_EQ(plat::test::LiveHandles(), open);

    // The capture's, at a start that fails: a later wait finds nothing registered and does not wait.
    board->ForceStatus(BOARD_IOCTL_PREPARE_CAPTURE, DEV_BUFFER_NOT_LOCKED);
    failNextCancel();
    // The answer is that of the failed prepare step. The failed cancel during the undo does not
    // replace it.
    EXPECT_EQ(VDX4270_StartCapture2(0, f.data(), 32), -22);
    EXPECT_EQ(plat::test::LiveHandles(), open);
    const std::int64_t t0 = plat::test::NowNs();
    EXPECT_EQ(VDX4270_WaitForCapture2(0, 3000), -4);
    EXPECT_EQ(plat::test::NowNs(), t0) << "no wait on an event that nobody will set";
  }
}

TEST_F(RealBoard, CloseDuringACaptureReleasesItsNotification) {
  std::vector<std::uint32_t> f(640 * 480);
  board->doneSignalsLost = true;
  ASSERT_EQ(VDX4270_StartCapture2(0, f.data(), 24), 0);
  board->ClearLog();
  ASSERT_EQ(VDX4270_Close(0), 0);
  // The cancel is expected as the second request of the close, and the lost done signal does not
  // hold it up.
  EXPECT_EQ(board->RequestCodes().at(1), BOARD_IOCTL_NOTIFY_CANCEL);
  EXPECT_EQ(board->DmaOwnerCount(), 0) << "the handle's close releases the channel";
}

}  // namespace
