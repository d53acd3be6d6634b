// The dispatcher, discovery, chip identity, registers, BAR windows and handle clean-up.
#include "Fixture.h"

namespace {

class Requests : public DriverFixture {
 protected:
  // Sets the whole key to 0xFF, which lets a search match any board; a test that wants a narrower
  // search then overwrites one field. The low byte of Param0 carries the index n of the wanted
  // match, and 0xAB above it is a marker that shows whether the driver keeps the other bits.
  BoardRequest findAny(std::uint8_t n) {
    BoardRequest r = block();
    std::memset(&r.Key, 0xFF, sizeof r.Key);
    r.Key.DeviceNumber = 3;  // not compared
    r.Param0 = 0xAB00 | n;
    return r;
  }
};

TEST_F(Requests, DispatcherAnswersVersionUnknownCodesAndCommonBuffer) {
  start();
  plat::HANDLE h = open(0);
  BoardRequest r = block();
  // Preset so that the check below can tell an untouched Status from one set to zero: the version
  // request answers in Param0 alone.
  r.Status = 0x1234;
  r = send(h, BOARD_IOCTL_DRIVER_VERSION, r);
  EXPECT_EQ(r.Param0, 0x00050202u);
  EXPECT_EQ(r.Status, 0x1234u);
  // Codes the dispatcher has no handler for have to end in a status of their own rather than pass
  // as success.
  for (std::uint32_t code : {0x222004u, 0x22200Cu, 0x222080u, 0x2220B4u, 0x2220D4u, 0x222410u, 0x222C00u})
    EXPECT_EQ(send(h, code).Status, DEV_UNKNOWN_REQUEST) << std::hex << code;
  r = send(h, BOARD_IOCTL_COMMON_BUFFER_PROPERTIES);
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  vdx::PhysBufferDesc d;
  std::memcpy(&d, r.Data, sizeof d);
  EXPECT_EQ(d.BusAddress, vdx::g_GlobalCommonBuffer->BusAddress);
  EXPECT_EQ(d.PhysicalAddress, d.BusAddress);
  EXPECT_EQ(d.Size, 0x10000u);
  // The end of the buffer, not just its start, has to lie below 4 GiB, so that a 32-bit bus
  // address reaches every byte of it.
  EXPECT_LT(d.BusAddress + d.Size, 0x100000000ull);
}

TEST_F(Requests, CommonBufferPropertiesAreZeroWithoutOne) {
  boot();
  ASSERT_EQ(system->AddBoard(0), kern::STATUS_SUCCESS);
  // Armed after AddBoard so that the failure falls in StartBoard, which still has to succeed: a
  // board may run without a common buffer.
  kern::test::FailNext(kern::Fail::DmaAdapter);
  ASSERT_EQ(system->StartBoard(0), kern::STATUS_SUCCESS);
  plat::HANDLE h = open(0);
  BoardRequest r = block();
  // The filler makes the zeros checked below the driver's work, not leftovers of the request.
  std::memset(r.Data, 0x77, sizeof r.Data);
  r = send(h, BOARD_IOCTL_COMMON_BUFFER_PROPERTIES, r);
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  // The bounds are offsets in the whole block less 88, where Data begins: bytes 8 to 27 of Data
  // must be cleared, while byte 0 keeps its filler.
  for (int i = 96 - 88; i < 116 - 88; ++i) EXPECT_EQ(r.Data[i], 0) << i;
  EXPECT_EQ(r.Data[0], 0x77) << "UserAddress is not written";
}

TEST_F(Requests, ShortBlocksAreNeitherReadNorWritten) {
  start();
  plat::HANDLE h = open(0);
  std::uint8_t small[64];
  std::memset(small, 0x5A, sizeof small);
  // Starts at 99 so that the 0 expected afterwards must have been stored by the failed call.
  std::uint32_t returned = 99;
  EXPECT_FALSE(plat::DeviceIoControl(h, BOARD_IOCTL_DRIVER_VERSION, small, sizeof small, small, sizeof small, &returned));
  EXPECT_EQ(returned, 0u);
  // The same 64 bytes serve as input and output, so an answer written despite the short size would
  // show in the filler.
  EXPECT_EQ(small[63], 0x5A);
}

TEST_F(Requests, MonitorEventIsReferencedOncePerBoard) {
  start();
  plat::HANDLE h = open(0);
  // Releasing when no event was ever set counts as success, so a caller need not track whether one
  // is in place.
  EXPECT_EQ(send(h, BOARD_IOCTL_RELEASE_MONITOR_EVENT).Status, DEV_SUCCESS);
  plat::HANDLE e1 = plat::CreateEvent(true, false), e2 = plat::CreateEvent(true, false);
  // The baseline is taken after both events exist; from here on a change in the count comes from
  // the driver's own references.
  const std::size_t refs = kern::test::Snapshot().references;
  EXPECT_EQ(send(h, BOARD_IOCTL_SET_MONITOR_EVENT, withParams(reinterpret_cast<std::uintptr_t>(e1))).Status, 0u);
  EXPECT_EQ(kern::test::Snapshot().references, refs + 1);
  EXPECT_EQ(send(h, BOARD_IOCTL_SET_MONITOR_EVENT, withParams(reinterpret_cast<std::uintptr_t>(e2))).Status, 0u);
  // Setting a second event drops the reference to the first. The count stays at one above the
  // baseline; refs + 2 would mean the first was leaked.
  EXPECT_EQ(kern::test::Snapshot().references, refs + 1);
  // The kept event is the second: the board's monitor interrupt sets it.
  hw().BoardWrite(0x08, 0x09);
  hw().BoardWrite(0x04, 0x20);
  // Reads the register back and adds one bit, so the bits the driver set during start survive.
  hw().BridgeWrite(0x68, hw().BridgeRead(0x68) | 0x800);
  hw().BoardWrite(0x08, 0x09);
  hw().BoardWrite(0x04, 0x10);
  // The order of the waits matters: once e2 has been signalled the interrupt has been handled, so
  // a zero timeout is enough to show that e1 was not set.
  EXPECT_EQ(plat::WaitForSingleObject(e2, 1000), plat::WAIT_OBJECT_0);
  EXPECT_EQ(plat::WaitForSingleObject(e1, 0), plat::WAIT_TIMEOUT);
  EXPECT_EQ(hw().BoardRead(0x0C), 1u) << "the ISR lit the LED";
  // A handle that names no event leaves the board without one.
  const BoardRequest bad = send(h, BOARD_IOCTL_SET_MONITOR_EVENT, withParams(0x7FFF0));
  EXPECT_EQ(bad.Status, static_cast<std::uint32_t>(kern::STATUS_INVALID_HANDLE));
  EXPECT_EQ(ext()->MonitorEvent, nullptr);
  // The count is back at the baseline: the old event is given up even though the new handle is
  // refused.
  EXPECT_EQ(kern::test::Snapshot().references, refs);
  // This handle is valid but belongs to the opened board, so the refusal concerns the object's
  // type and not the handle.
  EXPECT_EQ(send(h, BOARD_IOCTL_SET_MONITOR_EVENT, withParams(reinterpret_cast<std::uintptr_t>(h))).Status,
            static_cast<std::uint32_t>(kern::STATUS_OBJECT_TYPE_MISMATCH));
  plat::CloseHandle(e1);
  plat::CloseHandle(e2);
}

TEST_F(Requests, FindMatchesEveryBoardOfTheDriver) {
  start(2);
  plat::HANDLE h = open(1);
  // The request goes through board 1's handle, yet the search covers both boards: index 0 gives
  // board 1 and index 1 gives board 0.
  BoardRequest r = send(h, BOARD_IOCTL_FIND_DEVICE, findAny(0));
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  // The system lists the newest device first.
  EXPECT_EQ(r.Key.DeviceNumber, 1);
  EXPECT_EQ(r.Key.VendorId, 0x10B5);
  // The 0xFF filler has been replaced by the found board's own key, Tag included.
  EXPECT_EQ(r.Key.Tag, 0u);
  r = send(h, BOARD_IOCTL_FIND_DEVICE, findAny(1));
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  EXPECT_EQ(r.Key.DeviceNumber, 0);
  EXPECT_EQ(r.Key.Slot, hw(0).Slot());
  // With two boards the indexes 0 and 1 are valid, so 2 fails. Param0 comes back as 0xAB02, marker
  // bits included.
  r = send(h, BOARD_IOCTL_FIND_DEVICE, findAny(2));
  EXPECT_EQ(r.Status, DEV_INVALID_OBJECT);
  EXPECT_EQ(r.Param0, 0xAB02u);
  BoardRequest other = findAny(0);
  // One field that is not a wildcard is enough to rule out both boards, even at index 0.
  other.Key.VendorId = 0x1234;
  r = send(h, BOARD_IOCTL_FIND_DEVICE, other);
  EXPECT_EQ(r.Status, DEV_INVALID_OBJECT);
  EXPECT_EQ(r.Param0 & 0xFF, 0u);
}

// One simulated chip: the revision in its hard-wired register, the revision in PCI configuration
// space, and the single byte the driver must derive from the two.
struct ChipCase {
  std::uint32_t hardRevision;
  std::uint8_t pciRevision;
  std::uint8_t expected;
};
class ChipIdentity : public DriverFixture, public ::testing::WithParamInterface<ChipCase> {};
TEST_P(ChipIdentity, RevisionFromTheHardWiredRegisterAndPciRevision) {
  board::BoardConfig c;
  c.chipRevision = GetParam().hardRevision;
  c.pciRevision = GetParam().pciRevision;
  start(1, c);
  plat::HANDLE h = open(0);
  BoardRequest r = block();
  // Bits set outside the answer show how much is replaced. Only the low 32 bits of Param0 take the
  // chip type, giving 0xFFFFFFFF00009054, and only the low byte of Param1 takes the revision, so
  // 0x1100 becomes 0x11AC for the first case.
  r.Param0 = 0xFFFFFFFF00000000ull;
  r.Param1 = 0x1100;
  r = send(h, BOARD_IOCTL_CHIP_TYPE, r);
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  EXPECT_EQ(r.Param0, 0xFFFFFFFF00009054ull);
  EXPECT_EQ(r.Param1, 0x1100u | GetParam().expected);
  // The start also leaves the revision in the device extension, and it has to agree with the
  // answer to the request.
  EXPECT_EQ(ext()->ChipRevision, GetParam().expected);
}
// The PCI revision decides only where the register reads 0x0A: with 0x0B the result is 0xAB, with
// 0x0A it is 0xAA. A register value of 0x0C gives 0xAC, and 0x0B is passed on unchanged.
INSTANTIATE_TEST_SUITE_P(Revisions, ChipIdentity,
                         ::testing::Values(ChipCase{0x0C, 0x0B, 0xAC}, ChipCase{0x0A, 0x0B, 0xAB},
                                           ChipCase{0x0A, 0x0A, 0xAA}, ChipCase{0x0B, 0x0B, 0x0B}));

TEST_F(Requests, RegisterOffsetsAndPortProperties) {
  start();
  plat::HANDLE h = open(0);
  BoardRequest r = send(h, BOARD_IOCTL_REGISTER_READ, withParams(0x70));
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  EXPECT_EQ(r.Param1, 0x905410B5u);
  EXPECT_EQ(send(h, BOARD_IOCTL_REGISTER_READ_ALT, withParams(0x70)).Param1, 0x905410B5u);
  // The last aligned 32-bit register below the 0x100 limit.
  EXPECT_EQ(send(h, BOARD_IOCTL_REGISTER_READ, withParams(0xFC)).Status, DEV_SUCCESS);
  EXPECT_EQ(send(h, BOARD_IOCTL_REGISTER_WRITE, withParams(0xE8, 0x51)).Status, DEV_SUCCESS);
  EXPECT_EQ(hw().BridgeRead(0xE8), 0x51u);
  // 0x100 is aligned but past the end, 0x6E is in range but not a multiple of four, and 0x102 is
  // both. The 0x99 in Param1 must come back as 0, so a refused read leaves no stale value that
  // looks like data.
  for (std::uint64_t bad : {0x100ull, 0x102ull, 0x6Eull}) {
    r = send(h, BOARD_IOCTL_REGISTER_READ, withParams(bad, 0x99));
    EXPECT_EQ(r.Status, DEV_INVALID_OFFSET);
    EXPECT_EQ(r.Param1, 0u);
    EXPECT_EQ(send(h, BOARD_IOCTL_REGISTER_WRITE, withParams(bad)).Status, DEV_INVALID_OFFSET);
  }
  r = block();
  std::memset(r.Data, 0x33, sizeof r.Data);
  r = send(h, BOARD_IOCTL_PORT_PROPERTIES, r);
  // Twelve bytes are answered; the thirteenth still holds the 0x33 filler, which fixes the length
  // of what the driver writes.
  const std::uint8_t expected[13] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x33};
  EXPECT_EQ(std::memcmp(r.Data, expected, 13), 0);
}

