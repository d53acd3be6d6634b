// Physical buffers and their mappings, block transfers through ports and BAR windows, the serial
// EEPROM, VPD and the chip reset.
#include <atomic>
#include <thread>

#include "Fixture.h"

namespace {

// Sends request blocks to the loaded driver and compares its answers with what the simulated
// hardware shows from the other side. A test may first change config, then calls go(), which boots
// one board with it and opens the handle h. Later changes to config would have no effect on the
// running board. Descriptors travel in the data part of a block and come back in the same place,
// while hw() and the kernel snapshot reveal registers, memory and mappings left behind.
class Buffers : public DriverFixture {
 protected:
  // Only prepares the configuration. Booting is left to go() so that a test can still alter the
  // chip revision, VPD or write protection.
  void SetUp() override {
    DriverFixture::SetUp();
    board::BoardConfig c;
    // The upper half of each 32-bit value is stored first, so a 32-bit read at offset 0 gives
    // 0x905410B5.
    c.eeprom = {0x9054, 0x10B5, 0x1111, 0x2222};
    config = c;
  }
  void go() {
    start(1, config);
    h = open(0);
  }
  // The descriptor is taken by value and the answered one is returned, so the caller's copy
  // changes only if the result is assigned to it. The driver's status is handed out separately.
  vdx::PhysBufferDesc request(plat::HANDLE handle, std::uint32_t code, vdx::PhysBufferDesc d, DevStatus* status,
                              std::uint64_t p0 = 0) {
    BoardRequest r = send(handle, code, withData(p0, d));
    *status = r.Status;
    std::memcpy(&d, r.Data, sizeof d);
    return d;
  }
  board::BoardConfig config;
  plat::HANDLE h = nullptr;
};

TEST_F(Buffers, AllocateMapUnmapAndFreeByOwner) {
  go();
  DevStatus st;
  vdx::PhysBufferDesc d{};
  d = request(h, BOARD_IOCTL_PHYS_BUFFER_ALLOCATE, d, &st);
  EXPECT_EQ(st, DEV_SUCCESS);
  EXPECT_EQ(d.BusAddress, 0u) << "0 bytes allocate nothing";
  d.Size = 10000;
  d = request(h, BOARD_IOCTL_PHYS_BUFFER_ALLOCATE, d, &st);
  ASSERT_EQ(st, DEV_SUCCESS);
  EXPECT_EQ(d.Size, 10000u);
  EXPECT_EQ(d.PhysicalAddress, d.BusAddress);
  // Mapping the same buffer twice gives two descriptors, each to be unmapped by itself. d stays as
  // allocated and serves for the later free.
  vdx::PhysBufferDesc m1 = request(h, BOARD_IOCTL_PHYS_BUFFER_MAP, d, &st);
  ASSERT_EQ(st, DEV_SUCCESS);
  vdx::PhysBufferDesc m2 = request(h, BOARD_IOCTL_PHYS_BUFFER_MAP, d, &st);
  ASSERT_EQ(st, DEV_SUCCESS);
  auto* p = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(m1.UserAddress));
  p[0] = 0x42;
  std::uint8_t seen = 0;
  machine->Phys().Read(d.BusAddress, &seen, 1);
  EXPECT_EQ(seen, 0x42) << "the mapping shows the buffer the board reaches";
  plat::HANDLE other = open(0);
  request(other, BOARD_IOCTL_PHYS_BUFFER_MAP, d, &st);
  EXPECT_EQ(st, DEV_INVALID_ADDRESS);
  request(other, BOARD_IOCTL_PHYS_BUFFER_FREE, d, &st);
  EXPECT_EQ(st, DEV_NO_SUCH_BUFFER);
  // Only the first mapping is removed, so the free below still finds m2 in place.
  m1 = request(h, BOARD_IOCTL_PHYS_BUFFER_UNMAP, m1, &st);
  EXPECT_EQ(st, DEV_SUCCESS);
  EXPECT_EQ(m1.UserAddress, 0u);
  // Freeing a mapped buffer removes its mapping first.
  request(h, BOARD_IOCTL_PHYS_BUFFER_FREE, d, &st);
  EXPECT_EQ(st, DEV_SUCCESS);
  request(h, BOARD_IOCTL_PHYS_BUFFER_UNMAP, m2, &st);
  EXPECT_EQ(st, DEV_INVALID_ADDRESS);
  EXPECT_EQ(kern::test::Snapshot().userMappings, 0u);
}

