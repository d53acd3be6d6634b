// The device-access layer against a scripted device, each request checked byte for byte.
#include <atomic>
#include <thread>

#include "tests/boardapi/Fixture.h"

using namespace boardapi;
using scripted::Block;

namespace {

// Gives each test an open device on board 0 and an empty log, so that the first logged request is
// one the test itself caused.
class DevAccess : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    board = Install(0);
    dev = BoardDevice{};
    // DevOpen refuses a device whose tag is valid, so the tag is set to invalid before the first
    // open.
    dev.Tag = kTagInvalid;
    const DeviceKey key = scripted::SearchKey(0);
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on a
    // device that did not open.
    ASSERT_EQ(DevOpen(&key, &dev), DEV_SUCCESS);
    board->ClearLog();
  }
  void TearDown() override {
    // Some tests close the device themselves, which leaves the tag invalid. Otherwise it is closed
    // here, ahead of the base class's own TearDown.
    if (dev.Tag == kTagValid) DevClose(&dev);
    BoardTest::TearDown();
  }
  // Expected block for the BAR requests, which carry the key of the open device. The version,
  // notification and DMA requests are compared with a plain Block, so a key sent there would fail
  // the test.
  BoardRequest keyed(std::uint64_t p0, std::uint64_t p1 = 0) {
    BoardRequest r = Block(p0, p1);
    r.Key = dev.Key;
    return r;
  }
  std::shared_ptr<scripted::ScriptedBoard> board;
  BoardDevice dev{};
};

TEST_F(DevAccess, OpenFindsTheBoardOpensItsOwnDeviceAndChecksTheVersion) {
  // The device from SetUp has to be closed first, since opening it again would be refused without
  // a request.
  DevClose(&dev);
  board->ClearLog();
  const int closes = board->Closes();
  const DeviceKey search = scripted::SearchKey(0);
  ASSERT_EQ(DevOpen(&search, &dev), DEV_SUCCESS);
  const auto reqs = board->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].code, BOARD_IOCTL_FIND_DEVICE);
  BoardRequest find = Block(0);
  // The find must send the search key just as the caller gave it. The key with its fields filled
  // in ends up in dev.Key, checked below.
  find.Key = search;
  EXPECT_TRUE(BlocksEqual(find, reqs[0].block));
  EXPECT_EQ(reqs[1].code, BOARD_IOCTL_DRIVER_VERSION);
  EXPECT_TRUE(BlocksEqual(Block(), reqs[1].block));
  EXPECT_NE(reqs[0].file, reqs[1].file);  // the find's handle is a temporary one
  EXPECT_EQ(board->Closes(), closes + 1);  // ... closed at once
  EXPECT_EQ(dev.Tag, kTagValid);
  EXPECT_EQ(dev.Key.Tag, kTagValid);
  EXPECT_EQ(dev.Key.NameIndex, 0);
  EXPECT_EQ(dev.Key.AccessMode, 0u);
  EXPECT_EQ(dev.Key.VendorId, 0x10B5);
  EXPECT_EQ(dev.Key.DeviceNumber, 0);
}

TEST_F(DevAccess, OpeningAnOpenDeviceAnswers518AndLeavesItOpen) {
  const plat::HANDLE h = dev.Handle;
  const DeviceKey search = scripted::SearchKey(0);
  EXPECT_EQ(DevOpen(&search, &dev), DEV_INVALID_OBJECT);
  EXPECT_EQ(dev.Tag, kTagValid);
  EXPECT_EQ(dev.Handle, h);
  // The refusal comes before anything is sent, so the handle already in use is not replaced and
  // lost.
  EXPECT_TRUE(board->Requests().empty());
  // The null check comes before the check for an open device: dev is still open here, yet the
  // answer is not DEV_INVALID_OBJECT.
  EXPECT_EQ(DevOpen(nullptr, &dev), DEV_NULL_ARGUMENT);
  EXPECT_EQ(DevOpen(&search, nullptr), DEV_NULL_ARGUMENT);
}