TEST_F(Requests, HardwareRequestsToADeviceThatIsNotStartedTouchNothing) {
  boot();
  ASSERT_EQ(system->AddBoard(0), kern::STATUS_SUCCESS);
  // The board can be opened once it is added, before it is started, so each handler has to check
  // for itself that its resources exist.
  plat::HANDLE h = open(0);
  EXPECT_EQ(send(h, BOARD_IOCTL_REGISTER_READ, withParams(0x70)).Status, DEV_INVALID_OBJECT);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_OPEN).Status, DEV_INVALID_OBJECT);
  EXPECT_EQ(send(h, BOARD_IOCTL_BAR_MAP, withParams(0)).Status, DEV_INVALID_ADDRESS);
  EXPECT_EQ(send(h, BOARD_IOCTL_BAR_BLOCK_READ, withParams(2)).Status, DEV_INVALID_ADDRESS);
  // The version needs no hardware and is answered in this state too.
  EXPECT_EQ(send(h, BOARD_IOCTL_DRIVER_VERSION).Param0, 0x00050202u);
}

TEST_F(Requests, BarPropertiesAndMappingIntoTheProcess) {
  start();
  plat::HANDLE h = open(0);
  BoardRequest r = send(h, BOARD_IOCTL_BAR_PROPERTIES, withParams(2));
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  BarProps p;
  std::memcpy(&p, r.Data, sizeof p);
  EXPECT_EQ(p.BusAddress, hw().Bar(2).base);
  EXPECT_EQ(p.PhysicalAddress, hw().Bar(2).base);
  EXPECT_EQ(p.Size, board::kBar2Bytes);
  EXPECT_EQ(p.IsIoSpace, 0);
  // An index from 0 to 5 is valid even if the board has no such BAR; the answer is then 32 zero
  // bytes with success. Index 6 is the first one refused.
  r = send(h, BOARD_IOCTL_BAR_PROPERTIES, withParams(5));
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(r.Data[i], 0);
  EXPECT_EQ(send(h, BOARD_IOCTL_BAR_PROPERTIES, withParams(6)).Status, DEV_INVALID_BAR_INDEX);

  r = send(h, BOARD_IOCTL_BAR_MAP, withParams(0));
  ASSERT_EQ(r.Status, DEV_SUCCESS);
  auto* bridge = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(r.Param1));
  // Reads the bridge through the new user mapping and finds the same value that the register
  // request returns for offset 0x70.
  EXPECT_EQ(plat::RegRead32(bridge + 0x70), 0x905410B5u);
  // BAR 1 lies in I/O space, which cannot be mapped as memory. The 0x1234 sent in Param1 must be
  // cleared so that it is not taken for an address.
  r = send(h, BOARD_IOCTL_BAR_MAP, withParams(1, 0x1234));
  EXPECT_EQ(r.Status, DEV_IO_SPACE_BAR);
  EXPECT_EQ(r.Param1, 0u);
  EXPECT_EQ(send(h, BOARD_IOCTL_BAR_MAP, withParams(3)).Status, DEV_INVALID_ADDRESS);
  EXPECT_EQ(send(h, BOARD_IOCTL_BAR_MAP, withParams(7)).Status, DEV_INVALID_BAR_INDEX);

  const std::uint64_t a = send(h, BOARD_IOCTL_BAR_MAP, withParams(2)).Param1;
  const std::uint64_t b = send(h, BOARD_IOCTL_BAR_MAP, withParams(2)).Param1;
  // Bridge, a and b: mapping the same BAR twice makes two mappings, each with its own release.
  EXPECT_EQ(kern::test::Snapshot().userMappings, 3u);
  plat::HANDLE other = open(0);
  // A mapping belongs to the handle that made it, so a second handle to the same board cannot
  // release it.
  EXPECT_EQ(send(other, BOARD_IOCTL_BAR_UNMAP, withParams(2, a)).Status, DEV_INVALID_ADDRESS);
  EXPECT_EQ(send(h, BOARD_IOCTL_BAR_UNMAP, withParams(2, a)).Status, DEV_SUCCESS);
  // Reading through b shows that releasing a left the other mapping of the same BAR working.
  EXPECT_EQ(plat::RegRead32(reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(b)) + 0x14), 0x0Eu);
  close(h);
  EXPECT_EQ(kern::test::Snapshot().userMappings, 0u) << "the clean-up unmapped the rest";
  EXPECT_EQ(send(other, BOARD_IOCTL_BAR_UNMAP, withParams(2, b)).Status, DEV_INVALID_ADDRESS);
}

