// Board table, open and close, on the simulated board and on a scripted real board.
#include "tests/boardapi/Fixture.h"

using namespace boardapi;

namespace {

using Sim = BoardTest;

TEST_F(Sim, SimulatedBoardOpensWithItsWidthAndIsNotCounted) {
  // The width has to be chosen before the open: 720 here makes board 0 a simulated one, and once
  // the board is open this call answers -10, as the end of the test shows.
  EXPECT_EQ(VDX4270_SetDummyMode(0, 720), 0);
  EXPECT_EQ(VDX4270_Open(0), 0);
  EXPECT_EQ(VDX4270_GetWidthPixel(0), 720);
  EXPECT_EQ(VDX4270_GetBoardNum(), 0);
  unsigned features = 0;
  EXPECT_EQ(VDX4270_ReadRegister(0, 0x14, &features), 0);
  // Offset 0x14 is word 5 of the simulated registers (0x14 / 4). A width of 640 leaves 0x0E there
  // and 720 gives 0x0F, so bit 0 tells the two widths apart.
  EXPECT_EQ(features, 0x0Fu);
  const BoardState& s = g_Boards[0];
  EXPECT_EQ(s.Opened, 1u);
  // 720 pixels * 480 lines * 4 bytes = 1'382'400.
  EXPECT_EQ(s.FrameBytes, 1'382'400u);
  EXPECT_EQ(s.Height, 480);
  EXPECT_EQ(s.BoardRegs, s.SimBoardRegs);
  EXPECT_EQ(s.BridgeRegs, s.SimBridgeRegs);
  // The second image lies 0x200000 bytes after the first, the same distance as between 0x400000
  // and 0x600000 in BAR 2 of a real board.
  EXPECT_EQ(s.ImageMem1, s.ImageMem0 + 0x200000);
  EXPECT_EQ(s.SimBoardRegs[1], 0x01u);  // the open strobe
  EXPECT_EQ(s.SimBoardRegs[2], 0u);
  // The array holds 32-bit words, so byte offset 0x68 becomes index 26. The open must leave the
  // interrupt enable bit 0x800 cleared here.
  EXPECT_EQ(s.SimBridgeRegs[0x68 / 4] & 0x800, 0u);
  EXPECT_NE(s.MonitorEvent, nullptr);
  EXPECT_EQ(plat::WaitForSingleObject(s.MonitorEvent, 0), plat::WAIT_OBJECT_0) << "starts signalled";
  EXPECT_EQ(VDX4270_Open(0), -10);
  EXPECT_EQ(VDX4270_SetDummyMode(0, 640), -10);
  // Width 0 is the way back to real mode, but it too is refused while the board is open.
  EXPECT_EQ(VDX4270_SetDummyMode(0, 0), -10);
}

TEST_F(Sim, DummyModeArgumentsAndTheReturnToRealMode) {
  // Board indexes run from 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(VDX4270_SetDummyMode(4, 640), -1);
  EXPECT_EQ(VDX4270_SetDummyMode(-1, 640), -1);
  EXPECT_EQ(VDX4270_SetDummyMode(0, 800), -1);
  // A refused width must leave the mode as it was; otherwise the next open would take the
  // simulated path.
  EXPECT_EQ(g_Boards[0].Simulated, 0);
  EXPECT_EQ(VDX4270_SetDummyMode(0, 640), 0);
  EXPECT_EQ(g_Boards[0].SimBoardRegs[5], 0x0Eu);
  ASSERT_EQ(VDX4270_Open(0), 0);
  EXPECT_EQ(VDX4270_GetWidthPixel(0), 640);
  EXPECT_EQ(VDX4270_Close(0), 0);
  // The close ends the simulation as well. Simulated mode holds for one open, so it has to be
  // asked for again before the next one.
  EXPECT_EQ(g_Boards[0].Simulated, 0);
  EXPECT_EQ(g_Boards[0].Width, 0);
  EXPECT_EQ(VDX4270_Open(0), -8) << "after the close the next open looks for a real board";
  EXPECT_EQ(VDX4270_SetDummyMode(0, 640), 0);
  // Width 0 takes back the simulation asked for on the line above, so the open that follows finds
  // no board and answers -8.
  EXPECT_EQ(VDX4270_SetDummyMode(0, 0), 0);
  EXPECT_EQ(VDX4270_Open(0), -8);
}

TEST_F(Sim, OpenAndCloseArgumentsAndState) {
  EXPECT_EQ(VDX4270_Open(4), -1);
  EXPECT_EQ(VDX4270_Open(-1), -1);
  EXPECT_EQ(VDX4270_Close(4), -1);
  // A bad index answers -1, while a valid index whose board is not open answers -9.
  EXPECT_EQ(VDX4270_Close(0), -9);
  EXPECT_EQ(VDX4270_GetWidthPixel(0), -9);
  EXPECT_EQ(VDX4270_Open(0), -8);  // no board, no driver
  EXPECT_EQ(VDX4270_GetBoardNum(), 0);
}

TEST_F(Sim, OpenFailsCleanlyWhenMemoryOrTheEventCannotBeHad) {
  for (int step = 0; step < 2; ++step) {
    // The second round also shows that the failed open of the first left the board closed: on an
    // open board this call would answer -10.
    ASSERT_EQ(VDX4270_SetDummyMode(1, 640), 0);
    if (step == 0)
      plat::test::FailNextGlobalAllocs();  // the simulated memory
    else
      plat::test::FailNextEventCreates();
    EXPECT_EQ(VDX4270_Open(1), -2) << step;
    EXPECT_EQ(g_Boards[1].Opened, 0u);
    EXPECT_EQ(g_Boards[1].SimMemory, nullptr);
    EXPECT_EQ(g_Boards[1].MonitorEvent, nullptr);
    // -9 shows that the failed open did not leave the board half open.
    EXPECT_EQ(VDX4270_Close(1), -9);
  }
}

// Puts a scripted board at index 0 before each test. The Sim tests above have none, which is why
// their opens in real mode answer -8.
class Real : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    board = Install(0);
  }
  std::shared_ptr<scripted::ScriptedBoard> board;
};