TEST_F(DevAccess, OnlyDriverVersion522IsAccepted) {
  DevClose(&dev);
  // 0x00050202 reads as 5.2.2, one byte for each part. The other cases are 5.2.1, 5.2.3, 5.3.2 and
  // 6.2.2, so a newer driver is refused just like an older one.
  const struct {
    std::uint32_t version;
    DevStatus expected;
  } cases[] = {{0x00050202, DEV_SUCCESS}, {0x00050201, DEV_VERSION_MISMATCH}, {0x00050203, DEV_VERSION_MISMATCH},
               {0x00050302, DEV_VERSION_MISMATCH}, {0x00060202, DEV_VERSION_MISMATCH}};
  const DeviceKey search = scripted::SearchKey(0);
  for (const auto& c : cases) {
    board->version = c.version;
    const int closesBefore = board->Closes();
    EXPECT_EQ(DevOpen(&search, &dev), c.expected) << std::hex << c.version;
    if (c.expected == DEV_SUCCESS) {
      // Closed again so that the next case starts from a closed device; otherwise its open would
      // answer DEV_INVALID_OBJECT.
      EXPECT_EQ(DevClose(&dev), DEV_SUCCESS);
    } else {
      EXPECT_EQ(dev.Tag, kTagInvalid);
      // The two closes are the find's temporary handle and the one opened for the board itself.
      EXPECT_EQ(board->Closes(), closesBefore + 2) << "the board's own handle is closed too";
    }
  }
}

TEST_F(DevAccess, AnUndeliveredVersionRequestFailsTheOpen) {
  DevClose(&dev);
  board->DropNext(BOARD_IOCTL_DRIVER_VERSION);
  const DeviceKey search = scripted::SearchKey(0);
  const DevStatus st = DevOpen(&search, &dev);
  // Any failure status will do here. What matters is that an open without a version answer is not
  // taken as a match.
  EXPECT_NE(st, DEV_SUCCESS);
  EXPECT_EQ(dev.Tag, kTagInvalid);
  EXPECT_EQ(plat::test::OpenDeviceFiles(), 0u);
}

TEST_F(DevAccess, FindFailures) {
  DeviceKey key = scripted::SearchKey(2);
  EXPECT_EQ(DevFind(&key, 2), DEV_OPEN_FAILED);  // no device 2
  EXPECT_EQ(DevFind(nullptr, 0), DEV_NULL_ARGUMENT);
  auto second = Install(1);
  board->boardsServed = second->boardsServed = 2;
  key = scripted::SearchKey(1);
  EXPECT_EQ(DevFind(&key, 1), DEV_SUCCESS);
  EXPECT_EQ(key.DeviceNumber, 1);
  board->ForceStatus(BOARD_IOCTL_FIND_DEVICE, DEV_INVALID_OBJECT);
  key = scripted::SearchKey(0);
  EXPECT_EQ(DevFind(&key, 0), DEV_INVALID_OBJECT);
  board->DropNext(BOARD_IOCTL_FIND_DEVICE);
  // A find that is not delivered answers the same status as one that the driver refuses, so a
  // caller cannot tell the two apart.
  EXPECT_EQ(DevFind(&key, 0), DEV_INVALID_OBJECT);
  // The finds above, successful or not, must have closed their temporary handles.
  EXPECT_EQ(plat::test::OpenDeviceFiles(), 1u);  // only dev's own handle
}

TEST_F(DevAccess, Bar2MappedTwiceSendsOneRequestAndUnmapsOnTheLastHolder) {
  std::uint64_t a = 0, b = 0;
  ASSERT_EQ(DevMapBar(&dev, 2, &a), DEV_SUCCESS);
  ASSERT_EQ(DevMapBar(&dev, 2, &b), DEV_SUCCESS);
  EXPECT_EQ(a, reinterpret_cast<std::uintptr_t>(board->bar2()));
  // The second map returns the address kept from the first and raises the count, without a request
  // to the driver.
  EXPECT_EQ(a, b);
  auto reqs = board->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].code, BOARD_IOCTL_BAR_MAP);
  EXPECT_TRUE(BlocksEqual(keyed(2), reqs[0].block));
  EXPECT_EQ(dev.BarMapCount[2], 2);

  // The count goes from 2 to 1, so the window stays mapped for the other holder. The caller's
  // address is set to 0, which keeps it from being unmapped twice.
  EXPECT_EQ(DevUnmapBar(&dev, &b), DEV_SUCCESS);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(board->Requests().size(), 1u);
  EXPECT_EQ(dev.BarMap[2], a);
  // The unmap sets a to 0, so the address is saved here for the expected request.
  const std::uint64_t mapped = a;
  EXPECT_EQ(DevUnmapBar(&dev, &a), DEV_SUCCESS);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(dev.BarMap[2], 0u);
  reqs = board->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].code, BOARD_IOCTL_BAR_UNMAP);
  EXPECT_TRUE(BlocksEqual(keyed(2, mapped), reqs[1].block));
  EXPECT_EQ(board->HeldMappings(), 0u);
}

