// Interrupt sources, notifications, DMA channels with descriptor chains, and the board's capture.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Fixture.h"

namespace {

// Drives the two DMA channels, the notifications and the capture of one started board through the
// handle h. The usual path is to open a channel, register a notification, send a transfer and wait
// for the event; the board's interrupt leads to the service routine, whose DPC signals the event
// and releases the locked pages. Because the event can arrive before that release, tests call
// Settle before they look at counters. HoldDma keeps a transfer running for as long as a test has
// to inspect it. A channel belongs to the handle that opened it, and it has to be idle before it
// can be closed.
class Dma : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    start();
    h = open(0);
  }
  // The default properties give the mode 0x205C2, all-zero ones give 0x20400; the first test
  // checks both. The difference is 0x1C2, which is bits 1, 6, 7 and 8.
  DevStatus openChannel(plat::HANDLE handle, std::uint8_t ch, DmaProps props = {{0x07, 0x40, 0x00}}) {
    return send(handle, BOARD_IOCTL_DMA_OPEN, withData(ch, props)).Status;
  }
  // Sends on h only, so the channel must have been opened through h. The host address is a plain
  // user pointer, which the driver describes and locks itself; block transfers take a bus address
  // instead.
  DevStatus transfer(std::uint8_t ch, void* buffer, std::uint32_t bytes, std::uint32_t board, std::uint32_t flags) {
    DmaTransfer t{};
    t.HostAddress = reinterpret_cast<std::uintptr_t>(buffer);
    t.BoardAddress = board;
    t.ByteCount = bytes;
    t.Flags = flags;
    return send(h, BOARD_IOCTL_DMA_USER_TRANSFER, withData(ch, t)).Status;
  }
  // Registers a notification for a channel's done source; the object must outlive the registration.
  DevStatus notify(NotifyObject* obj, std::uint8_t sources, plat::HANDLE event) {
    // Clearing the object first means that a RecordId other than 0 after the call was written by
    // the driver.
    std::memset(obj, 0, sizeof *obj);
    obj->Event = reinterpret_cast<std::uintptr_t>(event);
    IntrSource s{};
    // Source 0x10 is the done interrupt of channel 0 and 0x20 that of channel 1.
    s.Sources = sources;
    BoardRequest r = withData(reinterpret_cast<std::uintptr_t>(obj), s);
    return send(h, BOARD_IOCTL_NOTIFY_REGISTER, r).Status;
  }
  // Views the chain as 32-bit words. A short descriptor takes four of them: host address, board
  // address, byte count, and the link to the next descriptor with flags in its low bits.
  // Descriptor n therefore starts at word 4 * n.
  std::uint32_t* descriptors(int ch) {
    return static_cast<std::uint32_t*>(ext()->DmaChannels[ch].DescriptorBuffer.KernelAddress);
  }
  plat::HANDLE h = nullptr;
};

TEST_F(Dma, OpenProgramsTheModeFromTheProperties) {
  EXPECT_EQ(openChannel(h, 0), DEV_SUCCESS);
  EXPECT_EQ(hw().BridgeRead(0x80), 0x205C2u);
  // Opening also sets the channel's interrupt enable, bit 18 for channel 0; without it a finished
  // transfer would raise no interrupt.
  EXPECT_TRUE(hw().BridgeRead(0x68) & (1u << 18));
  EXPECT_EQ(openChannel(h, 1, {{0, 0, 0}}), DEV_SUCCESS);
  EXPECT_EQ(hw().BridgeRead(0x94), 0x20400u);
  plat::HANDLE other = open(0);
  EXPECT_EQ(openChannel(other, 0, {{0, 0, 0}}), DEV_DMA_NOT_OWNED);
  EXPECT_EQ(hw().BridgeRead(0x80), 0x205C2u) << "the first owner's settings stay";
  EXPECT_EQ(send(other, BOARD_IOCTL_DMA_CLOSE, withParams(0)).Status, DEV_DMA_NOT_OWNED);
  EXPECT_EQ(openChannel(h, 2), DEV_DMA_INVALID_CHANNEL);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CLOSE, withParams(0)).Status, DEV_SUCCESS);
  // The first close gave up the ownership, so the same handle now counts as a stranger.
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CLOSE, withParams(0)).Status, DEV_DMA_NOT_OWNED);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_STATUS, withParams(0)).Status, vdx::DEV_DMA_DONE);
  // Commands 0, 1 and 2 pause, resume and abort; 7 is none of them. Like the status query above,
  // this is answered although the channel is closed.
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CONTROL, withParams(0, 7)).Status, vdx::DEV_DMA_BAD_COMMAND);
}

