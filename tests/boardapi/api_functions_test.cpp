// The standard checks of every exported function, and the copies, registers and addresses.
#include <climits>

#include "tests/boardapi/Fixture.h"

using namespace boardapi;

namespace {

alignas(4) std::uint8_t g_buffer[64];
// Targets for results that the table does not look at; its rows compare return codes alone.
void* g_out;
unsigned g_value;

// One exported function with harmless arguments and the result it must give in each of the states
// that the test sets up. The lambdas capture nothing, so they convert to plain function pointers.
struct CheckRow {
  const char* name;
  int (*call)(int board);
  int badIndex;  // BoardNo 4, -1 and INT_MIN
  int closed;    // a closed board in real-board mode, no device present
  int unmapped;  // an open simulated board whose register block is not mapped
};

// The checks in their order: index first, then open, then the register block.
const CheckRow kRows[] = {
    {"ADC_Write", [](int b) { return VDX4270_ADC_Write(b, 1, 2); }, -1, -9, -2},
    {"Close", [](int b) { return VDX4270_Close(b); }, -1, -9, 0},
    {"DAC_Write", [](int b) { return VDX4270_DAC_Write(b, 1, 2); }, -1, -9, -2},
    {"DMAMemoryRead", [](int b) { return VDX4270_DMAMemoryRead(b, 0x400000, 4, g_buffer); }, -1, -4, 0},
    {"DMAMemoryWrite", [](int b) { return VDX4270_DMAMemoryWrite(b, 0x400000, 4, g_buffer); }, -1, -4, 0},
    {"GetBoardTopAddress", [](int b) { return VDX4270_GetBoardTopAddress(b, &g_out); }, -1, -9, -2},
    {"GetImageMemAddress0", [](int b) { return VDX4270_GetImageMemAddress0(b, &g_out); }, -1, -9, -2},
    {"GetImageMemAddress1", [](int b) { return VDX4270_GetImageMemAddress1(b, &g_out); }, -1, -9, -2},
    {"GetBridgeRegisterAddress", [](int b) { return VDX4270_GetBridgeRegisterAddress(b, &g_out); }, -1, -9, -2},
    {"GetRegisterAddress", [](int b) { return VDX4270_GetRegisterAddress(b, &g_out); }, -1, -9, -2},
    {"GetWidthPixel", [](int b) { return VDX4270_GetWidthPixel(b); }, -1, -9, -2},
    {"Open", [](int b) { return VDX4270_Open(b); }, -1, -8, -10},
    {"ReadReg_DPSW", [](int b) { return VDX4270_ReadReg_DPSW(b, &g_value); }, -1, -9, -2},
    {"ReadReg_LED", [](int b) { return VDX4270_ReadReg_LED(b, &g_value); }, -1, -9, -2},
    {"ReadRegister", [](int b) { return VDX4270_ReadRegister(b, 0, &g_value); }, -1, -9, -2},
    {"SetDummyMode", [](int b) { return VDX4270_SetDummyMode(b, 640); }, -1, 0, -10},
    {"WriteReg_LED", [](int b) { return VDX4270_WriteReg_LED(b, 1); }, -1, -9, -2},
    {"WriteRegister", [](int b) { return VDX4270_WriteRegister(b, 0, 1); }, -1, -9, -2},
    {"StartMonitorMode", [](int b) { return VDX4270_StartMonitorMode(b, 1); }, -1, -9, -2},
    {"SetMonitorImage32", [](int b) { return VDX4270_SetMonitorImage32(b, g_buffer); }, -1, -9, -2},
    {"SetMonitorImage24", [](int b) { return VDX4270_SetMonitorImage24(b, g_buffer); }, -1, -9, -2},
    {"WaitForMonitor", [](int b) { return VDX4270_WaitForMonitor(b, 1000); }, -1, -9, -2},
    {"StartCaptureMode2", [](int b) { return VDX4270_StartCaptureMode2(b, 1); }, -1, -9, -2},
    {"StartCapture2", [](int b) { return VDX4270_StartCapture2(b, g_buffer, 32); }, -1, -9, -2},
    {"WaitForCapture2", [](int b) { return VDX4270_WaitForCapture2(b, 100); }, -1, -9, -2},
    {"ModeEnd", [](int b) { return VDX4270_ModeEnd(b); }, -1, -9, -2},
    {"Capture2", [](int b) { return VDX4270_Capture2(b, g_buffer, 32, 0, 100); }, -1, -9, -2},
    // The capture-dialog entry answers only 0 or 99; none of these boards can show the dialog.
    {"CaptureDialog2", [](int b) { return VDX4270_CaptureDialog2(b, g_buffer, 32, 0); }, 99, 99, 99},
};

using Checks = BoardTest;

// Takes each row through a bad index, a closed real board, and an open simulated board without its
// register block. The table is wiped between the states because some calls change it:
// SetDummyMode, for one, succeeds on the closed board and leaves it simulated.
TEST_F(Checks, EveryFunctionChecksIndexThenOpenThenRegisterBlock) {
  for (const CheckRow& row : kRows) {
    SCOPED_TRACE(row.name);
    for (int bad : {4, -1, INT_MIN, 5}) EXPECT_EQ(row.call(bad), row.badIndex) << bad;
    std::memset(g_Boards, 0, sizeof g_Boards);
    EXPECT_EQ(row.call(0), row.closed);
    VDX4270_Close(0);
    std::memset(g_Boards, 0, sizeof g_Boards);
    // The mode has to be set before the open. Without it Open would look for a device and give -8,
    // as in the closed column.
    ASSERT_EQ(VDX4270_SetDummyMode(0, 640), 0);
    ASSERT_EQ(VDX4270_Open(0), 0);
    // Just the working pointer is cleared. SimBoardRegs still holds the block, so the pointer can
    // be put back before the board is closed.
    g_Boards[0].BoardRegs = nullptr;
    EXPECT_EQ(row.call(0), row.unmapped);
    g_Boards[0].BoardRegs = g_Boards[0].SimBoardRegs;
    VDX4270_Close(0);
  }
}

using Copies = BoardTest;

// The calls clear one obstacle after another: first a bad index, then a null buffer, then sizes
// and addresses that are not multiples of 4. The last call is well formed and gets as far as the
// closed board, which shows that the arguments are checked before the open state.
TEST_F(Copies, ArgumentChecksInOrder) {
  alignas(4) static std::uint8_t buf[16];
  EXPECT_EQ(VDX4270_DMAMemoryRead(5, 0x400000, 8, buf), -1);
  EXPECT_EQ(VDX4270_DMAMemoryRead(0, 0x400000, 8, nullptr), -1);
  EXPECT_EQ(VDX4270_DMAMemoryRead(0, 0x400000, 6, buf), -20);
  EXPECT_EQ(VDX4270_DMAMemoryRead(0, 0x400000, 6, buf + 2), -20);
  EXPECT_EQ(VDX4270_DMAMemoryWrite(0, 0x400002, 8, buf), -20);
  EXPECT_EQ(VDX4270_DMAMemoryWrite(0, 0x400000, 8, buf), -4) << "a closed real board";
}

TEST_F(Copies, SimulatedBoardCopiesNothingEvenWhenNotOpen) {
  alignas(4) static std::uint8_t buf[16] = {1, 2, 3, 4};
  ASSERT_EQ(VDX4270_SetDummyMode(0, 640), 0);
  EXPECT_EQ(VDX4270_DMAMemoryWrite(0, 0x400000, 16, buf), 0);
  // On a real board the null buffer alone would give -1 and the length of 6 would give -20.
  EXPECT_EQ(VDX4270_DMAMemoryRead(0, 0x400002, 6, nullptr), 0);  // nothing is checked past the mode
  ASSERT_EQ(VDX4270_Open(0), 0);
  EXPECT_EQ(VDX4270_DMAMemoryWrite(0, 0, 16, buf), 0);
  // The source starts with 1, 2, 3, 4, so a copy that did happen would show in the first bytes.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(g_Boards[0].SimMemory[i], 0) << i;
}

// Starts each test with board 0 open on a scripted device, which must be installed before Open can
// find it.
class RealCopies : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    board = Install(0);
    ASSERT_EQ(VDX4270_Open(0), 0);
    // Drops the requests that Open made, so that index 0 in a test's log is the first request of
    // the copy itself.
    board->ClearLog();
  }
  std::shared_ptr<scripted::ScriptedBoard> board;
};