TEST_F(DevAccess, UnmapOfUnknownOrZeroAddressAndBarIndex6SendNothing) {
  std::uint64_t addr = 0x1234;
  // The unmap is given no BAR index: it finds the BAR by comparing the address with the mapped
  // ones, and 0x1234 matches none.
  EXPECT_EQ(DevUnmapBar(&dev, &addr), DEV_INVALID_ADDRESS);
  addr = 0;
  // Zero needs a refusal of its own, because a BAR that is not mapped has 0 as its stored address
  // and would otherwise match.
  EXPECT_EQ(DevUnmapBar(&dev, &addr), DEV_INVALID_ADDRESS);
  EXPECT_EQ(DevUnmapBar(&dev, nullptr), DEV_NULL_ARGUMENT);
  BarProps props;
  // Filled with a value other than zero, so that the clearing can be seen. The 99 in out below
  // does the same.
  std::memset(&props, 0xAA, sizeof props);
  EXPECT_EQ(DevGetBarProps(&dev, 6, &props), DEV_INVALID_BAR_INDEX);
  EXPECT_EQ(props.Size, 0u);  // cleared before the index is looked at
  std::uint64_t out = 99;
  EXPECT_EQ(DevMapBar(&dev, 6, &out), DEV_INVALID_BAR_INDEX);
  EXPECT_EQ(out, 0u);
  EXPECT_TRUE(board->Requests().empty());
}

TEST_F(DevAccess, BarPropertiesAndFailedMap) {
  BarProps props;
  ASSERT_EQ(DevGetBarProps(&dev, 2, &props), DEV_SUCCESS);
  EXPECT_EQ(props.Size, scripted::kBar2Bytes);
  EXPECT_TRUE(BlocksEqual(keyed(2), board->Requests().at(0).block));
  board->ForceStatus(BOARD_IOCTL_BAR_MAP, DEV_IO_SPACE_BAR);
  std::uint64_t out = 0;
  EXPECT_EQ(DevMapBar(&dev, 1, &out), DEV_IO_SPACE_BAR);
  EXPECT_EQ(out, 0u);
  // A failed map must leave no address behind, or the next map of this BAR would take it as
  // already mapped.
  EXPECT_EQ(dev.BarMap[1], 0u);
  board->DropNext(BOARD_IOCTL_BAR_MAP);
  EXPECT_NE(DevMapBar(&dev, 2, &out), DEV_SUCCESS);
  EXPECT_EQ(dev.BarMap[2], 0u);
}