TEST_F(Dma, ScatterGatherChainOfAnUnalignedBufferAndItsNotification) {
  ASSERT_EQ(openChannel(h, 1), DEV_SUCCESS);
  auto* pages = static_cast<std::uint8_t*>(aligned_alloc(4096, 8192));
  // The ten bytes begin 6 bytes before the page boundary, so 6 lie in the first page and 4 in the
  // second. That makes the smallest chain with a real link in it.
  for (int i = 0; i < 10; ++i) pages[4090 + i] = static_cast<std::uint8_t>(0xA0 + i);
  plat::HANDLE event = plat::CreateEvent(true, false);
  NotifyObject obj;
  ASSERT_EQ(notify(&obj, 0x20, event), DEV_SUCCESS);
  EXPECT_NE(obj.RecordId, 0u);
  // The hold must come before the transfer: otherwise it could finish before the chain, the locked
  // pages and the busy answers are checked.
  hw().HoldDma(true);
  ASSERT_EQ(transfer(1, pages + 4090, 10, 0x400000, 0), DEV_SUCCESS);
  const std::uint32_t* d = descriptors(1);
  EXPECT_EQ(d[1], 0x400000u);
  EXPECT_EQ(d[2], 6u);
  // Only the low bits are compared, because the upper ones hold the address of the next
  // descriptor, which depends on where the buffer lies.
  EXPECT_EQ(d[3] & 0xF, 1u);
  // The second piece continues on the board where the first ended: 0x400000 + 6.
  EXPECT_EQ(d[5], 0x400006u);
  EXPECT_EQ(d[6], 4u);
  // The last descriptor has no next address, so the whole word is known: 1 as in every link here,
  // plus 2 for the end of the chain.
  EXPECT_EQ(d[7], 3u);
  EXPECT_EQ((d[0] & 0xFFF), 4090u);
  EXPECT_EQ((d[4] & 0xFFF), 0u);
  EXPECT_EQ(kern::test::Snapshot().lockedPages, 2u);
  // Still running: a second transfer and the close are refused.
  EXPECT_EQ(transfer(1, pages, 4, 0x400000, 0), DEV_DMA_BUSY);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CLOSE, withParams(1)).Status, DEV_DMA_BUSY);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_STATUS, withParams(1)).Status, DEV_DMA_BUSY);
  hw().HoldDma(false);
  ASSERT_EQ(plat::WaitForSingleObject(event, 5000), plat::WAIT_OBJECT_0);
  // The event only shows that the DPC has reached the notification; the unlocking may still be
  // going on.
  kern::test::Settle();
  EXPECT_EQ(std::memcmp(hw().ImageMemory(0), pages + 4090, 10), 0);
  EXPECT_EQ(kern::test::Snapshot().lockedPages, 0u) << "the DPC released the buffer";
  BoardRequest st = send(h, BOARD_IOCTL_NOTIFY_STATUS, withParams(reinterpret_cast<std::uintptr_t>(&obj)));
  EXPECT_EQ(st.Status, DEV_SUCCESS);
  IntrSource fired;
  std::memcpy(&fired, st.Data, sizeof fired);
  EXPECT_EQ(fired.Sources, 0x20);
  std::memcpy(&fired, send(h, BOARD_IOCTL_NOTIFY_STATUS, withParams(reinterpret_cast<std::uintptr_t>(&obj))).Data,
              sizeof fired);
  // Reading the status takes the fired sources away, so the second read finds none until the
  // source fires again.
  EXPECT_EQ(fired.Sources, 0);
  EXPECT_EQ(send(h, BOARD_IOCTL_NOTIFY_CANCEL, withParams(reinterpret_cast<std::uintptr_t>(&obj))).Status, DEV_SUCCESS);
  // The first cancel removed the record, so the object names no registration any more.
  EXPECT_EQ(send(h, BOARD_IOCTL_NOTIFY_CANCEL, withParams(reinterpret_cast<std::uintptr_t>(&obj))).Status, DEV_FAILED);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CLOSE, withParams(1)).Status, DEV_SUCCESS);
  plat::CloseHandle(event);
  std::free(pages);
}

