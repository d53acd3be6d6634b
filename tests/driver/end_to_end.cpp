// The board API library on a simulated board through the driver: the machine boots from the file that
// VDX4270_MACHINE names when the library opens its first device, and the kernel loads the driver
// module. Monitor frames, captures and DMA copies travel the whole road: request blocks, the mapped
// windows, the board's interrupts, the DPC and the bridge's descriptor chains over locked pages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "VDX4270API.h"
#include "platform/board/machine.h"
#include "platform/kernel/kernel.h"
#include "platform/user/clock.h"
#include "platform/user/events.h"

namespace {

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One file per process: ctest runs the cases side by side, and one case rewriting a shared file
    // while another boots from it would hand that one a half-written machine.
    const std::string path = ::testing::TempDir() + "/vdx_end_to_end." + std::to_string(::getpid()) + ".ini";
    std::ofstream(path) << "[Machine]\nBoards=1\nVirtualTime=1\n[Board0]\nLineWidth=640\nCamera=pattern\n";
    setenv("VDX4270_MACHINE", path.c_str(), 1);
  }
  // The waits of these tests expect the board's signal, arriving from other threads; only the
  // time-out test puts the short grace back for the wait that must run out.
  void SetUp() override { plat::test::SetVirtualWaitGrace(plat::test::kSignalledWaitGraceMs); }
  void TearDown() override { plat::test::SetVirtualWaitGrace(plat::test::kDefaultVirtualWaitGraceMs); }
  static board::Board& hw() { return kern::test::Current()->Machine().BoardAt(0); }
};

TEST_F(EndToEnd, MonitorCaptureAndCopiesReachTheBoardThroughTheDriver) {
  ASSERT_EQ(VDX4270_GetBoardNum(), 1);  // boots the machine on its first device open
  ASSERT_NE(kern::test::Current(), nullptr);
  EXPECT_TRUE(plat::test::IsVirtualTime());
  const int opens = hw().Commands(0x01), shownBefore = hw().FramesShown(), capturedBefore = hw().FramesCaptured();
  ASSERT_EQ(VDX4270_Open(0), VDX4270_OK);
  EXPECT_EQ(VDX4270_GetWidthPixel(0), 640);
  EXPECT_EQ(hw().Commands(0x01), opens + 1);  // the library's open command reached the board

  // Monitor: a 24-bit frame converted, copied by DMA channel 1 and shown after the monitor interrupt.
  std::vector<std::uint8_t> frame24(640 * 480 * 3);
  for (std::size_t i = 0; i < frame24.size(); ++i) frame24[i] = static_cast<std::uint8_t>(i * 13 + 7);
  ASSERT_EQ(VDX4270_StartMonitorMode(0, 1), VDX4270_OK);
  ASSERT_EQ(VDX4270_SetMonitorImage24(0, frame24.data()), VDX4270_OK);
  const std::int64_t before = plat::test::NowNs();
  ASSERT_EQ(VDX4270_WaitForMonitor(0, 1000), VDX4270_OK);
  EXPECT_LT(plat::test::NowNs() - before, 1'000'000'000) << "signalled by the interrupt, not a time-out";
  ASSERT_EQ(hw().FramesShown(), shownBefore + 1);
  const std::vector<std::uint8_t> shown = hw().LastShownFrame();
  ASSERT_EQ(shown.size(), 640u * 480 * 4);
  bool same = true;
  for (std::size_t p = 0; p < 640 * 480 && same; ++p)
    same = shown[p * 4] == frame24[p * 3] && shown[p * 4 + 1] == frame24[p * 3 + 1] &&
           shown[p * 4 + 2] == frame24[p * 3 + 2] && shown[p * 4 + 3] == 0;
  EXPECT_TRUE(same);
  ASSERT_EQ(VDX4270_ModeEnd(0), VDX4270_OK);

  // Capture: prepared and armed through the driver, started by its DPC on the capture interrupt.
  std::vector<std::uint32_t> frame32(640 * 480, 0xDEADBEEF);
  ASSERT_EQ(VDX4270_Capture2(0, frame32.data(), 32, 0, 1000), VDX4270_OK);
  EXPECT_EQ(hw().FramesCaptured(), capturedBefore + 1);
  EXPECT_EQ(std::memcmp(frame32.data(), hw().ImageMemory(1), frame32.size() * 4), 0);
  std::vector<std::uint8_t> capture24(640 * 480 * 3, 0xEE);
  ASSERT_EQ(VDX4270_Capture2(0, capture24.data(), 24, 0, 1000), VDX4270_OK);
  const std::uint8_t* mem1 = hw().ImageMemory(1);
  EXPECT_EQ(capture24[3 * 1000], mem1[4 * 1000]);
  EXPECT_EQ(capture24[3 * 1000 + 2], mem1[4 * 1000 + 2]);

  // Copies in both directions.
  std::vector<std::uint32_t> out(4096), back(4096);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint32_t>(i * 2654435761u);
  ASSERT_EQ(VDX4270_DMAMemoryWrite(0, 0x400000, 16384, out.data()), VDX4270_OK);
  ASSERT_EQ(VDX4270_DMAMemoryRead(0, 0x400000, 16384, back.data()), VDX4270_OK);
  EXPECT_EQ(out, back);

  // Registers through the mapped windows.
  unsigned value = 0;
  ASSERT_EQ(VDX4270_ReadRegister(0, 0x14, &value), VDX4270_OK);
  EXPECT_EQ(value, 0x0Eu);

  ASSERT_EQ(VDX4270_Close(0), VDX4270_OK);
  const kern::Counters c = kern::test::Snapshot();
  EXPECT_EQ(c.lockedPages, 0u);
  EXPECT_EQ(c.userMappings, 0u);
  EXPECT_EQ(c.mdls, 3u) << "only the BAR chains and the global common buffer of the started board";
  EXPECT_EQ(kern::test::Violations(), std::vector<std::string>{});
  EXPECT_EQ(kern::test::Current()->Machine().Phys().Faults(), 0u);
}

TEST_F(EndToEnd, CaptureWithoutCameraTimesOutAndLeavesNothingBehind) {
  ASSERT_EQ(VDX4270_Open(0), VDX4270_OK);  // boots the machine when this test runs first
  hw().SetCameraSignal(false);
  std::vector<std::uint32_t> frame(640 * 480);
  const std::int64_t before = plat::test::NowNs();
  plat::test::SetVirtualWaitGrace(plat::test::kDefaultVirtualWaitGraceMs);
  EXPECT_EQ(VDX4270_Capture2(0, frame.data(), 32, 0, 2000), VDX4270_ERR_TIMEOUT);
  plat::test::SetVirtualWaitGrace(plat::test::kSignalledWaitGraceMs);
  EXPECT_GE(plat::test::NowNs() - before, 2'000'000'000) << "the wait ran its time on the platform clock";
  EXPECT_EQ(kern::test::Snapshot().lockedPages, 0u) << "the channel's close released the prepared target";
  hw().SetCameraSignal(true);
  EXPECT_EQ(VDX4270_Capture2(0, frame.data(), 32, 0, 2000), VDX4270_OK);
  ASSERT_EQ(VDX4270_Close(0), VDX4270_OK);
  const kern::Counters c = kern::test::Snapshot();
  EXPECT_EQ(c.lockedPages, 0u);
  EXPECT_EQ(c.userMappings, 0u);
  EXPECT_EQ(kern::test::Violations(), std::vector<std::string>{});
}

}  // namespace