TEST_F(Real, OpenMapsBothWindowsResetsTheBoardAndRegistersTheMonitorEvent) {
  ASSERT_EQ(VDX4270_Open(0), 0);
  // The first two requests come from DevOpen. Both windows are then queried, both are mapped, and
  // the monitor event is registered last.
  const std::vector<std::uint32_t> expected = {BOARD_IOCTL_FIND_DEVICE,    BOARD_IOCTL_DRIVER_VERSION,
                                               BOARD_IOCTL_BAR_PROPERTIES, BOARD_IOCTL_BAR_PROPERTIES,
                                               BOARD_IOCTL_BAR_MAP,        BOARD_IOCTL_BAR_MAP,
                                               BOARD_IOCTL_SET_MONITOR_EVENT};
  EXPECT_EQ(board->RequestCodes(), expected);
  const auto reqs = board->Requests();
  EXPECT_EQ(reqs[2].block.Param0, 0u);
  EXPECT_EQ(reqs[3].block.Param0, 2u);
  EXPECT_EQ(reqs[4].block.Param0, 0u);
  EXPECT_EQ(reqs[5].block.Param0, 2u);
  const BoardState& s = g_Boards[0];
  // Going through intptr_t sign-extends the handle value to 64 bits where handles are narrower.
  BoardRequest monitor = scripted::Block(static_cast<std::uint64_t>(reinterpret_cast<std::intptr_t>(s.MonitorEvent)));
  EXPECT_TRUE(BlocksEqual(monitor, reqs[6].block));
  EXPECT_TRUE(board->MonitorEventHeld());
  EXPECT_EQ(s.BridgeRegs, board->bar0());
  EXPECT_EQ(s.BoardRegs, board->bar2());
  EXPECT_EQ(s.ImageMem0, board->bar2() + 0x400000);
  EXPECT_EQ(s.ImageMem1, board->bar2() + 0x600000);
  // A real board keeps its device handle in Opened and a simulated one keeps 1; 0 means closed in
  // both cases.
  EXPECT_EQ(s.Opened, reinterpret_cast<std::uintptr_t>(s.Device.Handle));
  EXPECT_EQ(VDX4270_GetWidthPixel(0), 640);
  // Open strobe, mode 0, interrupt off (mode bit 0 and the bridge's enable bit cleared).
  std::vector<std::pair<std::size_t, std::uint32_t>> writes;
  // Window and offset are folded into one number: offset 0x04 of window 2 becomes 0x2004, and 0x68
  // of window 0 stays 0x0068.
  for (auto& e : board->Log())
    if (e.kind == scripted::LogEntry::RegWrite) writes.emplace_back(e.window * 0x1000 + e.offset, e.value);
  // The vector comparison checks the order too: the strobe comes first and the bridge register
  // last.
  const std::vector<std::pair<std::size_t, std::uint32_t>> expectedWrites = {
      {0x2004, 0x01}, {0x2008, 0}, {0x2008, 0}, {0x0068, 0}};
  EXPECT_EQ(writes, expectedWrites);
  EXPECT_EQ(VDX4270_GetBoardNum(), 1);  // counts this board, through a second handle
  EXPECT_EQ(VDX4270_Open(1), -8);
}