// A free that is still removing a buffer's mappings owns the buffer: a second free of it and a map
// of it find nothing, instead of reaching a record that the first free is about to release.
TEST_F(Buffers, SecondFreeAndMapDuringAFreeFindNothing) {
  go();
  DevStatus st;
  vdx::PhysBufferDesc d{};
  d.Size = 8192;
  d = request(h, BOARD_IOCTL_PHYS_BUFFER_ALLOCATE, d, &st);
  ASSERT_EQ(st, DEV_SUCCESS);
  vdx::PhysBufferDesc m = request(h, BOARD_IOCTL_PHYS_BUFFER_MAP, d, &st);
  ASSERT_EQ(st, DEV_SUCCESS);
  vdx::BoardExtension* e = ext();
  // The new buffer is expected at the tail of the list, and the assertion on its bus address
  // confirms that this is the right record. The pointer is needed to take the record's own lock.
  auto* rec = CONTAINING_RECORD(e->PhysBuffers.Blink, vdx::CommonBufferRecord, Links);
  ASSERT_EQ(rec->BusAddress, d.BusAddress);
  // Walks the list under its lock, because the freeing thread changes it at the same time.
  auto linked = [&] {
    kern::KIRQL old;
    kern::KeAcquireSpinLock(&e->PhysBuffersLock, &old);
    bool found = false;
    for (kern::LIST_ENTRY* l = e->PhysBuffers.Flink; l != &e->PhysBuffers; l = l->Flink)
      found = found || CONTAINING_RECORD(l, vdx::CommonBufferRecord, Links)->BusAddress == d.BusAddress;
    kern::KeReleaseSpinLock(&e->PhysBuffersLock, old);
    return found;
  };

  // Holding the buffer's mapping lock stops the first free inside its removal of the mappings.
  kern::KIRQL old;
  kern::KeAcquireSpinLock(&rec->MappingLock, &old);
  std::atomic<int> done{0};
  DevStatus first = 0, second = 0, mapped = 0;
  std::thread a([&] {
    request(h, BOARD_IOCTL_PHYS_BUFFER_FREE, d, &first);
    ++done;
  });
  // Once the buffer has left the list, the first free owns it but is still held up at the mapping
  // lock. That is the moment the other two requests have to meet.
  const bool taken = eventually([&] { return !linked(); }, 3000);
  std::thread b, c;
  // If the buffer never left the list, the competing requests are not started, and the joinable
  // checks below skip their threads.
  if (taken) {
    b = std::thread([&] {
      request(h, BOARD_IOCTL_PHYS_BUFFER_FREE, d, &second);
      ++done;
    });
    c = std::thread([&] {
      request(h, BOARD_IOCTL_PHYS_BUFFER_MAP, d, &mapped);
      ++done;
    });
  }
  // Counts the second free and the map alone, as the first free cannot finish while the lock is
  // held. Both must answer before the release.
  const bool answered = taken && eventually([&] { return done == 2; }, 3000);
  // Must come before the joins, or the first free would never end. The record is not touched
  // afterwards, since that free may now release it.
  kern::KeReleaseSpinLock(&rec->MappingLock, old);
  a.join();
  if (b.joinable()) b.join();
  if (c.joinable()) c.join();
  EXPECT_TRUE(taken) << "the first free takes the buffer out of the list before it works on it";
  EXPECT_TRUE(answered) << "the second free and the map do not wait for the first free";
  EXPECT_EQ(first, DEV_SUCCESS);
  if (taken) {
    EXPECT_EQ(second, DEV_NO_SUCH_BUFFER);
    EXPECT_EQ(mapped, DEV_INVALID_ADDRESS);
  }
  request(h, BOARD_IOCTL_PHYS_BUFFER_UNMAP, m, &st);
  EXPECT_EQ(st, DEV_INVALID_ADDRESS);
  EXPECT_EQ(kern::test::Snapshot().userMappings, 0u);
}