TEST_F(DevAccess, MappingCountStopsAt255) {
  std::uint64_t a = 0;
  for (int i = 0; i < 255; ++i) ASSERT_EQ(DevMapBar(&dev, 2, &a), DEV_SUCCESS) << i;
  EXPECT_EQ(dev.BarMapCount[2], 255);
  // The 256th map is refused. A one-byte count would wrap from 255 to 0 here, and the window would
  // then seem unused while 255 holders still rely on it.
  EXPECT_EQ(DevMapBar(&dev, 2, &a), DEV_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(dev.BarMapCount[2], 255);
  // Of the 256 calls, the first one alone reached the driver.
  EXPECT_EQ(board->Requests().size(), 1u);
}

TEST_F(DevAccess, RegisterWaitAndCancelANotification) {
  NotifyObject n{};
  n.Tag = kTagInvalid;
  IntrSource src{};
  src.Sources = kSourceDma0Done;
  ASSERT_EQ(DevRegisterNotification(&dev, &src, &n), DEV_SUCCESS);
  EXPECT_EQ(n.Tag, kTagValid);
  EXPECT_NE(n.RecordId, 0u);
  EXPECT_NE(n.Event, 0u);
  // The request names the notification by the address of n, and the cancel sends the same address.
  // The object must therefore stay where it is from the registration to the cancel.
  BoardRequest expected = Block(reinterpret_cast<std::uintptr_t>(&n));
  std::memcpy(expected.Data, &src, sizeof src);
  EXPECT_TRUE(BlocksEqual(expected, board->Requests().at(0).block));

  const auto event = reinterpret_cast<plat::HANDLE>(n.Event);
  // The test signals the event itself, in place of an interrupt.
  plat::SetEvent(event);
  EXPECT_EQ(DevWaitNotification(&dev, &n, 10), DEV_SUCCESS);
  EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_TIMEOUT) << "the wait resets the event";

  const std::int64_t t0 = plat::test::NowNs();
  EXPECT_EQ(DevWaitNotification(&dev, &n, 5000), DEV_WAIT_TIMEOUT);
  // The time is the test platform's virtual clock: a wait of 5000 ms that runs out moves it on by
  // exactly 5'000'000'000 ns, without a real delay of that length.
  EXPECT_EQ(plat::test::NowNs() - t0, 5'000'000'000);
  // Forces the result of one wait, so it has to be set again before the next check.
  plat::test::ForceNextWaitResult(event, plat::WAIT_ABANDONED);
  EXPECT_EQ(DevWaitNotification(&dev, &n, 10), DEV_WAIT_ABANDONED);
  plat::test::ForceNextWaitResult(event, plat::WAIT_FAILED);
  EXPECT_EQ(DevWaitNotification(&dev, &n, 10), DEV_INVALID_HANDLE);

  board->ClearLog();
  ASSERT_EQ(DevCancelNotification(&dev, &n), DEV_SUCCESS);
  EXPECT_TRUE(BlocksEqual(Block(reinterpret_cast<std::uintptr_t>(&n)), board->Requests().at(0).block));
  EXPECT_EQ(n.Tag, kTagInvalid);
  EXPECT_EQ(board->HeldNotifications(), 0u);
  // Once the tag is invalid, a second cancel and a wait both answer DEV_FAILED.
  EXPECT_EQ(DevCancelNotification(&dev, &n), DEV_FAILED);
  EXPECT_EQ(DevWaitNotification(&dev, &n, 10), DEV_FAILED);
}

TEST_F(DevAccess, AWaitOfAllOnesDoesNotTimeOut) {
  NotifyObject n{};
  IntrSource src{};
  src.Sources = kSourceDma1Done;
  ASSERT_EQ(DevRegisterNotification(&dev, &src, &n), DEV_SUCCESS);
  // Lowered to 20 ms so that the 150 ms sleep below is far longer. A wait able to time out would
  // have done so before the signal came.
  plat::test::SetVirtualWaitGrace(20);
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // well past the grace period
    plat::SetEvent(reinterpret_cast<plat::HANDLE>(n.Event));
  });
  const std::int64_t t0 = plat::test::NowNs();
  EXPECT_EQ(DevWaitNotification(&dev, &n, 0xFFFFFFFFu), DEV_SUCCESS);
  // An unchanged virtual clock shows that the signal ended the wait and that no timeout was
  // counted.
  EXPECT_EQ(plat::test::NowNs(), t0);
  // The thread reads n.Event, so it must have ended before the notification is cancelled.
  signaller.join();
  // The grace period is a setting of the test platform and not of this test, so it is put back for
  // the tests that follow.
  plat::test::SetVirtualWaitGrace(plat::test::kDefaultVirtualWaitGraceMs);
  EXPECT_EQ(DevCancelNotification(&dev, &n), DEV_SUCCESS);
}

TEST_F(DevAccess, AFailedRegistrationLeavesTheTagInvalidAndClosesItsEvent) {
  NotifyObject n{};
  n.Tag = kTagInvalid;
  IntrSource src{};
  src.Sources = kSourceDma0Done;
  const std::size_t events = plat::test::LiveEvents();
  board->ForceStatus(BOARD_IOCTL_NOTIFY_REGISTER, DEV_INVALID_HANDLE);
  EXPECT_EQ(DevRegisterNotification(&dev, &src, &n), DEV_INVALID_HANDLE);
  EXPECT_EQ(n.Tag, kTagInvalid);
  // The event made for the registration must be closed again when the driver refuses it.
  EXPECT_EQ(plat::test::LiveEvents(), events);
  EXPECT_EQ(DevWaitNotification(&dev, &n, 10), DEV_FAILED);
  plat::test::FailNextEventCreates();
  EXPECT_EQ(DevRegisterNotification(&dev, &src, &n), DEV_INSUFFICIENT_RESOURCES);
  // Still the one request from the refused registration: the event is created before the request
  // is sent, so without an event nothing goes out.
  EXPECT_EQ(board->Requests().size(), 1u);
  EXPECT_EQ(DevRegisterNotification(&dev, nullptr, &n), DEV_NULL_ARGUMENT);
}