TEST_F(Dma, PagesAbove4GUseLongDescriptorsAndALaterTransferGoesBack) {
  ASSERT_EQ(openChannel(h, 0), DEV_SUCCESS);
  auto* pages = static_cast<std::uint8_t*>(aligned_alloc(4096, 8192));
  std::memset(pages, 0x3C, 8192);
  // The frames now lie above 4 GB, so their addresses no longer fit the single address word of a
  // short descriptor.
  machine->Phys().SetFramesAbove4G(true);
  ASSERT_EQ(transfer(0, pages, 8192, 0x400000, 0), DEV_SUCCESS);
  kern::test::Settle();
  // Bit 18 of the mode switches the channel to long descriptors. In that layout word 4 is the
  // upper half of the host address, not the start of the second descriptor.
  EXPECT_TRUE(hw().BridgeRead(0x80) & (1u << 18));
  EXPECT_EQ(descriptors(0)[4], 1u) << "upper half of the first page's address";
  // The last byte lies in the second page, so this shows that the long chain was followed to its
  // end.
  EXPECT_EQ(hw().ImageMemory(0)[8191], 0x3C);
  machine->Phys().SetFramesAbove4G(false);
  ASSERT_EQ(transfer(0, pages, 16, 0x400000, kDmaFlagBoardToHost), DEV_SUCCESS);
  kern::test::Settle();
  // The mode bit has to go back with the layout: left set, the bridge would read short descriptors
  // as long ones.
  EXPECT_FALSE(hw().BridgeRead(0x80) & (1u << 18));
  // 16 bytes at the start of a page need one descriptor, which is also the last: 1 + 2 for the end
  // + 8 for the direction from board to host = 0xB.
  EXPECT_EQ(descriptors(0)[3], 0xBu);
  EXPECT_EQ(machine->Phys().Faults(), 0u);
  std::free(pages);
}

TEST_F(Dma, DescriptorBufferGrowsToExactlyWhatATransferNeeds) {
  ASSERT_EQ(openChannel(h, 1), DEV_SUCCESS);
  std::vector<std::uint8_t> small(64);
  ASSERT_EQ(transfer(1, small.data(), 64, 0x400000, 0), DEV_SUCCESS);
  kern::test::Settle();
  // The size is copied now because the larger transfer below replaces the buffer. 64 bytes touch
  // at most two pages, which gives at most (2 + 1) * 16 = 48.
  const std::uint32_t first = ext()->DmaChannels[1].DescriptorBuffer.Size;
  EXPECT_LE(first, 48u);
  std::vector<std::uint8_t> big(20 * 4096);
  ASSERT_EQ(transfer(1, big.data(), static_cast<std::uint32_t>(big.size()), 0x400000, 0), DEV_SUCCESS);
  kern::test::Settle();
  // The heap rarely returns page-aligned memory, so the span is computed from the real address. 20
  // * 4096 bytes touch 20 pages when aligned and 21 otherwise, giving 336 or 352 bytes of
  // descriptors.
  const std::size_t pages = kern::ADDRESS_AND_SIZE_TO_SPAN_PAGES(big.data(), big.size());
  EXPECT_EQ(ext()->DmaChannels[1].DescriptorBuffer.Size, (pages + 1) * 16);
}

TEST_F(Dma, UnusableBuffersAreRefusedAndLockNothing) {
  ASSERT_EQ(openChannel(h, 0), DEV_SUCCESS);
  void* hole = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Mapping and unmapping yields an address range that was valid a moment ago and now has no pages
  // behind it, so the lock must fail.
  munmap(hole, 8192);
  EXPECT_EQ(transfer(0, hole, 64, 0x400000, 0), DEV_BUFFER_NOT_LOCKED);
  // Here the buffer itself is good and the failure comes one step earlier, when its MDL is
  // created, hence the different status.
  kern::test::FailNext(kern::Fail::Mdl);
  std::vector<std::uint8_t> buf(64);
  EXPECT_EQ(transfer(0, buf.data(), 64, 0x400000, 0), DEV_BUFFER_NOT_DESCRIBED);
  EXPECT_EQ(transfer(0, buf.data(), 0, 0x400000, 0), DEV_INVALID_SIZE);
  EXPECT_EQ(kern::test::Snapshot().lockedPages, 0u);
  // Each refusal has to put the channel back to idle, or the next transfer would be answered as
  // busy.
  EXPECT_EQ(ext()->DmaChannels[0].Busy, 0);
  EXPECT_EQ(transfer(1, buf.data(), 64, 0x400000, 0), DEV_DMA_NOT_OWNED) << "channel 1 is not open";
}