TEST_F(Real, A720PixelBoardReportsItsWidth) {
  // Without this line the scripted board opens with a width of 640, as in the test above.
  board->reg(0x14) = 0x0F;
  ASSERT_EQ(VDX4270_Open(0), 0);
  EXPECT_EQ(VDX4270_GetWidthPixel(0), 720);
  EXPECT_EQ(g_Boards[0].FrameBytes, 1'382'400u);
}

TEST_F(Real, CloseReleasesEverythingAndTheDeviceSeesTheHandleClosed) {
  ASSERT_EQ(VDX4270_Open(0), 0);
  // Cleared so that the log starts with the close's own requests. Closes() is a running count, so
  // it is compared by difference instead.
  board->ClearLog();
  const int closes = board->Closes();
  EXPECT_EQ(VDX4270_Close(0), 0);
  const std::vector<std::uint32_t> expected = {BOARD_IOCTL_RELEASE_MONITOR_EVENT, BOARD_IOCTL_BAR_UNMAP,
                                               BOARD_IOCTL_BAR_UNMAP};
  EXPECT_EQ(board->RequestCodes(), expected);
  const auto reqs = board->Requests();
  EXPECT_TRUE(BlocksEqual(scripted::Block(), reqs.at(0).block)) << "the release is a zero block";
  BoardRequest unmap0 = scripted::Block(0, reinterpret_cast<std::uintptr_t>(board->bar0()));
  // The key can still be read after the close; its tag is what changed, so that is put back for
  // the comparison.
  unmap0.Key = g_Boards[0].Device.Key;
  unmap0.Key.Tag = kTagValid;  // the key as it was sent, before the close made it invalid
  EXPECT_TRUE(BlocksEqual(unmap0, reqs.at(1).block));
  BoardRequest unmap2 = scripted::Block(2, reinterpret_cast<std::uintptr_t>(board->bar2()));
  unmap2.Key = unmap0.Key;
  EXPECT_TRUE(BlocksEqual(unmap2, reqs.at(2).block));
  EXPECT_EQ(board->Closes(), closes + 1);
  // The handle must be closed last, because the release and unmap requests are sent through it.
  EXPECT_EQ(board->Log().back().kind, scripted::LogEntry::Close);
  EXPECT_EQ(board->HeldMappings(), 0u);
  EXPECT_FALSE(board->MonitorEventHeld());
  EXPECT_EQ(board->reg(0x04), 0x40u);  // stop
  EXPECT_EQ(g_Boards[0].BoardRegs, nullptr);
  EXPECT_EQ(g_Boards[0].ConversionBuffer, nullptr);
  EXPECT_EQ(VDX4270_Close(0), -9);
}

TEST_F(Real, CloseCancelsARegisteredCaptureNotification) {
  ASSERT_EQ(VDX4270_Open(0), 0);
  BoardState& s = g_Boards[0];
  IntrSource src{};
  src.Sources = kSourceDma0Done;
  // Registers straight into the board's CaptureNotify without starting a capture, so that the
  // close finds a live notification.
  ASSERT_EQ(DevRegisterNotification(&s.Device, &src, &s.CaptureNotify), DEV_SUCCESS);
  board->ClearLog();
  EXPECT_EQ(VDX4270_Close(0), 0);
  EXPECT_EQ(board->RequestCodes().at(1), BOARD_IOCTL_NOTIFY_CANCEL);
  EXPECT_EQ(s.CaptureNotify.Tag, kTagInvalid);
  // The fixture checks that its event handle is gone; also when the cancel is not delivered:
  ASSERT_EQ(VDX4270_Open(0), 0);
  ASSERT_EQ(DevRegisterNotification(&s.Device, &src, &s.CaptureNotify), DEV_SUCCESS);
  board->DropNext(BOARD_IOCTL_NOTIFY_CANCEL);
  // An undelivered cancel does not fail the close, and the tag becomes invalid all the same, so
  // the object cannot be waited on again.
  EXPECT_EQ(VDX4270_Close(0), 0);
  EXPECT_EQ(s.CaptureNotify.Tag, kTagInvalid);
}