// Writes use channel 1 and reads use channel 0, each claimed for a single copy and given back
// after it. The read brings back what the write stored, so the data is checked in both directions.
TEST_F(RealCopies, WriteAndReadGoThroughTheirChannels) {
  alignas(4) std::uint8_t out[32], in[32] = {};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
  ASSERT_EQ(VDX4270_DMAMemoryWrite(0, 0x600000, 32, out), 0);
  EXPECT_EQ(std::memcmp(board->bar2() + 0x600000, out, 32), 0);
  // The order matters: the scripted board finishes a transfer within the request itself, so a
  // notification registered after it would miss the done event.
  const std::vector<std::uint32_t> expected = {BOARD_IOCTL_DMA_OPEN, BOARD_IOCTL_NOTIFY_REGISTER,
                                               BOARD_IOCTL_DMA_USER_TRANSFER, BOARD_IOCTL_NOTIFY_CANCEL,
                                               BOARD_IOCTL_DMA_CLOSE};
  EXPECT_EQ(board->RequestCodes(), expected);
  auto reqs = board->Requests();
  // Param0 is the channel. Three property bytes are copied in and the rest must be zero, so stray
  // bytes in the library's block fail the comparison.
  BoardRequest open = scripted::Block(1);
  std::memcpy(open.Data, &kLibraryDmaProps, 3);
  EXPECT_TRUE(BlocksEqual(open, reqs[0].block));
  DmaTransfer t{};
  t.HostAddress = reinterpret_cast<std::uintptr_t>(out);
  t.BoardAddress = 0x600000;
  t.ByteCount = 32;
  t.Flags = 0;
  BoardRequest transfer = scripted::Block(1);
  std::memcpy(transfer.Data, &t, sizeof t);
  EXPECT_TRUE(BlocksEqual(transfer, reqs[2].block));
  EXPECT_TRUE(BlocksEqual(scripted::Block(1), reqs[4].block));

  board->ClearLog();
  ASSERT_EQ(VDX4270_DMAMemoryRead(0, 0x600000, 32, in), 0);
  EXPECT_EQ(std::memcmp(in, out, 32), 0);
  reqs = board->Requests();
  EXPECT_EQ(reqs[0].block.Param0, 0u);
  // The read has to ask for the done source of its own channel, 0, or the wait would not end.
  EXPECT_EQ(reqs[1].block.Data[4], kSourceDma0Done);
  DmaTransfer got;
  std::memcpy(&got, reqs[2].block.Data, sizeof got);
  // The write above sent 0 here; this flag makes the board copy towards the host.
  EXPECT_EQ(got.Flags, 2u);
  EXPECT_EQ(got.HostAddress, reinterpret_cast<std::uintptr_t>(in));
  EXPECT_EQ(board->DmaOwnerCount(), 0);
}

