// Handles, events and waits on virtual time, device files and register access.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/user/clock.h"
#include "platform/user/devices.h"
#include "platform/user/events.h"
#include "platform/user/handles.h"
#include "platform/user/regio.h"

namespace {

// Exercises handles, events, waits, device files and claimed register ranges through their public
// calls, reading failures from the return value and the last error. Tests on this fixture run on a
// virtual clock, so they judge a wait by its result and by how far the clock moved: a signalled
// wait leaves it alone, a timed-out one carries it to the deadline. The grace period is real time
// that a wait allows other threads before that jump. Small stub objects record the callbacks they
// receive, which shows whether a call reached them.
class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override { plat::test::UseVirtualTime(true); }
  void TearDown() override {
    // Restored here as well as in some tests, because a test that changes the grace period may not
    // put it back itself.
    plat::test::SetVirtualWaitGrace(plat::test::kDefaultVirtualWaitGraceMs);
    plat::test::UseVirtualTime(false);
  }
};

struct Thing : plat::HandleObject {
  plat::ObjectType Type() const override { return plat::ObjectType::Other; }
  void OnHandleClosed() override { ++closed; }
  int closed = 0;
};

TEST(Handles, NonZeroUniqueTypedAndClosedOnce) {
  auto thing = std::make_shared<Thing>();
  // Handles may already be live from elsewhere, so the checks count relative to this number.
  const std::size_t before = plat::test::LiveHandles();
  // This handle is granted kSynchronize only; the refused kEventModifyState request further down
  // depends on that.
  plat::HANDLE a = plat::InsertHandle(thing, plat::kSynchronize);
  plat::HANDLE b = plat::InsertHandle(thing);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(plat::test::LiveHandles(), before + 2);
  plat::RefStatus st;
  EXPECT_EQ(plat::ReferenceHandle(a, plat::ObjectType::Other, plat::kSynchronize, &st), thing);
  EXPECT_EQ(st, plat::RefStatus::Success);
  // No access is requested, so the wrong type is the only possible reason for the refusal.
  EXPECT_EQ(plat::ReferenceHandle(a, plat::ObjectType::Event, 0, &st), nullptr);
  EXPECT_EQ(st, plat::RefStatus::TypeMismatch);
  EXPECT_EQ(plat::ReferenceHandle(a, plat::ObjectType::Other, plat::kEventModifyState, &st), nullptr);
  EXPECT_EQ(st, plat::RefStatus::AccessDenied);
  EXPECT_TRUE(plat::CloseHandle(a));
  // The object is told of the close although b still refers to it: the notice comes per handle,
  // not with the last one.
  EXPECT_EQ(thing->closed, 1);
  EXPECT_FALSE(plat::CloseHandle(a));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
  EXPECT_EQ(plat::ReferenceHandle(a, plat::ObjectType::Other, 0, &st), nullptr);
  EXPECT_EQ(st, plat::RefStatus::InvalidHandle);
  EXPECT_FALSE(plat::CloseHandle(nullptr));
  EXPECT_TRUE(plat::CloseHandle(b));
  EXPECT_EQ(plat::test::LiveHandles(), before);
}