TEST_F(DevAccess, DmaChannelOpenTransferAndClose) {
  ASSERT_EQ(DevOpenDmaChannel(&dev, 1, &kLibraryDmaProps), DEV_SUCCESS);
  BoardRequest open = Block(1);
  open.Data[0] = 0x07;
  open.Data[1] = 0x40;
  EXPECT_TRUE(BlocksEqual(open, board->Requests().at(0).block));

  alignas(4) std::uint8_t buffer[64];
  // Gives the values 1 to 64. No byte is 0, so one that was not copied cannot pass for cleared
  // memory.
  for (int i = 0; i < 64; ++i) buffer[i] = static_cast<std::uint8_t>(i + 1);
  DmaTransfer t{};
  t.HostAddress = reinterpret_cast<std::uintptr_t>(buffer);
  t.BoardAddress = 0x400000;
  t.ByteCount = 64;
  board->ClearLog();
  // With a wait time the transfer is three requests: register a notification, start the transfer,
  // cancel the notification. The registration has to come first, or a transfer that ends quickly
  // could finish unnoticed.
  ASSERT_EQ(DevTransferUserBuffer(&dev, 1, &t, 5000), DEV_SUCCESS);
  EXPECT_EQ(std::memcmp(board->bar2() + 0x400000, buffer, 64), 0);
  const auto reqs = board->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].code, BOARD_IOCTL_NOTIFY_REGISTER);
  // The interrupt source must belong to the channel in use; with the source of channel 0 the wait
  // would miss the end of this transfer.
  EXPECT_EQ(reqs[0].block.Data[4], kSourceDma1Done);
  BoardRequest transfer = Block(1);
  std::memcpy(transfer.Data, &t, sizeof t);
  EXPECT_EQ(reqs[1].code, BOARD_IOCTL_DMA_USER_TRANSFER);
  EXPECT_TRUE(BlocksEqual(transfer, reqs[1].block));
  EXPECT_EQ(reqs[2].code, BOARD_IOCTL_NOTIFY_CANCEL);
  // The same Param0 in both requests shows that the cancel is for the notification registered by
  // this call.
  EXPECT_EQ(reqs[2].block.Param0, reqs[0].block.Param0);
  EXPECT_EQ(board->HeldNotifications(), 0u);

  board->ClearLog();
  ASSERT_EQ(DevCloseDmaChannel(&dev, 1), DEV_SUCCESS);
  EXPECT_TRUE(BlocksEqual(Block(1), board->Requests().at(0).block));
  EXPECT_EQ(board->DmaOwnerCount(), 0);
}

TEST_F(DevAccess, TransferThatNeverEndsTimesOutAndStillCancels) {
  board->transfersNeverEnd = true;
  ASSERT_EQ(DevOpenDmaChannel(&dev, 0, &kLibraryDmaProps), DEV_SUCCESS);
  alignas(4) std::uint8_t buffer[16] = {};
  DmaTransfer t{};
  t.HostAddress = reinterpret_cast<std::uintptr_t>(buffer);
  t.BoardAddress = 0x600000;
  t.ByteCount = 16;
  t.Flags = kDmaFlagBoardToHost;
  board->ClearLog();
  EXPECT_EQ(DevTransferUserBuffer(&dev, 0, &t, 5000), DEV_WAIT_TIMEOUT);
  // The caller never sees this notification, so the call itself has to cancel it, after a timeout
  // too.
  EXPECT_EQ(board->RequestCodes().back(), BOARD_IOCTL_NOTIFY_CANCEL);
  EXPECT_EQ(board->HeldNotifications(), 0u);
  EXPECT_EQ(DevCloseDmaChannel(&dev, 0), DEV_DMA_BUSY);  // still running: the driver keeps it
}