// A failure at each step of the open: the board stays closed, the device sees every handle closed and
// holds nothing of ours.
TEST_F(Real, AFailureAtEachStepOfTheOpenReleasesEverything) {
  struct Step {
    const char* what;
    // Arms the failure just before the open. The expected result is -8 where no usable board is
    // found, and -2 where a later step fails.
    std::function<void(scripted::ScriptedBoard&)> fail;
    int expected;
  };
  const Step steps[] = {
      {"find", [](auto& b) { b.ForceStatus(BOARD_IOCTL_FIND_DEVICE, DEV_INVALID_OBJECT); }, -8},
      {"version", [](auto& b) { b.version = 0x00050203; }, -8},
      {"version undelivered", [](auto& b) { b.DropNext(BOARD_IOCTL_DRIVER_VERSION); }, -8},
      {"BAR 0 properties", [](auto& b) { b.ForceStatus(BOARD_IOCTL_BAR_PROPERTIES, DEV_INVALID_BAR_INDEX); }, -2},
      {"BAR 2 properties",
       [](auto& b) {
         // Lets the BAR 0 query through, so that the drop hits the second query, the one for BAR
         // 2.
         b.PassNext(BOARD_IOCTL_BAR_PROPERTIES);
         b.DropNext(BOARD_IOCTL_BAR_PROPERTIES);
       },
       -2},
      {"BAR 0 map", [](auto& b) { b.ForceStatus(BOARD_IOCTL_BAR_MAP, DEV_INSUFFICIENT_RESOURCES); }, -2},
      {"BAR 2 map",
       [](auto& b) {
         // BAR 0 is already mapped when BAR 2 fails here, so the open has to unmap it again;
         // HeldMappings() below checks this.
         b.PassNext(BOARD_IOCTL_BAR_MAP);
         b.ForceStatus(BOARD_IOCTL_BAR_MAP, DEV_INVALID_SIZE);
       },
       -2},
      {"monitor event refused", [](auto& b) { b.ForceStatus(BOARD_IOCTL_SET_MONITOR_EVENT, 0xC0000008u); }, -2},
      {"monitor event undelivered", [](auto& b) { b.DropNext(BOARD_IOCTL_SET_MONITOR_EVENT); }, -2},
      {"event creation", [](auto&) { plat::test::FailNextEventCreates(); }, -2},
      {"conversion buffer", [](auto&) { plat::test::FailNextGlobalAllocs(); }, -2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The version is a plain field that stays as the "version" step set it. Without this reset the
    // later steps would stop at the version check with -8.
    board->version = kDriverVersion;
    step.fail(*board);
    const int closes = board->Closes();
    EXPECT_EQ(VDX4270_Open(0), step.expected);
    EXPECT_EQ(g_Boards[0].Opened, 0u);
    EXPECT_EQ(g_Boards[0].BoardRegs, nullptr);
    EXPECT_EQ(g_Boards[0].MonitorEvent, nullptr);
    EXPECT_EQ(g_Boards[0].ConversionBuffer, nullptr);
    EXPECT_EQ(board->HeldMappings(), 0u);
    EXPECT_FALSE(board->MonitorEventHeld());
    EXPECT_EQ(plat::test::OpenDeviceFiles(), 0u);
    // A lower bound, because the number depends on the step: a failed find closes one handle, a
    // wrong version closes the find's handle and the board's own.
    EXPECT_GE(board->Closes(), closes + 1);
    // Checked inside the loop, so that a leak is reported with the name of the step that caused
    // it.
    EXPECT_EQ(plat::test::LiveHandles(), handles_);
    EXPECT_EQ(plat::test::LiveGlobalBlocks(), blocks_);
  }
  board->version = kDriverVersion;
  EXPECT_EQ(VDX4270_Open(0), 0) << "and the board opens afterwards";
}

}  // namespace
