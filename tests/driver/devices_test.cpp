// Driver entry, device objects and their names, start and stop, Plug and Play and power.
#include "Fixture.h"

namespace {
using kern::NTSTATUS;

// Checks how the driver adds, starts, stops, queries, powers and removes simulated boards. Each
// test brings up a machine through the DriverFixture helpers, sends requests through system, and
// compares up to three views of the result: the driver's BoardExtension from ext(), the board's
// registers from hw(), and the kernel's counters and messages from kern::test. The index given to
// system and ext() is the board's position in the machine, while open() takes the device number;
// the two differ once a number has been freed and taken again.
class Devices : public DriverFixture {};

TEST_F(Devices, BoardsTakeTheLowestFreeNumberAndItsLink) {
  boot(3);
  ASSERT_EQ(system->AddBoard(0), kern::STATUS_SUCCESS);
  ASSERT_EQ(system->AddBoard(1), kern::STATUS_SUCCESS);
  EXPECT_EQ(ext(0)->Key.DeviceNumber, 0);
  EXPECT_EQ(ext(1)->Key.DeviceNumber, 1);
  EXPECT_EQ(std::wstring(ext(0)->LinkName), L"\\DosDevices\\VDX4270-0");
  EXPECT_EQ(ext(0)->PowerState, kern::PowerDeviceD0);
  EXPECT_TRUE(system->FunctionDevice(0)->Flags & kern::DO_BUFFERED_IO);
  EXPECT_FALSE(system->FunctionDevice(0)->Flags & kern::DO_DEVICE_INITIALIZING);
  // A handle can be opened before the start.
  EXPECT_NE(open(1), plat::INVALID_HANDLE_VALUE);
  // Removal gives number 0 back while board 1 keeps number 1, so the board added next becomes
  // device 0 and not device 2. After that open(0) reaches board 2.
  ASSERT_EQ(system->RemoveBoard(0), kern::STATUS_SUCCESS);
  EXPECT_EQ(open(0), plat::INVALID_HANDLE_VALUE);
  ASSERT_EQ(system->AddBoard(2), kern::STATUS_SUCCESS);
  EXPECT_EQ(ext(2)->Key.DeviceNumber, 0);
  EXPECT_NE(open(0), plat::INVALID_HANDLE_VALUE);
}

TEST_F(Devices, NoFreeNameFailsWithTheLastStatusAndLeavesNothing) {
  boot(1);
  // Sixty-four refusals in a row are queued, so that no number the driver tries gets a device and
  // the add has to give up.
  kern::test::FailNext(kern::Fail::DeviceCreate, 64);
  EXPECT_EQ(system->AddBoard(0), kern::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(system->FunctionDevice(0), nullptr);
  EXPECT_EQ(kern::test::Snapshot().devices, 0u);
  EXPECT_EQ(kern::test::Snapshot().symbolicLinks, 0u);
}

TEST_F(Devices, WithoutALinkTheBoardRunsButHasNoPathAndIsNeverDevice0) {
  boot(2);
  kern::test::FailNext(kern::Fail::SymbolicLink);
  ASSERT_EQ(system->AddBoard(0), kern::STATUS_SUCCESS);
  ASSERT_EQ(system->AddBoard(1), kern::STATUS_SUCCESS);
  EXPECT_EQ(ext(0)->LinkName[0], L'\0');
  ASSERT_EQ(system->StartBoard(0), kern::STATUS_SUCCESS);
  // Board 1 has to run as well: device 0 refuses the removal query only while another board is
  // started, so without this start the query below would prove nothing.
  ASSERT_EQ(system->StartBoard(1), kern::STATUS_SUCCESS);
  EXPECT_EQ(open(0), plat::INVALID_HANDLE_VALUE);
  // Board 0 has no link: it does not refuse the query like device 0 would.
  EXPECT_EQ(system->Pnp(0, kern::IRP_MN_QUERY_REMOVE_DEVICE), kern::STATUS_SUCCESS);
  EXPECT_EQ(system->RemoveBoard(0), kern::STATUS_SUCCESS);
}

TEST_F(Devices, DmaAdapterIsAskedForOnce) {
  start();
  EXPECT_NE(ext()->DmaAdapter, nullptr);
  kern::DMA_ADAPTER* first = ext()->DmaAdapter;
  // The adapter is already there after the start. Asking again reports that and keeps the stored
  // pointer, so no second adapter replaces the first.
  EXPECT_EQ(vdx::BoardGetDmaAdapter(ext()), kern::STATUS_OBJECT_NAME_EXISTS);
  EXPECT_EQ(ext()->DmaAdapter, first);
}

TEST_F(Devices, StartMapsBarsReadsIdentityAndConnectsTheInterrupt) {
  start();
  vdx::BoardExtension* e = ext();
  EXPECT_EQ(vdx::g_StartedDeviceCount, 1);
  EXPECT_NE(e->Bars[0].KernelAddress, nullptr);
  EXPECT_NE(e->Bars[2].KernelAddress, nullptr);
  // BAR 1 is an I/O range, reached through ports, so it has no kernel address; the memory ranges 0
  // and 2 do.
  EXPECT_EQ(e->Bars[1].IsIoSpace, 1);
  EXPECT_EQ(e->Bars[1].KernelAddress, nullptr);
  EXPECT_EQ(e->Bars[2].Size, board::kBar2Bytes);
  EXPECT_EQ(e->Key.VendorId, 0x10B5);
  EXPECT_EQ(e->Key.DeviceId, 0x9054);
  EXPECT_EQ(e->Key.Slot, hw().Slot());
  EXPECT_EQ(e->ChipType, 0x9054u);
  EXPECT_EQ(e->ChipRevision, 0xAC);
  EXPECT_NE(e->Interrupt, nullptr);
  // Bit 8 of bridge register 0x68 is the PCI interrupt enable. It goes together with a connected
  // interrupt object: the tests below expect it clear wherever Interrupt is null.
  EXPECT_TRUE(hw().BridgeRead(0x68) & 0x100);
  // 0x40000 bytes are room for 16384 descriptors of 16 bytes, present before the channel is
  // opened.
  EXPECT_EQ(e->DmaChannels[0].DescriptorBuffer.Size, 0x40000u);
  ASSERT_NE(vdx::g_GlobalCommonBuffer, nullptr);
  EXPECT_EQ(vdx::g_GlobalCommonBuffer->Size, 0x10000u);
  EXPECT_EQ(system->InvalidatedRelations(), 1);
  EXPECT_EQ(kern::test::MappingCache(hw().Bar(2).base), kern::MmNonCached);
}

TEST_F(Devices, OnlyTheFirstStartedBoardOwnsTheGlobalCommonBuffer) {
  start(2);
  vdx::CommonBufferRecord* global = vdx::g_GlobalCommonBuffer;
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->Owner, ext(0));
  EXPECT_EQ(system->InvalidatedRelations(), 1);
  // The board that does not own the buffer stops first: the buffer must survive that stop and go
  // only with its owner. The count falls from 2 to 1 and then to 0.
  EXPECT_EQ(system->Pnp(1, kern::IRP_MN_STOP_DEVICE), kern::STATUS_SUCCESS);
  EXPECT_EQ(vdx::g_GlobalCommonBuffer, global);
  EXPECT_EQ(vdx::g_StartedDeviceCount, 1);
  EXPECT_EQ(system->Pnp(0, kern::IRP_MN_STOP_DEVICE), kern::STATUS_SUCCESS);
  EXPECT_EQ(vdx::g_GlobalCommonBuffer, nullptr);
  EXPECT_EQ(vdx::g_StartedDeviceCount, 0);
  // A second stop changes nothing.
  EXPECT_EQ(system->Pnp(0, kern::IRP_MN_STOP_DEVICE), kern::STATUS_SUCCESS);
  EXPECT_EQ(vdx::g_StartedDeviceCount, 0);
  // A stopped device starts again and maps anew.
  EXPECT_EQ(system->StartBoard(1), kern::STATUS_SUCCESS);
  // Ownership is not tied to board 0: with no board running, the next one to start gets the
  // buffer.
  EXPECT_EQ(vdx::g_GlobalCommonBuffer->Owner, ext(1));
}

TEST_F(Devices, StartWithoutBar0FailsAfterItsMessage) {
  boot();
  ASSERT_EQ(system->AddBoard(0), kern::STATUS_SUCCESS);
  // The failed start must not raise the started count, and the removal after it must not take the
  // count down to -1.
  EXPECT_EQ(system->StartBoard(0, 0), kern::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_NE(kern::test::DebugOutput().find("ERROR - BAR 0 mapping is required for register access\n"), std::string::npos);
  EXPECT_EQ(vdx::g_StartedDeviceCount, 0);
  EXPECT_EQ(system->RemoveBoard(0), kern::STATUS_SUCCESS);
  EXPECT_EQ(vdx::g_StartedDeviceCount, 0);
}

TEST_F(Devices, RefusedInterruptLeavesTheBoardRunningWithoutOne) {
  boot();
  ASSERT_EQ(system->AddBoard(0), kern::STATUS_SUCCESS);
  // Losing the interrupt does not fail the start, but the PCI interrupt enable must then stay
  // clear, so that the board raises no line without a service routine behind it.
  kern::test::FailNext(kern::Fail::Interrupt);
  EXPECT_EQ(system->StartBoard(0), kern::STATUS_SUCCESS);
  EXPECT_NE(kern::test::DebugOutput().find("ERROR - Unable to install ISR\n"), std::string::npos);
  EXPECT_EQ(ext()->Interrupt, nullptr);
  EXPECT_FALSE(hw().BridgeRead(0x68) & 0x100);
}

TEST_F(Devices, BoardWithoutInterruptResourceStartsWithPciInterruptOff) {
  board::BoardConfig c;
  c.interrupt = false;
  start(1, c);
  EXPECT_EQ(ext()->Interrupt, nullptr);
  EXPECT_FALSE(hw().BridgeRead(0x68) & 0x100);
  // A board without an interrupt resource is a valid setup and prints nothing, unlike the refused
  // connection above, which is reported as an error.
  EXPECT_EQ(kern::test::DebugOutput(), "");
}

TEST_F(Devices, Device0RefusesQueriesWhileAnotherBoardRuns) {
  start(3);
  EXPECT_EQ(system->Pnp(0, kern::IRP_MN_QUERY_REMOVE_DEVICE), kern::STATUS_DEVICE_BUSY);
  EXPECT_EQ(system->Pnp(0, kern::IRP_MN_QUERY_STOP_DEVICE), kern::STATUS_DEVICE_BUSY);
  EXPECT_EQ(system->Pnp(1, kern::IRP_MN_QUERY_REMOVE_DEVICE), kern::STATUS_SUCCESS);
  std::vector<kern::DEVICE_OBJECT*> relations;
  EXPECT_EQ(system->QueryRemovalRelations(0, &relations), kern::STATUS_SUCCESS);
  // The list names the physical devices of boards 1 and 2, which would have to go together with
  // device 0.
  EXPECT_EQ(relations.size(), 2u);
  for (auto* d : relations) EXPECT_TRUE(d == system->PhysicalDevice(1) || d == system->PhysicalDevice(2));
  // Board 1's query goes down unchanged: the bus driver answers nothing.
  EXPECT_EQ(system->QueryRemovalRelations(1, &relations), kern::STATUS_NOT_SUPPORTED);
  // The vector still held two entries from the call before, so this also shows that none of them
  // is carried over.
  EXPECT_TRUE(relations.empty());
  system->Pnp(1, kern::IRP_MN_STOP_DEVICE);
  system->Pnp(2, kern::IRP_MN_STOP_DEVICE);
  EXPECT_EQ(system->Pnp(0, kern::IRP_MN_QUERY_REMOVE_DEVICE), kern::STATUS_SUCCESS);
}

TEST_F(Devices, SleepPutsTheBoardInD3AndWorkingBringsItBack) {
  start();
  plat::HANDLE h = open(0);
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(system->SetPower(0, kern::SystemPowerState, kern::PowerSystemSleeping3), kern::STATUS_SUCCESS);
  EXPECT_EQ(ext()->PowerState, kern::PowerDeviceD3);
  // The low two bits of configuration register 0x44 carry the power state: 3 for D3, 1 for D1 and
  // 0 for D0.
  EXPECT_EQ(hw().ConfigRead(0x44) & 3, 3u);
  EXPECT_EQ(send(h, BOARD_IOCTL_REGISTER_READ, withParams(0x70)).Status, DEV_POWERED_DOWN);
  BoardRequest find = block();
  // A key with all bytes 0xFF still finds the board, and the search is answered in D3 although the
  // register read above is refused.
  std::memset(&find.Key, 0xFF, sizeof find.Key);
  EXPECT_EQ(send(h, BOARD_IOCTL_FIND_DEVICE, find).Status, DEV_SUCCESS);
  EXPECT_EQ(system->SetPower(0, kern::SystemPowerState, kern::PowerSystemWorking), kern::STATUS_SUCCESS);
  EXPECT_EQ(ext()->PowerState, kern::PowerDeviceD0);
  EXPECT_EQ(hw().ConfigRead(0x44) & 3, 0u);
  BoardRequest r = send(h, BOARD_IOCTL_REGISTER_READ, withParams(0x70));
  EXPECT_EQ(r.Status, DEV_SUCCESS);
  // The value joins the device ID 0x9054 in the upper half with the vendor ID 0x10B5 in the lower,
  // so the read really reached the bridge again.
  EXPECT_EQ(r.Param1, 0x905410B5u);
}

TEST_F(Devices, ShutdownAndUnsupportedStates) {
  start();
  // Shutdown succeeds without touching the device state, whereas the sleep state in the test above
  // took the board to D3.
  EXPECT_EQ(system->SetPower(0, kern::SystemPowerState, kern::PowerSystemShutdown), kern::STATUS_SUCCESS);
  EXPECT_EQ(ext()->PowerState, kern::PowerDeviceD0);
  // D1 depends on the board's configuration, which the next test changes with pmD1; D3 is accepted
  // without that setting.
  EXPECT_EQ(system->SetPower(0, kern::DevicePowerState, kern::PowerDeviceD1, true), kern::STATUS_POWER_STATE_INVALID);
  EXPECT_EQ(system->SetPower(0, kern::DevicePowerState, kern::PowerDeviceD3, true), kern::STATUS_SUCCESS);
  EXPECT_EQ(system->SetPower(0, kern::DevicePowerState, kern::PowerDeviceD3), kern::STATUS_SUCCESS);
  EXPECT_EQ(ext()->PowerState, kern::PowerDeviceD3);
}

TEST_F(Devices, D1IsAcceptedWhereTheBoardSupportsIt) {
  board::BoardConfig c;
  c.pmD1 = true;
  start(1, c);
  EXPECT_EQ(system->SetPower(0, kern::DevicePowerState, kern::PowerDeviceD1, true), kern::STATUS_SUCCESS);
  EXPECT_EQ(system->SetPower(0, kern::DevicePowerState, kern::PowerDeviceD1), kern::STATUS_SUCCESS);
  EXPECT_EQ(hw().ConfigRead(0x44) & 3, 1u);
}
}  // namespace

namespace {
TEST_F(Devices, LargePrefetchableWindowIsWriteCombinedAndCutIntoMdlPieces) {
  board::BoardConfig c;
  c.bar2Bytes = 128ull << 20;
  c.bar2Prefetchable = true;
  start(1, c);
  vdx::BoardExtension* e = ext();
  EXPECT_EQ(e->Bars[2].Prefetchable, 1);
  EXPECT_EQ(kern::test::MappingCache(hw().Bar(2).base), kern::MmWriteCombined);
  std::vector<kern::ULONG> pieces;
  for (kern::MDL* m = e->Bars[2].MdlChain; m; m = m->Next) pieces.push_back(m->ByteCount);
  // The pieces add up to the window: 2 * 64978944 + 4259840 = 134217728 bytes, which is 128 MB.
  // Each is a whole number of 4096-byte pages (15864, 15864 and 1040), so they can be mapped one
  // behind the other without a gap.
  EXPECT_EQ(pieces, (std::vector<kern::ULONG>{64978944, 64978944, 4259840}));
  plat::HANDLE h = open(0);
  BoardRequest r = send(h, BOARD_IOCTL_BAR_MAP, withParams(2));
  ASSERT_EQ(r.Status, DEV_SUCCESS);
  EXPECT_EQ(kern::test::Snapshot().userMappings, 3u) << "one mapping per piece, back to back";
  BarProps p;
  std::memcpy(&p, send(h, BOARD_IOCTL_BAR_PROPERTIES, withParams(2)).Data, sizeof p);
  EXPECT_EQ(p.Prefetchable, 1);
  // The caller sees one window of the full size; the cut into pieces does not show in the
  // properties.
  EXPECT_EQ(p.Size, 128ull << 20);
}
}  // namespace