TEST_F(Requests, FailedUserMappingLeavesNothingMapped) {
  start();
  plat::HANDLE h = open(0);
  kern::test::FailNext(kern::Fail::MapUser);
  BoardRequest r = send(h, BOARD_IOCTL_BAR_MAP, withParams(2));
  EXPECT_EQ(r.Status, DEV_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.Param1, 0u);
  // The second failure hits a memory allocation instead of the mapping call. Both must end in the
  // same status with no mapping left over.
  kern::test::FailNext(kern::Fail::Pool);
  EXPECT_EQ(send(h, BOARD_IOCTL_BAR_MAP, withParams(2)).Status, DEV_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(kern::test::Snapshot().userMappings, 0u);
}

TEST_F(Requests, PciConfigurationThroughPortsAndMemoryMappedSpace) {
  start();
  plat::HANDLE h = open(0);
  BoardRequest r = block();
  r.Key = ext()->Key;
  // Only the low half of Param1 is replaced by the value read; the high half keeps its ones.
  r.Param1 = 0xFFFFFFFF00000000ull;
  BoardRequest a = send(h, BOARD_IOCTL_PCI_CONFIG_READ, r);
  EXPECT_EQ(a.Status, DEV_SUCCESS);
  EXPECT_EQ(a.Param1, 0xFFFFFFFF905410B5ull);
  EXPECT_EQ(send(h, BOARD_IOCTL_PCI_CONFIG_READ_ALT, r).Param1, a.Param1);
  // Below 0x100 even the odd offset 0x41 is accepted. From 0x100 on alignment counts: 0x102 is
  // refused and 0x100 is read.
  r.Param0 = 0x41;
  EXPECT_EQ(send(h, BOARD_IOCTL_PCI_CONFIG_READ, r).Status, DEV_SUCCESS);
  r.Param0 = 0x102;
  EXPECT_EQ(send(h, BOARD_IOCTL_PCI_CONFIG_READ, r).Status, DEV_INVALID_OFFSET);
  r.Param0 = 0x100;
  EXPECT_EQ(send(h, BOARD_IOCTL_PCI_CONFIG_READ, r).Status, DEV_SUCCESS);
  r.Key.Bus = 1;  // outside the allocation for bus 0
  EXPECT_EQ(send(h, BOARD_IOCTL_PCI_CONFIG_READ, r).Status, DEV_INVALID_OFFSET);
  // Writes reach only the board's own space.
  r = block();
  r.Key = ext()->Key;
  r.Param0 = 0x3C;
  r.Param1 = 0x1FF;
  EXPECT_EQ(send(h, BOARD_IOCTL_PCI_CONFIG_WRITE, r).Status, DEV_SUCCESS);
  // Only the low byte is compared: in PCI it is the writable interrupt line, while the interrupt
  // pin in the byte above it is read-only.
  EXPECT_EQ(hw().ConfigRead(0x3C) & 0xFF, 0xFFu);
  r.Key.Slot = 3;
  EXPECT_EQ(send(h, BOARD_IOCTL_PCI_CONFIG_WRITE, r).Status, DEV_INVALID_OBJECT);
}

TEST_F(Requests, MemoryMappedConfigurationWithoutMcfgIsUnknown) {
  boot(1, {}, false);
  ASSERT_EQ(system->AddBoard(0), kern::STATUS_SUCCESS);
  ASSERT_EQ(system->StartBoard(0), kern::STATUS_SUCCESS);
  plat::HANDLE h = open(0);
  BoardRequest r = block();
  r.Key = ext()->Key;
  r.Param0 = 0x100;
  // The second pass shows that a failed search for the memory-mapped space gives the same answer
  // when repeated. All ones is the usual PCI value for a read that nothing answers.
  for (int i = 0; i < 2; ++i) {
    BoardRequest a = send(h, BOARD_IOCTL_PCI_CONFIG_READ, r);
    EXPECT_EQ(a.Status, DEV_UNKNOWN_REQUEST);
    EXPECT_EQ(a.Param1, 0xFFFFFFFFu);
  }
}

TEST_F(Requests, MissingAddressPropertyFallsBackToTheSlotScan) {
  // Has to come before start(), because the slot is worked out while the board is brought up.
  kern::test::HideAddressProperty(true);
  start();
  EXPECT_EQ(ext()->Key.Slot, hw().Slot());
}
}  // namespace