TEST_F(RealCopies, FailuresMapToTheirResults) {
  alignas(4) std::uint8_t buf[16] = {};
  // The forced status leaves the channel without an owner, yet the library still sends the close.
  // The board refuses that close too, and the copy's own result stays -4.
  board->ForceStatus(BOARD_IOCTL_DMA_OPEN, DEV_DMA_NOT_OWNED);
  EXPECT_EQ(VDX4270_DMAMemoryWrite(0, 0x400000, 16, buf), -4);
  EXPECT_EQ(board->RequestCodes(), (std::vector<std::uint32_t>{BOARD_IOCTL_DMA_OPEN, BOARD_IOCTL_DMA_CLOSE}))
      << "no transfer without the channel";
  board->ForceStatus(BOARD_IOCTL_DMA_USER_TRANSFER, DEV_BUFFER_NOT_LOCKED);
  EXPECT_EQ(VDX4270_DMAMemoryWrite(0, 0x400000, 16, buf), -4);
  EXPECT_EQ(board->DmaOwnerCount(), 0);
  board->transfersNeverEnd = true;
  // The clock is virtual, so the timeout of 5000 ms shows up as exactly 5,000,000,000 ns without
  // the test waiting that long.
  const std::int64_t t0 = plat::test::NowNs();
  EXPECT_EQ(VDX4270_DMAMemoryRead(0, 0x400000, 16, buf), -6);
  EXPECT_EQ(plat::test::NowNs() - t0, 5'000'000'000) << "waits 5000 ms";
  // The notification must be withdrawn after a timeout as well. Channel 0 is still running here,
  // so its close is refused as busy, and it comes free when the fixture closes the board.
  EXPECT_EQ(board->HeldNotifications(), 0u);
}

// The done event arrives about 3 ms later from another thread. The virtual clock must stand still,
// because the wait ends by the signal and not by its timeout.
TEST_F(RealCopies, SignalFromAThreadEndsTheWait) {
  board->signalFromThread = true;
  SignalsComeFromAThread();
  alignas(4) std::uint8_t buf[16] = {};
  const std::int64_t t0 = plat::test::NowNs();
  EXPECT_EQ(VDX4270_DMAMemoryWrite(0, 0x400000, 16, buf), 0);
  EXPECT_EQ(plat::test::NowNs(), t0);
}

using Registers = BoardTest;

// Offsets round down to a multiple of 4: 0x15 reads the register at 0x14, and 0x2F writes the one
// at 0x2C, which is index 11. The block ends at 0x30, so that offset is the first one refused.
TEST_F(Registers, SimulatedRegistersRoundDownAndStayInsideTheBlock) {
  ASSERT_EQ(VDX4270_SetDummyMode(0, 640), 0);
  ASSERT_EQ(VDX4270_Open(0), 0);
  unsigned v = 0;
  EXPECT_EQ(VDX4270_ReadRegister(0, 0x14, &v), 0);
  EXPECT_EQ(v, 0x0Eu);
  v = 0;
  EXPECT_EQ(VDX4270_ReadRegister(0, 0x15, &v), 0);
  EXPECT_EQ(v, 0x0Eu);
  EXPECT_EQ(VDX4270_WriteRegister(0, 0x2F, 0xCAFE), 0);
  EXPECT_EQ(g_Boards[0].SimBoardRegs[11], 0xCAFEu);
  // Kept to show that the refused writes below do not spill into the bridge registers.
  const std::uint32_t after = g_Boards[0].SimBridgeRegs[0];
  for (int bad : {-1, -4, 0x30, 0x7FFFFFFF, INT_MIN}) {
    // A marker value: a refused read must leave the caller's variable as it was.
    v = 0x5A5A;
    EXPECT_EQ(VDX4270_ReadRegister(0, bad, &v), -1) << bad;
    EXPECT_EQ(v, 0x5A5Au);
    EXPECT_EQ(VDX4270_WriteRegister(0, bad, 1), -1) << bad;
  }
  EXPECT_EQ(g_Boards[0].SimBridgeRegs[0], after);
}

// The limit on a real board is the whole window, not the 0x30 bytes of the register block. The
// last register is at 0x7FFFFC, 0x7FFFFF still rounds down to it, and 0x800000 is outside.
TEST_F(Registers, RealBoardReachesTheWholeWindowAndNoFurther) {
  auto board = Install(0);
  ASSERT_EQ(VDX4270_Open(0), 0);
  const int last = static_cast<int>(scripted::kBar2Bytes) - 4;
  EXPECT_EQ(VDX4270_WriteRegister(0, last + 3, 0x12345678), 0);
  unsigned v = 0;
  EXPECT_EQ(VDX4270_ReadRegister(0, last, &v), 0);
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_EQ(VDX4270_ReadRegister(0, last + 4, &v), -1);
  EXPECT_EQ(VDX4270_WriteRegister(0, -1, 0), -1);
}

TEST_F(Registers, LedDipSwitchAdcAndDac) {
  auto board = Install(0, 0x0C);  // capture/ADC and monitor/DAC, no image memory 1
  // Set straight in the board's memory, as the switches are an input that the library just reads.
  board->reg(0x10) = 0x5;
  ASSERT_EQ(VDX4270_Open(0), 0);
  board->ClearLog();
  EXPECT_EQ(VDX4270_DAC_Write(0, 0x1234, 0x56), 0);
  EXPECT_EQ(VDX4270_ADC_Write(0, 0x1AB, 0x3CD), 0);
  EXPECT_EQ(VDX4270_WriteReg_LED(0, 3), 0);
  std::vector<std::pair<std::size_t, std::uint32_t>> writes;
  for (auto& e : board->Log())
    if (e.kind == scripted::LogEntry::RegWrite) writes.emplace_back(e.offset, e.value);
  // Each pair of values is packed as two low bytes: 0x1234 and 0x56 give 0x3456, and 0x1AB and
  // 0x3CD give 0xABCD. The data register is written before the command at 0x04, so the value is in
  // place when the command arrives. The LED write needs no command.
  const std::vector<std::pair<std::size_t, std::uint32_t>> expected = {
      {0x24, 0x3456}, {0x04, 0x80}, {0x28, 0xABCD}, {0x04, 0x100}, {0x0C, 3}};
  EXPECT_EQ(writes, expected);
  unsigned v = 0;
  EXPECT_EQ(VDX4270_ReadReg_LED(0, &v), 0);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(VDX4270_ReadReg_DPSW(0, &v), 0);
  EXPECT_EQ(v, 5u);
  void* a = nullptr;
  EXPECT_EQ(VDX4270_GetImageMemAddress1(0, &a), -17);
  EXPECT_EQ(VDX4270_GetImageMemAddress0(0, &a), 0);
  EXPECT_EQ(a, board->bar2() + 0x400000);
  // Clearing the features after Open must make both writes fail at once, so the library has to
  // read the register on each call and not rely on a value from the open.
  board->reg(0x14) = 0;
  EXPECT_EQ(VDX4270_DAC_Write(0, 1, 1), -17);
  EXPECT_EQ(VDX4270_ADC_Write(0, 1, 1), -17);
}

// Uses board 2, so a getter that ignored its index and looked at board 0 would be caught.
TEST_F(Registers, AddressGetters) {
  ASSERT_EQ(VDX4270_SetDummyMode(2, 720), 0);
  ASSERT_EQ(VDX4270_Open(2), 0);
  void *top = nullptr, *regs = nullptr, *bridge = nullptr, *m0 = nullptr, *m1 = nullptr;
  EXPECT_EQ(VDX4270_GetBoardTopAddress(2, &top), 0);
  EXPECT_EQ(VDX4270_GetRegisterAddress(2, &regs), 0);
  EXPECT_EQ(VDX4270_GetBridgeRegisterAddress(2, &bridge), 0);
  EXPECT_EQ(VDX4270_GetImageMemAddress0(2, &m0), 0);
  EXPECT_EQ(VDX4270_GetImageMemAddress1(2, &m1), 0);
  EXPECT_EQ(top, g_Boards[2].SimBoardRegs);
  EXPECT_EQ(regs, top);
  EXPECT_EQ(bridge, g_Boards[2].SimBridgeRegs);
  EXPECT_EQ(m0, g_Boards[2].SimMemory);
  // The second image memory starts 0x200000 bytes, or 2 MiB, after the first. The cast gives both
  // sides the same pointer type for the comparison.
  EXPECT_EQ(static_cast<std::uint8_t*>(m1), g_Boards[2].SimMemory + 0x200000);
}

}  // namespace