TEST_F(VirtualTime, EventsSetResetAndWaitResults) {
  // The first argument selects manual reset, the second the initial state, so this event starts
  // signalled and the next one does not.
  plat::HANDLE on = plat::CreateEvent(true, true);
  plat::HANDLE off = plat::CreateEvent(true, false);
  ASSERT_TRUE(on && off);
  EXPECT_EQ(plat::WaitForSingleObject(on, 0), plat::WAIT_OBJECT_0);
  EXPECT_EQ(plat::WaitForSingleObject(on, 0), plat::WAIT_OBJECT_0) << "manual reset stays signalled";
  EXPECT_TRUE(plat::ResetEvent(on));
  EXPECT_EQ(plat::WaitForSingleObject(on, 0), plat::WAIT_TIMEOUT);
  EXPECT_TRUE(plat::SetEvent(off));
  EXPECT_EQ(plat::WaitForSingleObject(off, 5000), plat::WAIT_OBJECT_0);
  EXPECT_EQ(plat::test::NowNs(), 0);

  // The forced result wins over the real state: the event is signalled, yet the wait reports it as
  // abandoned.
  plat::test::ForceNextWaitResult(off, plat::WAIT_ABANDONED);
  EXPECT_EQ(plat::WaitForSingleObject(off, 10), plat::WAIT_ABANDONED);
  plat::test::ForceNextWaitResult(off, plat::WAIT_FAILED);
  EXPECT_EQ(plat::WaitForSingleObject(off, 10), plat::WAIT_FAILED);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
  EXPECT_EQ(plat::WaitForSingleObject(off, 10), plat::WAIT_OBJECT_0) << "only the next wait is forced";

  plat::CloseHandle(on);
  EXPECT_EQ(plat::WaitForSingleObject(on, 10), plat::WAIT_FAILED);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(plat::SetEvent(on));
  auto thing = std::make_shared<Thing>();
  // A live handle is not enough for a wait; this object is of type Other, and waiting on it fails.
  plat::HANDLE notEvent = plat::InsertHandle(thing);
  EXPECT_EQ(plat::WaitForSingleObject(notEvent, 10), plat::WAIT_FAILED);
  plat::CloseHandle(notEvent);
  plat::CloseHandle(off);

  plat::test::FailNextEventCreates();
  EXPECT_EQ(plat::CreateEvent(true, false), nullptr);
}

TEST_F(VirtualTime, AnUnsignalledWaitJumpsTheClockToItsDeadline) {
  plat::HANDLE e = plat::CreateEvent(true, false);
  // Starting from 123 ns instead of 0 shows that the deadline is counted from the current time:
  // 5000 ms later is 5,000,000,123 ns.
  plat::test::AdvanceVirtualTime(123);
  EXPECT_EQ(plat::WaitForSingleObject(e, 5000), plat::WAIT_TIMEOUT);
  EXPECT_EQ(plat::test::NowNs(), 123 + 5'000'000'000LL);
  EXPECT_EQ(plat::WaitForSingleObject(e, 0), plat::WAIT_TIMEOUT);
  EXPECT_EQ(plat::test::NowNs(), 123 + 5'000'000'000LL) << "a zero wait takes no time";
  plat::CloseHandle(e);
}

TEST_F(VirtualTime, ASignalFromAnotherThreadEndsTheWaitWithoutAJump) {
  plat::HANDLE e = plat::CreateEvent(true, false);
  plat::test::SetVirtualWaitGrace(plat::test::kSignalledWaitGraceMs);  // a late thread is no time-out
  std::thread t([e] {
    // This sleep takes real time, so the waiter normally blocks first and is then woken by the
    // signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    plat::SetEvent(e);
  });
  EXPECT_EQ(plat::WaitForSingleObject(e, 5000), plat::WAIT_OBJECT_0);
  EXPECT_EQ(plat::test::NowNs(), 0);
  // Joined before the handle is closed, since the thread may still be inside SetEvent when the
  // wait returns.
  t.join();
  plat::CloseHandle(e);
}

TEST_F(VirtualTime, AClockMovedByAnotherThreadEndsTheWait) {
  plat::HANDLE e = plat::CreateEvent(true, false);
  plat::test::SetVirtualWaitGrace(60'000);  // the jump is not what ends this wait
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Moves the virtual clock by 40 ms, past the waiter's 30 ms deadline.
    plat::Sleep(40);
  });
  EXPECT_EQ(plat::WaitForSingleObject(e, 30), plat::WAIT_TIMEOUT);
  // A lower bound, because the other thread's sleep carries the clock beyond the deadline rather
  // than exactly to it.
  EXPECT_GE(plat::test::NowNs(), 30'000'000);
  t.join();
  plat::test::SetVirtualWaitGrace(plat::test::kDefaultVirtualWaitGraceMs);
  plat::CloseHandle(e);
}

TEST_F(VirtualTime, AnInfiniteWaitOutlastsTheGracePeriod) {
  plat::HANDLE e = plat::CreateEvent(true, false);
  // The signal comes after 120 ms of real time, twelve times this grace. A wait with a deadline
  // would have jumped to it by then; an infinite one has none.
  plat::test::SetVirtualWaitGrace(10);
  std::thread t([e] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    plat::SetEvent(e);
  });
  EXPECT_EQ(plat::WaitForSingleObject(e, plat::INFINITE), plat::WAIT_OBJECT_0);
  EXPECT_EQ(plat::test::NowNs(), 0);
  t.join();
  plat::test::SetVirtualWaitGrace(plat::test::kDefaultVirtualWaitGraceMs);
  plat::CloseHandle(e);
}