TEST_F(Dma, CleanUpAbortsTheHandlesRunningTransferAndLeavesOtherHandles) {
  plat::HANDLE second = open(0);
  ASSERT_EQ(openChannel(h, 0), DEV_SUCCESS);
  ASSERT_EQ(openChannel(second, 1), DEV_SUCCESS);
  std::vector<std::uint8_t> buf(8192);
  hw().HoldDma(true);
  ASSERT_EQ(transfer(0, buf.data(), 8192, 0x400000, 0), DEV_SUCCESS);
  plat::HANDLE event = plat::CreateEvent(true, false);
  NotifyObject obj;
  ASSERT_EQ(notify(&obj, 0x10, event), DEV_SUCCESS);
  // The transfer is still held here, so it cannot complete by itself: the pages can come free only
  // because closing the handle aborts it.
  close(h);
  EXPECT_EQ(ext()->DmaChannels[0].Open, 0);
  // Channel 1 belongs to the second handle and must outlive the close of the first.
  EXPECT_EQ(ext()->DmaChannels[1].Open, 1);
  EXPECT_EQ(kern::test::Snapshot().lockedPages, 0u);
  EXPECT_TRUE(IsListEmpty(&ext()->Notifications));
  // The hold is lifted only after the checks, so that a normal completion cannot pass for the
  // abort.
  hw().HoldDma(false);
  plat::CloseHandle(event);
}

TEST_F(Dma, PauseResumeAbortAndBlockTransfersFromPhysicalBuffers) {
  ASSERT_EQ(openChannel(h, 0), DEV_SUCCESS);
  vdx::PhysBufferDesc d{};
  d.Size = 8192;
  BoardRequest r = send(h, BOARD_IOCTL_PHYS_BUFFER_ALLOCATE, withData(0, d));
  ASSERT_EQ(r.Status, DEV_SUCCESS);
  std::memcpy(&d, r.Data, sizeof d);
  DmaTransfer t{};
  // A block transfer uses the bus address returned by the allocation, with no user buffer to lock.
  t.HostAddress = d.BusAddress;
  t.BoardAddress = 0x600000;
  t.ByteCount = 8192;
  hw().HoldDma(true);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_BLOCK_TRANSFER, withData(0, t)).Status, DEV_SUCCESS);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CONTROL, withParams(0, 0)).Status, DEV_SUCCESS);
  // A paused channel reports not done, while a running one reports busy. Either way it cannot be
  // closed.
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_STATUS, withParams(0)).Status, DEV_DMA_NOT_DONE);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CLOSE, withParams(0)).Status, DEV_DMA_NOT_DONE);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CONTROL, withParams(0, 1)).Status, DEV_SUCCESS);
  // The channel runs again after the first resume, so a second one is refused as busy.
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CONTROL, withParams(0, 1)).Status, DEV_DMA_BUSY);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CONTROL, withParams(0, 2)).Status, DEV_SUCCESS);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_STATUS, withParams(0)).Status, vdx::DEV_DMA_DONE);
  hw().HoldDma(false);
  // 8192 bytes from the middle of an 8192-byte buffer would end 4096 bytes behind it.
  t.HostAddress = d.BusAddress + 4096;
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_BLOCK_TRANSFER, withData(0, t)).Status, DEV_INVALID_ADDRESS) << "runs past the buffer";
  t.HostAddress = d.BusAddress;
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_BLOCK_TRANSFER, withData(0, t)).Status, DEV_SUCCESS);
  kern::test::Settle();
  EXPECT_EQ(machine->Phys().Faults(), 0u);
}

// A host range whose end wraps past 2^64 lies in no buffer, whatever the wrapped sum compares like.
TEST_F(Dma, BlockTransferRangeThatWrapsAroundIsRefused) {
  ASSERT_EQ(openChannel(h, 0), DEV_SUCCESS);
  vdx::PhysBufferDesc d{};
  d.Size = 8192;
  BoardRequest r = send(h, BOARD_IOCTL_PHYS_BUFFER_ALLOCATE, withData(0, d));
  ASSERT_EQ(r.Status, DEV_SUCCESS);
  std::memcpy(&d, r.Data, sizeof d);
  DmaTransfer t{};
  // The start is 2^64 - 0x1000. With a buffer at 0x2000000, for example, the count below is
  // 0x2001000 and the wrapped end is 0x2000000, which is not beyond the buffer's end; comparing
  // that end alone would let the range through.
  t.HostAddress = 0xFFFFFFFFFFFFF000ull;
  t.BoardAddress = 0x600000;
  t.ByteCount = static_cast<std::uint32_t>(0x1000 + d.BusAddress);  // the sum wraps to the buffer's start
  // Kept so that the check below can tell a refusal before programming from one that came after
  // it.
  const std::uint32_t before = hw().BridgeRead(0x84);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_BLOCK_TRANSFER, withData(0, t)).Status, DEV_INVALID_ADDRESS);
  EXPECT_EQ(hw().BridgeRead(0x84), before) << "nothing was programmed";
  kern::test::Settle();
  EXPECT_EQ(machine->Phys().Faults(), 0u);
}