TEST_F(Buffers, AllocationRetriesWithSmallerSizesOnlyWhenAsked) {
  go();
  DevStatus st;
  vdx::PhysBufferDesc d{};
  d.Size = 65536;
  // A single failure is enough here: with Param0 at 0 there is no second attempt, and the size
  // comes back as 0.
  kern::test::FailNext(kern::Fail::CommonBuffer, 1);
  d = request(h, BOARD_IOCTL_PHYS_BUFFER_ALLOCATE, d, &st, 0);
  EXPECT_EQ(st, DEV_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(d.Size, 0u);
  // The size has to be set again because the refused request returned it as 0.
  d.Size = 65536;
  kern::test::FailNext(kern::Fail::CommonBuffer, 2);
  d = request(h, BOARD_IOCTL_PHYS_BUFFER_ALLOCATE, d, &st, 1);
  EXPECT_EQ(st, DEV_SUCCESS);
  // Two failed attempts cost two steps of 6553 bytes, a tenth of the requested size: 65536, 58983,
  // 52430.
  EXPECT_EQ(d.Size, 52430u);
}

TEST_F(Buffers, GlobalCommonBufferIsMappedByAnyHandleAndFreedByNone) {
  go();
  plat::HANDLE other = open(0);
  DevStatus st;
  vdx::PhysBufferDesc g{};
  // The bus address alone identifies the buffer. It was not allocated through either handle, which
  // is why the free below finds nothing to release.
  g.BusAddress = vdx::g_GlobalCommonBuffer->BusAddress;
  vdx::PhysBufferDesc a = request(h, BOARD_IOCTL_PHYS_BUFFER_MAP, g, &st);
  EXPECT_EQ(st, DEV_SUCCESS);
  vdx::PhysBufferDesc b = request(other, BOARD_IOCTL_PHYS_BUFFER_MAP, g, &st);
  EXPECT_EQ(st, DEV_SUCCESS);
  request(h, BOARD_IOCTL_PHYS_BUFFER_FREE, g, &st);
  EXPECT_EQ(st, DEV_NO_SUCH_BUFFER);
  request(h, BOARD_IOCTL_PHYS_BUFFER_UNMAP, a, &st);
  EXPECT_EQ(st, DEV_SUCCESS);
  // The other handle's mapping still exists at this point, so the refusal shows that unmapping
  // looks only at the caller's own mappings.
  request(h, BOARD_IOCTL_PHYS_BUFFER_UNMAP, a, &st);
  EXPECT_EQ(st, DEV_INVALID_ADDRESS) << "h holds no further mapping";
  EXPECT_EQ(kern::test::Snapshot().userMappings, 1u) << "the other handle's mapping stays";
  close(other);  // its clean-up removes its mapping of the global buffer
  EXPECT_EQ(kern::test::Snapshot().userMappings, 0u);
  (void)b;
}

TEST_F(Buffers, PortBlockTransfersGoThroughOnePort) {
  go();
  const std::uint32_t port = static_cast<std::uint32_t>(hw().Bar(1).base);
  // Gives the register a known value whose low half, 0x5678, is what a 16-bit read returns.
  hw().BridgeWrite(0xE8, 0x12345678);
  std::uint16_t out[3] = {};
  DmaTransfer t{};
  t.HostAddress = reinterpret_cast<std::uintptr_t>(out);
  t.ByteCount = 6;
  BoardRequest r = withData(port + 0xE8, t);
  // Six bytes do not divide into 32-bit units, so width code 2 is refused, while code 1 makes
  // three 16-bit reads.
  r.Param1 = 2;
  EXPECT_EQ(send(h, BOARD_IOCTL_PORT_BLOCK_READ, r).Status, DEV_INVALID_SIZE);
  r.Param1 = 1;
  EXPECT_EQ(send(h, BOARD_IOCTL_PORT_BLOCK_READ, r).Status, DEV_SUCCESS);
  EXPECT_EQ(out[0], 0x5678);
  // The third unit equals the first, so the port address did not advance between reads.
  EXPECT_EQ(out[2], 0x5678);
  r.Param1 = 3;
  EXPECT_EQ(send(h, BOARD_IOCTL_PORT_BLOCK_READ, r).Status, DEV_INVALID_ACCESS_WIDTH);
  r.Param1 = 0;
  // This port does not belong to the board. The width is put back to a valid code first, so the
  // address is the reason for the refusal.
  r.Param0 = 0x80;
  EXPECT_EQ(send(h, BOARD_IOCTL_PORT_BLOCK_READ, r).Status, DEV_INVALID_ADDRESS);
  t.HostAddress = 0;
  EXPECT_EQ(send(h, BOARD_IOCTL_PORT_BLOCK_WRITE, withData(port, t)).Status, DEV_NULL_ARGUMENT);
}

TEST_F(Buffers, BarBlockTransfersStayInsideOrSlideTheWindow) {
  go();
  std::vector<std::uint32_t> buf(4, 0);
  DmaTransfer t{};
  t.HostAddress = reinterpret_cast<std::uintptr_t>(buf.data());
  // The transfer starts 8 bytes before the end of the window and is 16 bytes long, so half of it
  // lies beyond.
  t.BoardAddress = static_cast<std::uint32_t>(board::kBar2Bytes - 8);
  t.ByteCount = 16;
  BoardRequest r = withData(2, t);
  r.Param1 = 2;
  EXPECT_EQ(send(h, BOARD_IOCTL_BAR_BLOCK_READ, r).Status, DEV_INVALID_SIZE);
  // A known remap value lets the test see below that the driver puts it back after sliding the
  // window.
  hw().BridgeWrite(0x04, 0x1);
  const std::uint64_t size = board::kBar2Bytes;
  const std::uint32_t endOfFirst[2] = {0x11111111, 0x22222222}, startOfNext[2] = {0x33333333, 0x44444444};
  // The two halves lie on either side of the window's end, so the right data in the right order
  // needs a move of the window between them.
  std::memcpy(hw().LocalMemory() + size - 8, endOfFirst, 8);
  std::memcpy(hw().LocalMemory() + size, startOfNext, 8);
  // This flag allows the window to slide; the same transfer was refused without it.
  r.Param2 = 1;
  EXPECT_EQ(send(h, BOARD_IOCTL_BAR_BLOCK_READ, r).Status, DEV_SUCCESS);
  EXPECT_EQ(buf, (std::vector<std::uint32_t>{0x11111111, 0x22222222, 0x33333333, 0x44444444}));
  EXPECT_EQ(hw().BridgeRead(0x04), 0x1u) << "the remap register holds its old value afterwards";
  EXPECT_EQ(hw().WindowRead(0x14), 0x0Eu) << "the window shows the register block again";
  t.BoardAddress = 0x400000;
  t.ByteCount = 16;
  buf = {1, 2, 3, 4};
  // withData copies the transfer, so the block has to be built again after t changes.
  r = withData(2, t);
  r.Param1 = 2;
  EXPECT_EQ(send(h, BOARD_IOCTL_BAR_BLOCK_WRITE, r).Status, DEV_SUCCESS);
  EXPECT_EQ(std::memcmp(hw().ImageMemory(0), buf.data(), 16), 0);
  for (std::uint8_t bar : {4, 5}) EXPECT_EQ(send(h, BOARD_IOCTL_BAR_BLOCK_READ, withData(bar, t)).Status, DEV_NO_LOCAL_WINDOW);
  r = withData(2, t);
  r.Param1 = 7;
  EXPECT_EQ(send(h, BOARD_IOCTL_BAR_BLOCK_READ, r).Status, DEV_INVALID_ACCESS_WIDTH);
}

TEST_F(Buffers, EepromReadsAndWritesThroughTheSerialLines) {
  go();
  BoardRequest r = send(h, BOARD_IOCTL_EEPROM_READ32, withParams(0));
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  EXPECT_EQ(r.Param1, 0x905410B5u);
  EXPECT_EQ(send(h, BOARD_IOCTL_EEPROM_READ16, withParams(0)).Param1, 0x10B5u);
  // Within a 32-bit value the lower offset addresses the low half: 0 gives 0x10B5 and 2 gives
  // 0x9054.
  EXPECT_EQ(send(h, BOARD_IOCTL_EEPROM_READ16, withParams(2)).Param1, 0x9054u);
  // A 32-bit read needs an offset that is a multiple of 4 and below 512, which makes 508 the last
  // valid one.
  EXPECT_EQ(send(h, BOARD_IOCTL_EEPROM_READ32, withParams(2)).Status, DEV_INVALID_OFFSET);
  EXPECT_EQ(send(h, BOARD_IOCTL_EEPROM_READ32, withParams(512)).Status, DEV_INVALID_OFFSET);
  EXPECT_EQ(send(h, BOARD_IOCTL_EEPROM_READ32, withParams(508)).Status, DEV_SUCCESS);
  // Plants a value in this register so that the later check can show the EEPROM write left it as
  // it was.
  hw().BridgeWrite(0x0C, 0x00AB0000);
  EXPECT_EQ(send(h, BOARD_IOCTL_EEPROM_WRITE16, withParams(6, 0xBEEF)).Status, DEV_SUCCESS);
  // Offset 6 is the upper half of the value at 4, so 0x11112222 becomes 0xBEEF2222.
  EXPECT_EQ(send(h, BOARD_IOCTL_EEPROM_READ32, withParams(4)).Param1, 0xBEEF2222u);
  EXPECT_EQ(hw().BridgeRead(0x0C), 0x00AB0000u);
  r = send(h, BOARD_IOCTL_EEPROM_PRESENT);
  EXPECT_EQ(r.Param0, 1u);
  r = send(h, BOARD_IOCTL_EEPROM_PROBE);
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  EXPECT_EQ(r.Param0 & 0xFF, 1u);
  EXPECT_EQ(hw().EepromWords()[0x70 / 2], 0xFFFF) << "the probed value is back";
}

TEST_F(Buffers, WriteProtectedEepromProbesAsNotWritable) {
  config.eepromWritable = false;
  go();
  // A copy of the words, compared after the probe to show that nothing in the EEPROM changed.
  const auto before = hw().EepromWords();
  BoardRequest r = send(h, BOARD_IOCTL_EEPROM_PROBE);
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  EXPECT_EQ(r.Param0 & 0xFF, 0u);
  EXPECT_EQ(hw().EepromWords(), before);
}

TEST_F(Buffers, RevisionAaGoesThroughVpd) {
  config.chipRevision = 0x0A;
  config.pciRevision = 0x0A;
  go();
  BoardRequest r = send(h, BOARD_IOCTL_EEPROM_READ32, withParams(4));
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  // The ordinary EEPROM request gives the same word order through VPD as through the serial lines.
  EXPECT_EQ(r.Param1, 0x11112222u);
  r = send(h, BOARD_IOCTL_VPD_READ, withParams(2));
  // VPD offsets must be multiples of 4; a refused read returns all ones in Param1.
  EXPECT_EQ(r.Status, DEV_INVALID_OFFSET);
  EXPECT_EQ(r.Param1, 0xFFFFFFFFu);
  EXPECT_EQ(send(h, BOARD_IOCTL_VPD_WRITE, withParams(8, 0x01020304)).Status, DEV_SUCCESS);
  EXPECT_EQ(send(h, BOARD_IOCTL_VPD_READ, withParams(8)).Param1, 0x01020304u);
}

TEST_F(Buffers, RevisionAaWithoutVpdIsRefused) {
  config.chipRevision = 0x0A;
  config.pciRevision = 0x0A;
  config.vpd = false;
  go();
  // The two requests are refused differently: the EEPROM one reports the absent VPD, the direct
  // VPD one counts as unknown.
  EXPECT_EQ(send(h, BOARD_IOCTL_EEPROM_READ32, withParams(0)).Status, DEV_NO_VPD);
  EXPECT_EQ(send(h, BOARD_IOCTL_VPD_READ, withParams(0)).Status, DEV_UNKNOWN_REQUEST);
}

TEST_F(Buffers, ChipResetRestoresInterruptLineAndQsrBit0) {
  go();
  // Bit 0 is set beforehand, so finding it set after the reset means something.
  hw().BridgeWrite(0xE8, hw().BridgeRead(0xE8) | 1);
  // Configuration offset 0x3C holds the PCI interrupt line; it is read before the reset to compare
  // with the value afterwards.
  const std::uint32_t line = hw().ConfigRead(0x3C);
  EXPECT_EQ(send(h, BOARD_IOCTL_CHIP_RESET).Status, DEV_SUCCESS);
  EXPECT_EQ(hw().ConfigRead(0x3C), line);
  EXPECT_EQ(hw().BridgeRead(0xE8) & 1, 1u);
}
}  // namespace