TEST(Events, RealTimeWaitTimesOut) {
  // Auto reset and initially signalled. Without the fixture the second wait spends a real
  // millisecond before it times out.
  plat::HANDLE e = plat::CreateEvent(false, true);
  EXPECT_EQ(plat::WaitForSingleObject(e, 1), plat::WAIT_OBJECT_0);
  EXPECT_EQ(plat::WaitForSingleObject(e, 1), plat::WAIT_TIMEOUT) << "auto reset consumed the signal";
  plat::CloseHandle(e);
}

// A device that echoes requests and records what it sees.
struct EchoDevice : plat::Device {
  bool OnControl(plat::FileId file, std::uint32_t code, const void* in, std::size_t inBytes, void* out,
                 std::size_t outBytes, std::size_t* returned) override {
    // Recorded before the refusal below, so refused requests count in files too.
    files.push_back(file);
    if (code == 0xDEAD) return false;
    // Works on a copy because callers may pass the same buffer as input and output, as the test
    // below does.
    std::vector<unsigned char> tmp(static_cast<const unsigned char*>(in),
                                   static_cast<const unsigned char*>(in) + inBytes);
    for (auto& c : tmp) c = static_cast<unsigned char>(c + 1);
    std::memcpy(out, tmp.data(), std::min(inBytes, outBytes));
    *returned = std::min(inBytes, outBytes);
    return true;
  }
  void OnClose(plat::FileId file) override { closed.push_back(file); }
  std::vector<plat::FileId> files, closed;
};

TEST(Devices, OpenByPathControlAndClose) {
  auto dev = std::make_shared<EchoDevice>();
  ASSERT_TRUE(plat::RegisterDevice("ECHO-3", dev));
  EXPECT_FALSE(plat::RegisterDevice("echo-3", dev)) << "names ignore case";
  const auto rw = plat::GENERIC_READ | plat::GENERIC_WRITE;
  const auto share = plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE;
  plat::HANDLE a = plat::CreateFile("\\\\.\\ECHO-3", rw, share, plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL);
  plat::HANDLE b = plat::CreateFile("\\\\.\\echo-3", rw, share, plat::OPEN_EXISTING, 0);
  ASSERT_NE(a, plat::INVALID_HANDLE_VALUE);
  ASSERT_NE(b, plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::CreateFile("\\\\.\\ECHO-4", rw, share, plat::OPEN_EXISTING, 0), plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
  // Share mode 0 asks for sole use, which is refused while a and b are open.
  EXPECT_EQ(plat::CreateFile("\\\\.\\ECHO-3", rw, 0, plat::OPEN_EXISTING, 0), plat::INVALID_HANDLE_VALUE)
      << "exclusive open beside shared handles";
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_SHARING_VIOLATION);

  unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint32_t got = 0;
  ASSERT_TRUE(plat::DeviceIoControl(a, 7, block, 8, block, 8, &got));
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(block[0], 2);
  EXPECT_EQ(block[7], 9);
  ASSERT_TRUE(plat::DeviceIoControl(b, 7, block, 8, block, 8, &got));
  EXPECT_FALSE(plat::DeviceIoControl(a, 0xDEAD, block, 8, block, 8, &got)) << "not delivered";
  // Two echoes have raised the first byte from 1 to 3; the refused third request leaves it there.
  EXPECT_EQ(block[0], 3) << "an undelivered request writes nothing back";
  // Three entries: one each from a and b, then the refused request from a.
  ASSERT_EQ(dev->files.size(), 3u);
  EXPECT_NE(dev->files[0], dev->files[1]) << "each handle is its own owner";
  EXPECT_EQ(dev->files[0], dev->files[2]);

  EXPECT_TRUE(plat::CloseHandle(a));
  ASSERT_EQ(dev->closed.size(), 1u);
  EXPECT_EQ(dev->closed[0], dev->files[0]);
  EXPECT_FALSE(plat::DeviceIoControl(a, 7, block, 8, block, 8, &got));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);

  // Removes only the name: new opens fail, while b still reaches the device and its close is still
  // reported.
  plat::UnregisterDevice("ECHO-3");
  EXPECT_TRUE(plat::DeviceIoControl(b, 7, block, 8, block, 8, &got)) << "open handles outlive the name";
  EXPECT_EQ(plat::CreateFile("\\\\.\\ECHO-3", rw, share, plat::OPEN_EXISTING, 0), plat::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(plat::CloseHandle(b));
  EXPECT_EQ(dev->closed.size(), 2u);
  EXPECT_EQ(plat::CreateFile("C:\\file.txt", rw, share, plat::OPEN_EXISTING, 0), plat::INVALID_HANDLE_VALUE);
}