TEST_F(Dma, InterruptEnableAndDisableTouchTheirBits) {
  IntrSource s{};
  s.MoreSources = 0x01;
  s.Sources = 0x10 | 0x40 | 0x80;
  send(h, BOARD_IOCTL_INTR_ENABLE, withData(0, s));
  EXPECT_TRUE(hw().BridgeRead(0x68) & 0x2);
  EXPECT_TRUE(hw().BridgeRead(0x68) & (1u << 18));
  EXPECT_EQ(hw().BridgeRead(0x80) & 0x20400u, 0x20400u);
  // This register and 0x34 work the other way round: enabling clears their bits and disabling sets
  // them.
  EXPECT_EQ(hw().BridgeRead(0xE8) & 0x50u, 0u);
  EXPECT_EQ(hw().BridgeRead(0x34), 0u);
  send(h, BOARD_IOCTL_INTR_DISABLE, withData(0, s));
  EXPECT_TRUE(hw().BridgeRead(0x68) & 0x2) << "bit 1 stays";
  EXPECT_FALSE(hw().BridgeRead(0x68) & (1u << 18));
  // Disabling takes away 0x400 only; 0x20000 stays, as bit 1 of 0x68 does above. A new enable must
  // therefore not expect either of them to be clear.
  EXPECT_EQ(hw().BridgeRead(0x80) & 0x20400u, 0x20000u);
  EXPECT_EQ(hw().BridgeRead(0xE8) & 0x50u, 0x50u);
  EXPECT_EQ(hw().BridgeRead(0x34), 8u);
}

TEST_F(Dma, NotificationsOfOneSourceAllFireAndBadHandlesAreRefused) {
  plat::HANDLE e1 = plat::CreateEvent(true, false), e2 = plat::CreateEvent(true, false),
               e3 = plat::CreateEvent(true, false);
  NotifyObject a, b, c, bad;
  ASSERT_EQ(notify(&a, 0x10, e1), DEV_SUCCESS);
  ASSERT_EQ(notify(&b, 0x10, e2), DEV_SUCCESS);
  ASSERT_EQ(notify(&c, 0x80, e3), DEV_SUCCESS);
  EXPECT_EQ(notify(&bad, 0x10, reinterpret_cast<plat::HANDLE>(0x7FFF0)), DEV_INVALID_HANDLE);
  // The value 8 stands where the address of the notification object belongs and is refused as an
  // address.
  EXPECT_EQ(send(h, BOARD_IOCTL_NOTIFY_REGISTER, withParams(8)).Status, DEV_INVALID_ADDRESS);
  ASSERT_EQ(openChannel(h, 0), DEV_SUCCESS);
  std::vector<std::uint8_t> buf(256);
  ASSERT_EQ(transfer(0, buf.data(), 256, 0x400000, 0), DEV_SUCCESS);
  EXPECT_EQ(plat::WaitForSingleObject(e1, 5000), plat::WAIT_OBJECT_0);
  EXPECT_EQ(plat::WaitForSingleObject(e2, 5000), plat::WAIT_OBJECT_0);
  kern::test::Settle();
  // Checked after Settle and with a zero wait: by then a wrong signal would have arrived. The
  // third registration waits for 0x80, which the transfer does not raise.
  EXPECT_EQ(plat::WaitForSingleObject(e3, 0), plat::WAIT_TIMEOUT);
  // A null object address is answered with DEV_FAILED, and yet the list is empty afterwards,
  // including the registration whose source never fired.
  EXPECT_EQ(send(h, BOARD_IOCTL_NOTIFY_CANCEL, withParams(0)).Status, DEV_FAILED);
  EXPECT_TRUE(IsListEmpty(&ext()->Notifications));
  for (auto e : {e1, e2, e3}) plat::CloseHandle(e);
}

// The identity given to user mode is no kernel address, and one of a cancelled registration never
// names a later one, even where the later record takes the freed memory.
TEST_F(Dma, StaleRecordIdentityCancelsNothing) {
  plat::HANDLE event = plat::CreateEvent(true, false);
  std::vector<std::uint64_t> stale;
  // The identities of all earlier rounds are tried against the live registration, so eight rounds
  // make 0 + 1 + ... + 7 = 28 stale cancels.
  for (int i = 0; i < 8; ++i) {
    NotifyObject obj;
    ASSERT_EQ(notify(&obj, 0x10, event), DEV_SUCCESS);
    // Each round ends with its own cancel, so the list holds one record here and the first entry
    // is the one just registered.
    const auto* rec = CONTAINING_RECORD(ext()->Notifications.Flink, vdx::NotifyRecord, Links);
    EXPECT_NE(obj.RecordId, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(rec)));
    for (std::uint64_t old : stale) {
      NotifyObject copy = obj;
      // Everything but the identity is taken from the live object, so only the stale number can be
      // the reason for the refusal.
      copy.RecordId = old;
      EXPECT_EQ(send(h, BOARD_IOCTL_NOTIFY_CANCEL, withParams(reinterpret_cast<std::uintptr_t>(&copy))).Status,
                DEV_FAILED);
    }
    EXPECT_FALSE(IsListEmpty(&ext()->Notifications)) << "the live registration stays";
    stale.push_back(obj.RecordId);
    ASSERT_EQ(send(h, BOARD_IOCTL_NOTIFY_CANCEL, withParams(reinterpret_cast<std::uintptr_t>(&obj))).Status,
              DEV_SUCCESS);
  }
  plat::CloseHandle(event);
}