TEST_F(DevAccess, Channel2WithAndWithoutAWaitTime) {
  DmaTransfer t{};
  t.HostAddress = 0x1000;
  // To wait, the library must pick the channel's interrupt source, so it refuses channel 2 itself
  // and sends nothing.
  EXPECT_EQ(DevTransferUserBuffer(&dev, 2, &t, 5000), DEV_DMA_INVALID_CHANNEL);
  EXPECT_TRUE(board->Requests().empty());
  // With a wait time of 0 no notification is registered. The transfer goes out as a single
  // request, and the refusal comes back from the driver.
  EXPECT_EQ(DevTransferUserBuffer(&dev, 2, &t, 0), DEV_DMA_INVALID_CHANNEL);
  const auto reqs = board->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  BoardRequest expected = Block(2);
  std::memcpy(expected.Data, &t, sizeof t);
  EXPECT_TRUE(BlocksEqual(expected, reqs[0].block));
  EXPECT_EQ(DevTransferUserBuffer(&dev, 0, nullptr, 0), DEV_NULL_ARGUMENT);
}

TEST_F(DevAccess, CapturePreparationAndArming) {
  alignas(4) static std::uint8_t target[16];
  ASSERT_EQ(DevPrepareCaptureDma(&dev, target, 0x600000, 1'228'800), 0);
  BoardRequest expected = Block(0);
  DmaTransfer t{};
  t.HostAddress = reinterpret_cast<std::uintptr_t>(target);
  t.BoardAddress = 0x600000;
  // 640 * 480 * 4 = 1'228'800, one frame of a 640-pixel board.
  t.ByteCount = 1'228'800;
  t.Flags = 2;
  std::memcpy(expected.Data, &t, sizeof t);
  EXPECT_EQ(board->Requests().at(0).code, BOARD_IOCTL_PREPARE_CAPTURE);
  EXPECT_TRUE(BlocksEqual(expected, board->Requests().at(0).block));
  EXPECT_EQ(DevArmCapture(&dev), 0);
  EXPECT_EQ(board->Requests().at(1).code, BOARD_IOCTL_ARM_CAPTURE);
  EXPECT_TRUE(BlocksEqual(Block(0), board->Requests().at(1).block));

  board->ForceStatus(BOARD_IOCTL_PREPARE_CAPTURE, DEV_BUFFER_NOT_LOCKED);
  // These two calls answer with the board API's negative codes and not with a DevStatus. For the
  // preparation, a buffer that is not locked (-22) differs from an undelivered request (-19); the
  // arming below answers -19 both times.
  EXPECT_EQ(DevPrepareCaptureDma(&dev, target, 0x600000, 16), -22);
  board->DropNext(BOARD_IOCTL_PREPARE_CAPTURE);
  EXPECT_EQ(DevPrepareCaptureDma(&dev, target, 0x600000, 16), -19);
  board->ForceStatus(BOARD_IOCTL_ARM_CAPTURE, DEV_FAILED);
  EXPECT_EQ(DevArmCapture(&dev), -19);
  board->DropNext(BOARD_IOCTL_ARM_CAPTURE);
  EXPECT_EQ(DevArmCapture(&dev), -19);
}

TEST_F(DevAccess, OperationsOnAClosedDeviceSendNothing) {
  // The close makes the tag invalid, and the calls below must check it before they use the handle.
  DevClose(&dev);
  board->ClearLog();
  std::uint64_t a = 0;
  BarProps p;
  NotifyObject n{};
  IntrSource s{};
  DmaTransfer t{};
  EXPECT_EQ(DevClose(&dev), DEV_INVALID_OBJECT);
  EXPECT_EQ(DevMapBar(&dev, 0, &a), DEV_INVALID_OBJECT);
  EXPECT_EQ(DevGetBarProps(&dev, 0, &p), DEV_INVALID_OBJECT);
  EXPECT_EQ(DevRegisterNotification(&dev, &s, &n), DEV_INVALID_OBJECT);
  EXPECT_EQ(DevOpenDmaChannel(&dev, 0, &kLibraryDmaProps), DEV_INVALID_OBJECT);
  EXPECT_EQ(DevTransferUserBuffer(&dev, 0, &t, 10), DEV_INVALID_OBJECT);
  EXPECT_EQ(DevCloseDmaChannel(&dev, 0), DEV_INVALID_OBJECT);
  std::uint8_t maj, min, rev;
  // The null check comes first here as well: the device is closed, yet the missing pointer decides
  // the answer.
  EXPECT_EQ(DevGetDriverVersion(&dev, &maj, &min, nullptr), DEV_NULL_ARGUMENT);
  EXPECT_EQ(DevGetDriverVersion(&dev, &maj, &min, &rev), DEV_INVALID_OBJECT);
  EXPECT_TRUE(board->Requests().empty());
}

}  // namespace