struct Recorder : plat::RegisterModel {
  // The value carries the offset, so a read shows which register was reached: offset 8 gives
  // 0xA008.
  std::uint32_t ReadRegister(std::size_t offset) override { return 0xA000 + static_cast<std::uint32_t>(offset); }
  void WriteRegister(std::size_t offset, std::uint32_t value) override { writes.emplace_back(offset, value); }
  std::vector<std::pair<std::size_t, std::uint32_t>> writes;
};

TEST(RegisterAccess, ClaimedRangesReachTheModelEveryOtherAddressIsMemory) {
  alignas(4) std::uint32_t window[16] = {};
  auto model = std::make_shared<Recorder>();
  // The length is in bytes: 16 bytes claim window[4] to window[7], and the model sees offsets 0 to
  // 12.
  const plat::RegisterClaim claim = plat::ClaimRegisterRange(&window[4], 16, model);
  ASSERT_NE(claim, 0u);
  // These 8 bytes cover window[7] and window[8]; sharing one register is enough for a refusal,
  // reported as claim 0.
  EXPECT_EQ(plat::ClaimRegisterRange(&window[7], 8, model), 0u) << "overlap refused";
  plat::RegWrite32(&window[5], 0x10);
  plat::RegWrite32(&window[5], 0x10);  // a command written twice is two commands
  EXPECT_EQ(plat::RegRead32(&window[6]), 0xA008u);
  plat::RegWrite32(&window[0], 77);
  EXPECT_EQ(window[0], 77u);
  EXPECT_EQ(window[5], 0u) << "the model, not the memory, took the write";
  EXPECT_EQ(plat::RegRead32(&window[8]), 0u) << "just past the range is memory";
  const std::uint32_t data[3] = {1, 2, 3};
  // The range is split word by word: 1 lands in window[3], 2 goes to the model at offset 0 and 3
  // at offset 4.
  plat::RegWriteBuffer32(&window[3], data, 3);  // one plain, two claimed
  EXPECT_EQ(window[3], 1u);
  std::uint32_t back[2];
  plat::RegReadBuffer32(&window[4], back, 2);
  EXPECT_EQ(back[0], 0xA000u);
  EXPECT_EQ(back[1], 0xA004u);
  // Order and repeats both count. The two equal writes stay separate, and the write to window[0]
  // is absent because it went to memory.
  const std::vector<std::pair<std::size_t, std::uint32_t>> expected = {{4, 0x10}, {4, 0x10}, {0, 2}, {4, 3}};
  EXPECT_EQ(model->writes, expected);
  // After the release the same address is plain memory again, so the next write shows up in
  // window[5].
  plat::ReleaseRegisterRange(claim);
  plat::RegWrite32(&window[5], 9);
  EXPECT_EQ(window[5], 9u);
}

}  // namespace