TEST_F(Dma, PreparedCaptureStartsOnceOnTheCaptureInterrupt) {
  ASSERT_EQ(openChannel(h, 0), DEV_SUCCESS);
  plat::HANDLE event = plat::CreateEvent(true, false);
  NotifyObject obj;
  ASSERT_EQ(notify(&obj, 0x10, event), DEV_SUCCESS);
  std::vector<std::uint32_t> target(640 * 480);
  DmaTransfer t{};
  t.HostAddress = reinterpret_cast<std::uintptr_t>(target.data());
  t.BoardAddress = 0x600000;
  t.ByteCount = static_cast<std::uint32_t>(target.size() * 4);
  t.Flags = kDmaFlagBoardToHost;
  // Preparing locks the target and starts nothing; arming then lets the next capture interrupt
  // start the copy. Both are needed, in this order.
  ASSERT_EQ(send(h, BOARD_IOCTL_PREPARE_CAPTURE, withData(0, t)).Status, DEV_SUCCESS);
  ASSERT_EQ(send(h, BOARD_IOCTL_ARM_CAPTURE, withParams(0)).Status, DEV_SUCCESS);
  EXPECT_EQ(ext()->CaptureArmed[0], 1u);
  EXPECT_EQ(hw().BoardRead(0x08) & 1, 1u);
  // The board's own interrupts also need bit 11 of 0x68. Reading the register first keeps the
  // enables that the driver has set.
  hw().BridgeWrite(0x68, hw().BridgeRead(0x68) | 0x800);
  hw().BoardWrite(0x04, 0x20);  // capture mode
  hw().BoardWrite(0x04, 0x08);
  // The notification is for the DMA-done source, so this wait covers the whole road: capture
  // interrupt, start of the prepared transfer by the driver, and its completion.
  ASSERT_EQ(plat::WaitForSingleObject(event, 5000), plat::WAIT_OBJECT_0);
  kern::test::Settle();
  EXPECT_EQ(std::memcmp(target.data(), hw().ImageMemory(1), t.ByteCount), 0);
  EXPECT_EQ(ext()->CaptureArmed[0], 0u);
  EXPECT_EQ(kern::test::Snapshot().lockedPages, 0u);
  // A second capture interrupt without a new arm starts nothing.
  plat::ResetEvent(event);
  hw().BoardWrite(0x04, 0x08);
  kern::test::Settle();
  // The board has taken a second frame, but the driver copied only the first: the arm is used up
  // by one interrupt.
  EXPECT_EQ(hw().FramesCaptured(), 2);
  EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_TIMEOUT);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CLOSE, withParams(0)).Status, DEV_SUCCESS);
  EXPECT_EQ(send(h, BOARD_IOCTL_PREPARE_CAPTURE, withData(2, t)).Status, DEV_DMA_INVALID_CHANNEL);
  EXPECT_EQ(send(h, BOARD_IOCTL_ARM_CAPTURE, withParams(2)).Status, DEV_DMA_INVALID_CHANNEL);
  plat::CloseHandle(event);
}

TEST_F(Dma, ArmWithoutPreparationIsAcknowledgedAndStartsNothing) {
  ASSERT_EQ(openChannel(h, 0), DEV_SUCCESS);
  ASSERT_EQ(send(h, BOARD_IOCTL_ARM_CAPTURE, withParams(0)).Status, DEV_SUCCESS);
  hw().BridgeWrite(0x68, hw().BridgeRead(0x68) | 0x800);
  hw().BoardWrite(0x04, 0x20);
  // Counts command 2, the acknowledge, from after the mode command, so that the difference below
  // belongs to the capture interrupt alone.
  const int acks = hw().Commands(2);
  hw().BoardWrite(0x04, 0x08);
  kern::test::Settle();
  EXPECT_EQ(hw().Commands(2), acks + 1);
  EXPECT_EQ(hw().BoardRead(0x0C), 1u);
  // The arm is used up although there was nothing to start, so it cannot set off a transfer
  // prepared later.
  EXPECT_EQ(ext()->CaptureArmed[0], 0u);
  EXPECT_EQ(ext()->DmaChannels[0].Busy, 0);
}

