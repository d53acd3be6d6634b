// The machine on its own: configuration space, bridge registers, the DMA engines over the simulated
// physical memory, the serial EEPROM and the board's capture and monitor timing on virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/board/machine.h"
#include "platform/user/clock.h"
#include "platform/user/regio.h"

using namespace board;

namespace {
// Runs a simulated machine on virtual time. Tests boot it, program it through the mapped bridge
// registers, wait until it is idle and then inspect memory and status.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::test::UseVirtualTime(true); }
  void TearDown() override {
    // The machine goes before the clock is switched back, so it does not live on with a clock
    // other than the one it ran on.
    machine.reset();
    plat::test::UseVirtualTime(false);
  }
  // Each board gets a copy of the same settings, and a second call would replace the machine.
  void boot(int boards = 1, BoardConfig b = {}) {
    MachineConfig c;
    c.boards.assign(static_cast<std::size_t>(boards), b);
    machine = std::make_unique<Machine>(c);
  }
  Board& b0() { return machine->BoardAt(0); }
  void waitIdle() {
    // Waits in real time for up to 2000 sleeps of 1 ms, about two seconds at least. Running out of
    // time is not reported here; the checks that follow then fail.
    for (int i = 0; i < 2000 && !machine->Idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // With one argument this reads a bridge register, with two it writes one.
  std::uint32_t bridge(std::uint32_t off) { return plat::RegRead32(b0().Bar0Host() + off); }
  void bridge(std::uint32_t off, std::uint32_t v) { plat::RegWrite32(b0().Bar0Host() + off, v); }
  std::unique_ptr<Machine> machine;
};

TEST_F(MachineTest, ConfigurationSpaceNamesTheBridgeAndItsWindows) {
  boot(2);
  // Boards take consecutive device numbers from 8. The dword holds the device ID 9054 in its upper
  // half and the vendor ID 10B5 in its lower half.
  EXPECT_EQ(machine->ConfigRead(0, 8, 0, 0), 0x905410B5u);
  EXPECT_EQ(machine->ConfigRead(0, 9, 0, 0x10), static_cast<std::uint32_t>(machine->BoardAt(1).Bar(0).base));
  EXPECT_EQ(machine->ConfigRead(0, 10, 0, 0), 0xFFFFFFFFu);  // no third board
  EXPECT_EQ(machine->ConfigRead(0, 8, 0, 0x3C) & 0xFF, 16u);
  // Capability list: power management, hot swap, VPD.
  EXPECT_EQ(machine->ConfigRead(0, 8, 0, 0x34), 0x40u);
  // The low byte is the capability's ID and the next byte the offset of its successor: 0x4801 is
  // ID 1 with the next at 0x48, and 0x4C06 there is ID 6 leading to 0x4C.
  EXPECT_EQ(machine->ConfigRead(0, 8, 0, 0x40) & 0xFFFF, 0x4801u);
  EXPECT_EQ(machine->ConfigRead(0, 8, 0, 0x48) & 0xFFFF, 0x4C06u);
  EXPECT_EQ(machine->ConfigRead(0, 8, 0, 0x4C) & 0xFF, 0x03u);
  // Mechanism 1 reaches the same space.
  machine->PortWrite(0xCF8, 4, 0x80000000u | (9u << 11));
  EXPECT_EQ(machine->PortRead(0xCFC, 4), 0x905410B5u);
  // A two-byte read two bytes into the data port returns the upper half of the selected dword.
  EXPECT_EQ(machine->PortRead(0xCFE, 2), 0x9054u);
}

TEST_F(MachineTest, BridgeWindowShowsHardWiredIdentityAndRevision) {
  BoardConfig c;
  c.chipRevision = 0x0A;
  boot(1, c);
  EXPECT_EQ(bridge(0x70), 0x905410B5u);
  EXPECT_EQ(bridge(0x74), 0x0Au);
  bridge(0x70, 0);  // read-only
  EXPECT_EQ(bridge(0x70), 0x905410B5u);
  // The mask takes bit 4 of each channel's byte, that is bits 4 and 12 of the dword.
  EXPECT_EQ(bridge(0xA8) & 0x1010u, 0x1010u);  // both channels done after reset
}

TEST_F(MachineTest, BlockDmaMovesHostRamIntoImageMemoryAndRaisesDoneInterrupt) {
  boot();
  int raised = 0;
  machine->SetInterruptSink([&](int) { ++raised; });
  std::uint64_t pa = 0;
  std::uint8_t* host = machine->Phys().AllocateContiguous(8192, &pa);
  ASSERT_NE(host, nullptr);
  // Multiplying by 7 keeps neighbouring bytes different and repeats after 256 bytes, so small
  // shifts or swapped dwords would show in the comparison.
  for (int i = 0; i < 8192; ++i) host[i] = static_cast<std::uint8_t>(i * 7);
  bridge(0x68, (1u << 8) | (1u << 18));
  bridge(0x80, (1u << 10) | (1u << 17));
  bridge(0x84, static_cast<std::uint32_t>(pa));
  bridge(0x88, kImageMemory0);
  bridge(0x8C, 8192);
  bridge(0x90, 0);  // host to board
  // Bit 0 enables the channel and bit 1 starts it. This write comes last because the transfer uses
  // the addresses, length and direction set above.
  bridge(0xA8, 0x3);
  waitIdle();
  EXPECT_EQ(std::memcmp(b0().ImageMemory(0), host, 8192), 0);
  EXPECT_TRUE(bridge(0xA8) & 0x10);
  EXPECT_TRUE(bridge(0x68) & (1u << 21));
  EXPECT_TRUE(b0().InterruptAsserted());
  EXPECT_GT(raised, 0);
  bridge(0xA8, 0x8);  // clear the channel's interrupt
  EXPECT_FALSE(b0().InterruptAsserted());
  EXPECT_EQ(machine->Phys().Faults(), 0u);
}

TEST_F(MachineTest, ScatterGatherChainReachesLockedFramesAndFaultsOnUnownedMemory) {
  boot();
  // Page alignment lets each array fill exactly one frame. Static storage starts out zeroed, which
  // the check of the untouched byte relies on.
  alignas(4096) static std::uint8_t pages[2][4096];
  const std::uint64_t f0 = machine->Phys().LockFrame(pages[0]);
  // Switched on between the two locks, so the chain mixes a low frame with one whose address needs
  // more than 32 bits.
  machine->Phys().SetFramesAbove4G(true);
  const std::uint64_t f1 = machine->Phys().LockFrame(pages[1]);
  EXPECT_GE(f1 * 4096, 0x100000000ull);
  std::memset(b0().ImageMemory(1), 0x5A, 16);
  std::uint64_t dpa = 0;
  auto* d = reinterpret_cast<std::uint32_t*>(machine->Phys().AllocateContiguous(4096, &dpa));
  // Two long-form descriptors: 6 bytes at the end of page 0, 10 bytes at the start of page 1.
  d[0] = static_cast<std::uint32_t>(f0 * 4096 + 4090), d[1] = kImageMemory1, d[2] = 6;
  // The second descriptor lies 32 bytes further on, which is d[8]. Bit 3 selects board to host.
  // The first descriptor leaves bit 1 clear, while the second sets it to end the chain.
  d[3] = static_cast<std::uint32_t>(dpa + 32) | 8 | 1, d[4] = 0;
  d[8] = static_cast<std::uint32_t>(f1 * 4096), d[9] = kImageMemory1 + 6, d[10] = 10, d[11] = 8 | 3;
  // The fifth word carries the upper half of the host address. Without it the transfer would go to
  // the low address with the same lower 32 bits.
  d[12] = static_cast<std::uint32_t>((f1 * 4096) >> 32);
  bridge(0x80, (1u << 9) | (1u << 10) | (1u << 17) | (1u << 18));
  bridge(0x90, static_cast<std::uint32_t>(dpa) | 1);
  bridge(0xA8, 0x3);
  waitIdle();
  // Byte 4090 + 5 is the last of page 0 and byte 9 the last of the ten in page 1; byte 10 must
  // stay zero, proving that the second block stops in time.
  EXPECT_EQ(pages[0][4095], 0x5A);
  EXPECT_EQ(pages[1][9], 0x5A);
  EXPECT_EQ(pages[1][10], 0);
  EXPECT_EQ(machine->Phys().Faults(), 0u);
  // The same chain runs again with the second frame given back. The first descriptor still reaches
  // a locked frame, so exactly one fault is expected.
  machine->Phys().ReleaseFrame(f1);
  bridge(0xA8, 0x3);
  waitIdle();
  EXPECT_EQ(machine->Phys().Faults(), 1u);
  machine->Phys().ReleaseFrame(f0);
}

TEST_F(MachineTest, HeldTransferIsRunningUntilReleasedOrAborted) {
  boot();
  std::uint64_t pa = 0;
  machine->Phys().AllocateContiguous(4096, &pa);
  // The hold must be in place before the start, or the transfer could finish before the test looks
  // at it.
  b0().HoldDma(true);
  bridge(0x84, static_cast<std::uint32_t>(pa));
  bridge(0x88, kImageMemory0);
  bridge(0x8C, 4096);
  bridge(0xA8, 0x3);
  waitIdle();
  EXPECT_EQ(bridge(0xA8) & 0x11u, 0x01u);  // enabled, not done
  bridge(0xA8, 0x4);                       // abort
  // Aborting sets the done bit as well, so done by itself does not prove that the data arrived.
  EXPECT_TRUE(bridge(0xA8) & 0x10);
}

// Bit-banged 93CS56 read of one dword, as a bridge user drives CNTRL.
std::uint32_t serialRead(MachineTest* t, std::function<std::uint32_t(std::uint32_t)> rd,
                         std::function<void(std::uint32_t, std::uint32_t)> wr, std::uint32_t offset) {
  (void)t;
  // One full pulse on bit 24. Reading the register back first keeps the select and data bits as
  // they were.
  auto clock = [&] {
    wr(0x6C, rd(0x6C) | (1u << 24));
    wr(0x6C, rd(0x6C) & ~(1u << 24));
  };
  // Clears bits 24 to 27, so select is low before it rises again on bit 25; that edge begins a new
  // command.
  std::uint32_t v = rd(0x6C) & ~0x0F000000u;
  wr(0x6C, v);
  v |= 1u << 25;
  wr(0x6C, v);
  // Yields 11 bits: a start bit, the read opcode 10 and the address of a 16-bit word. Offset 4
  // gives 0xC04 >> 1 = 0x602, binary 110 00000010, which is word 2.
  const std::uint32_t cmd = (offset | 0xC00) >> 1;
  for (int bit = 10; bit >= 0; --bit) {
    // Each command bit, highest first, is put on bit 26 while the clock is low, so it is stable
    // when the pulse comes.
    wr(0x6C, v | (((cmd >> bit) & 1) << 26));
    clock();
  }
  wr(0x6C, rd(0x6C) | (1u << 31) | (1u << 26));
  std::uint32_t value = 0;
  for (int i = 0; i < 32; ++i) {
    clock();
    // The data bit is sampled on bit 27 after each pulse, highest first. Reading 32 bits runs on
    // into the next word, so words 0x9054 and 0x10B5 come out as 0x905410B5.
    value = (value << 1) | ((rd(0x6C) >> 27) & 1);
  }
  // Drops select, clock and data lines together with bit 31, leaving the interface idle for the
  // next read.
  wr(0x6C, rd(0x6C) & ~0x8F000000u);
  return value;
}

TEST_F(MachineTest, SerialEepromAndVpdShowTheSameContent) {
  BoardConfig c;
  c.eeprom = {0x9054, 0x10B5, 0x1234, 0x5678};
  boot(1, c);
  auto rd = [&](std::uint32_t o) { return bridge(o); };
  auto wr = [&](std::uint32_t o, std::uint32_t v) { bridge(o, v); };
  EXPECT_EQ(serialRead(this, rd, wr, 0), 0x905410B5u);
  EXPECT_EQ(serialRead(this, rd, wr, 4), 0x12345678u);
  // The byte offset goes in the upper half with bit 31 clear, which asks for a read; the bit
  // turning to 1 says that the data is ready.
  b0().ConfigWrite(0x4C, (4u << 16) | 3);
  EXPECT_TRUE(b0().ConfigRead(0x4C) & 0x80000000u);
  EXPECT_EQ(b0().ConfigRead(0x50), 0x12345678u);
  // For a write the data goes in first, then the offset with bit 31 set. Here the bit falls back
  // to 0 when the write is done, the reverse of a read.
  b0().ConfigWrite(0x50, 0xCAFEBABE);
  b0().ConfigWrite(0x4C, 0x80000000u | (8u << 16) | 3);
  EXPECT_FALSE(b0().ConfigRead(0x4C) & 0x80000000u);
  // Byte offset 8 is word 4, and the upper half of the dword is stored first.
  EXPECT_EQ(b0().EepromWords()[4], 0xCAFE);
  EXPECT_EQ(serialRead(this, rd, wr, 8), 0xCAFEBABEu);
}

TEST_F(MachineTest, CaptureAndMonitorFramesCompleteOnVirtualTime) {
  boot();
  const std::int64_t start = plat::test::NowNs();
  std::uint8_t* regs = b0().Bar2Host();
  auto reg = [&](std::uint32_t o, std::uint32_t v) { plat::RegWrite32(regs + o, v); };
  reg(0x08, 0x01);  // capture mode, board interrupt on
  reg(0x04, 0x20);
  reg(0x04, 0x08);
  waitIdle();
  EXPECT_EQ(b0().Status() & 0x27u, 0x23u);  // pending, captured into memory 1, capture interrupt
  // The frame takes at least 33 ms on the virtual clock, however quickly the test itself runs.
  EXPECT_GE(plat::test::NowNs() - start, 33'000'000);
  // The board's interrupt is already pending, so opening the bridge's enable bits is enough to
  // assert the line.
  bridge(0x68, (1u << 8) | (1u << 11));
  EXPECT_TRUE(b0().InterruptAsserted());
  reg(0x04, 0x02);
  EXPECT_FALSE(b0().InterruptAsserted());

  reg(0x04, 0x40);
  reg(0x08, 0x09);
  reg(0x04, 0x20);
  EXPECT_TRUE(b0().Status() & 0x08);  // next monitor frame to memory 0
  // Filled before the next write starts the monitor, so that the shown frame can be recognised by
  // its content.
  std::memset(b0().ImageMemory(0), 0x11, 16);
  reg(0x04, 0x10);
  waitIdle();
  EXPECT_EQ(b0().FramesShown(), 1);
  EXPECT_EQ(b0().LastShownFrame()[0], 0x11);
  // Bit 3 was set while memory 0 was next and must now be clear, because the two memories take
  // turns.
  EXPECT_EQ(b0().Status() & 0x58u, 0x50u);  // monitor interrupt, next frame to memory 1
}

TEST_F(MachineTest, MachineFileGivesBoardsAndTheirSettings) {
  const std::string path = ::testing::TempDir() + "/machine_test.ini";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // loaded. [Board] applies to each board, and [Board1] then adds settings for the second one,
  // counted from 0.
  std::ofstream(path) << "[Machine]\nBoards=2\nVirtualTime=1\n[Board]\nLineWidth=720\n[Board1]\nChipRevision=0x0A\n"
                         "Camera=none\nEeprom=9054 10B5 00FF\n";
  MachineConfig c;
  std::string error;
  ASSERT_TRUE(LoadMachineFile(path, &c, &error)) << error;
  ASSERT_EQ(c.boards.size(), 2u);
  EXPECT_TRUE(c.virtualTime);
  EXPECT_EQ(c.boards[0].lineWidth, 720);
  EXPECT_EQ(c.boards[1].lineWidth, 720);
  EXPECT_EQ(c.boards[1].chipRevision, 0x0Au);
  EXPECT_FALSE(c.boards[1].cameraSignal);
  // The words are read as hexadecimal without a prefix.
  EXPECT_EQ(c.boards[1].eeprom, (std::vector<std::uint16_t>{0x9054, 0x10B5, 0x00FF}));
  std::ofstream(path) << "[Machine]\nBoards=9\n";
  EXPECT_FALSE(LoadMachineFile(path, &c, &error));
  EXPECT_FALSE(LoadMachineFile(path + ".missing", &c, &error));
}
}  // namespace

namespace {
TEST_F(MachineTest, RemapRegisterSlidesTheBoardWindowOverLocalMemory) {
  boot();
  std::uint8_t* window = b0().Bar2Host();
  // This byte lies just past the reach of the unmoved window, so it can show up there only after
  // the remap.
  b0().LocalMemory()[kBar2Bytes + 0x2000] = 0x99;
  EXPECT_EQ(plat::RegRead32(window + 0x14), 0x0Eu);  // the register block at local address 0
  // The new base goes in with bit 0 set, as it also is when the window is moved back below.
  bridge(0x04, static_cast<std::uint32_t>(kBar2Bytes) | 1);
  EXPECT_EQ(window[0x2000], 0x99);
  // Offset 0 was a register before the move. The write must now land in local memory at
  // kBar2Bytes, which is checked by going round the window.
  plat::RegWrite32(window, 0xABCD);  // the register page now shows plain local memory
  std::uint32_t v;
  std::memcpy(&v, b0().LocalMemory() + kBar2Bytes, 4);
  EXPECT_EQ(v, 0xABCDu);
  bridge(0x04, 1);
  // The same value as at the start shows that the write through the moved window did not reach the
  // registers.
  EXPECT_EQ(plat::RegRead32(window + 0x14), 0x0Eu);
}
}  // namespace