TEST_F(Dma, ClosingAPreparedChannelUnlocksTheTarget) {
  ASSERT_EQ(openChannel(h, 0), DEV_SUCCESS);
  std::vector<std::uint8_t> target(3 * 4096);
  DmaTransfer t{};
  t.HostAddress = reinterpret_cast<std::uintptr_t>(target.data());
  t.BoardAddress = 0x600000;
  t.ByteCount = 3 * 4096;
  t.Flags = kDmaFlagBoardToHost;
  ASSERT_EQ(send(h, BOARD_IOCTL_PREPARE_CAPTURE, withData(0, t)).Status, DEV_SUCCESS);
  // Three pages' worth of bytes touch four pages when the vector is not page-aligned, hence at
  // least three.
  EXPECT_GE(kern::test::Snapshot().lockedPages, 3u);
  EXPECT_EQ(send(h, BOARD_IOCTL_DMA_CLOSE, withParams(0)).Status, DEV_SUCCESS);
  EXPECT_EQ(kern::test::Snapshot().lockedPages, 0u);
}
}  // namespace

namespace {
TEST_F(Dma, ServiceRoutineClaimsOnlyWhatIsTheBoards) {
  vdx::BoardExtension* e = ext();
  // With the PCI interrupt enable clear nothing is the board's, whatever else is set.
  hw().BridgeWrite(0x68, (1u << 11) | (1u << 18));
  EXPECT_FALSE(vdx::BoardIsr(nullptr, e));
  // A monitor interrupt with no monitor event referenced is acknowledged and signals nothing.
  hw().BridgeWrite(0x68, (1u << 8) | (1u << 11));
  // Bit 0 is the board's interrupt enable. The write of 0x08 further down clears it and keeps bit
  // 3.
  hw().BoardWrite(0x08, 0x09);
  hw().BoardWrite(0x04, 0x20);
  const int acks = hw().Commands(2);
  hw().BoardWrite(0x04, 0x10);
  kern::test::Settle();
  EXPECT_EQ(hw().Commands(2), acks + 1);
  EXPECT_EQ(hw().BoardRead(0x0C), 1u);
  EXPECT_FALSE(hw().InterruptAsserted());
  // Pending status without the board's interrupt enable is not claimed.
  hw().BoardWrite(0x08, 0x08);
  EXPECT_FALSE(vdx::BoardIsr(nullptr, e));
}
}  // namespace

namespace {
// Two handles copy on both channels at once from their own threads; each waits for its own
// notification, as two callers of the device would.
TEST_F(Dma, TwoHandlesCopyOnBothChannelsAtOnce) {
  plat::HANDLE other = open(0);
  auto worker = [&](plat::HANDLE handle, std::uint8_t ch, std::uint32_t board, int* failures) {
    std::vector<std::uint32_t> buf(2048);
    plat::HANDLE event = plat::CreateEvent(true, false);
    for (int round = 0; round < 20; ++round) {
      // Rounds are 100000 apart and the index stays below 2048, so no value repeats between
      // rounds, and the channels differ by 1 at each index. Data left from an earlier round or
      // taken from the other channel fails the comparison.
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint32_t>(round * 100000 + i + ch);
      if (send(handle, BOARD_IOCTL_DMA_OPEN, withData(ch, DmaProps{{0x07, 0x40, 0x00}})).Status != DEV_SUCCESS) {
        ++*failures;
        continue;
      }
      NotifyObject obj{};
      obj.Event = reinterpret_cast<std::uintptr_t>(event);
      IntrSource s{};
      s.Sources = ch ? 0x20 : 0x10;
      if (send(handle, BOARD_IOCTL_NOTIFY_REGISTER, withData(reinterpret_cast<std::uintptr_t>(&obj), s)).Status != DEV_SUCCESS)
        ++*failures;
      DmaTransfer t{};
      t.HostAddress = reinterpret_cast<std::uintptr_t>(buf.data());
      t.BoardAddress = board;
      t.ByteCount = static_cast<std::uint32_t>(buf.size() * 4);
      // The order matters: the wait runs only for an accepted transfer, and the memory is compared
      // only after the event.
      if (send(handle, BOARD_IOCTL_DMA_USER_TRANSFER, withData(ch, t)).Status != DEV_SUCCESS ||
          plat::WaitForSingleObject(event, 5000) != plat::WAIT_OBJECT_0 ||
          std::memcmp(hw().LocalMemory() + board, buf.data(), t.ByteCount) != 0)
        ++*failures;
      // The event is a manual-reset one. Left signalled, it would end the next round's wait before
      // that round's copy is done.
      plat::ResetEvent(event);
      // The object lives on this round's stack, so its registration has to end before the round
      // does.
      send(handle, BOARD_IOCTL_NOTIFY_CANCEL, withParams(reinterpret_cast<std::uintptr_t>(&obj)));
      // The DPC may still be releasing the buffer: the close succeeds once the channel is done.
      for (int i = 0; i < 1000 && send(handle, BOARD_IOCTL_DMA_CLOSE, withParams(ch)).Status != DEV_SUCCESS; ++i)
        std::this_thread::yield();
    }
    plat::CloseHandle(event);
  };
  int failA = 0, failB = 0;
  // Each thread has its own counter, read only after the join, and its own board range of 8192
  // bytes, so the two share nothing but the driver and the board.
  std::thread a(worker, h, 0, 0x400000, &failA);
  std::thread b(worker, other, 1, 0x600000, &failB);
  a.join();
  b.join();
  EXPECT_EQ(failA, 0);
  EXPECT_EQ(failB, 0);
  kern::test::Settle();
  EXPECT_EQ(kern::test::Snapshot().lockedPages, 0u);
  EXPECT_EQ(machine->Phys().Faults(), 0u);
}
}  // namespace

namespace {
// Holds the DPC thread until opened, so that the board's DPC stays queued behind it.
struct DpcGate {
  // Each flag is written by one thread and read by the other: entered by the DPC thread, open by
  // the test.
  std::atomic<bool> entered{false}, open{false};
  static void Routine(kern::KDPC*, void* context, void*, void*) {
    auto* g = static_cast<DpcGate*>(context);
    g->entered = true;
    while (!g->open) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
};

// A DMA-done claimed while the DPC is still queued for a board interrupt holds the line off; the
// DPC that runs with the board source alone must let it through again.
TEST_F(Dma, DmaDoneBehindAQueuedBoardDpcKeepsTheLineAlive) {
  ASSERT_EQ(openChannel(h, 0), DEV_SUCCESS);
  plat::HANDLE event = plat::CreateEvent(true, false);
  NotifyObject obj;
  ASSERT_EQ(notify(&obj, 0x10, event), DEV_SUCCESS);
  hw().BridgeWrite(0x68, hw().BridgeRead(0x68) | 0x800);
  hw().BoardWrite(0x08, 0x09);
  hw().BoardWrite(0x04, 0x20);
  const int acks = hw().Commands(2);

  DpcGate gate;
  kern::KDPC blocker;
  kern::KeInitializeDpc(&blocker, DpcGate::Routine, &gate);
  ASSERT_TRUE(kern::KeInsertQueueDpc(&blocker, nullptr, nullptr));
  // Queued is not enough: the blocker must be running, or the board's DPC could still get ahead of
  // it.
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  hw().BoardWrite(0x04, 0x10);  // board interrupt: the DPC is queued with the board source
  // The DPC thread is stuck in the gate, so this acknowledge comes from the service routine, and
  // the board's DPC is now waiting.
  ASSERT_TRUE(eventually([&] { return hw().Commands(2) == acks + 1; }));
  std::vector<std::uint8_t> buf(256, 0x5A);
  ASSERT_EQ(transfer(0, buf.data(), 256, 0x400000, 0), DEV_SUCCESS);
  // Claiming the DMA-done clears the PCI interrupt enable in bit 8. This must be seen before the
  // gate opens, or the two interrupts would not overlap.
  ASSERT_TRUE(eventually([&] { return !(hw().BridgeRead(0x68) & (1u << 8)); })) << "the DMA-done was claimed";
  gate.open = true;

  EXPECT_EQ(plat::WaitForSingleObject(event, 5000), plat::WAIT_OBJECT_0) << "the held DMA-done is served";
  kern::test::Settle();
  // The enable is back, so the line is open again after both sources were served.
  EXPECT_TRUE(hw().BridgeRead(0x68) & (1u << 8));
  hw().BoardWrite(0x04, 0x10);
  kern::test::Settle();
  // One acknowledge for each board interrupt: the first came while the DPC was held, the second
  // needs the line to be alive again.
  EXPECT_EQ(hw().Commands(2), acks + 2) << "a later board interrupt reaches the driver";
  EXPECT_EQ(std::memcmp(hw().LocalMemory() + 0x400000, buf.data(), buf.size()), 0);
  plat::CloseHandle(event);
}
}  // namespace
