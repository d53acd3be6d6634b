// Events and waits with a time-out.
//
// Waits and virtual time: in virtual time (clock.h) a wait with a finite time-out that nothing signals
// first gives other threads a short real grace period (test::SetVirtualWaitGrace, 100 ms by default) to
// signal the event; when that passes without a signal, the virtual clock jumps to the wait's deadline
// and the wait times out. A wait also times out as soon as another thread has moved the virtual clock
// past its deadline. So a 5-second time-out costs a test the grace period, not 5 seconds, and a wait
// that a thread signals within the grace period ends as signalled with the clock unchanged.
// An all-ones time-out (INFINITE) waits without limit in real and in virtual time alike.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/user/handles.h"

namespace plat {

constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
constexpr std::uint32_t WAIT_OBJECT_0 = 0x000;
constexpr std::uint32_t WAIT_ABANDONED = 0x080;
constexpr std::uint32_t WAIT_TIMEOUT = 0x102;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// The event object itself, for the kernel side that references it through a handle.
class EventObject : public HandleObject {
 public:
  EventObject(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState) {}
  ObjectType Type() const override { return ObjectType::Event; }
  void Set();
  void Reset();
  bool IsSignalled() const;
  // WAIT_OBJECT_0 or WAIT_TIMEOUT, on the clock rule above.
  std::uint32_t Wait(std::uint32_t milliseconds);

 private:
  const bool manual_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
};

// Null (last error set) when the event cannot be made.
HANDLE CreateEvent(bool manualReset, bool initialState);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);
// WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_ABANDONED, or WAIT_FAILED with the last error ERROR_INVALID_HANDLE
// for a handle that names no event.
std::uint32_t WaitForSingleObject(HANDLE handle, std::uint32_t milliseconds);

namespace test {
// The next wait on `handle` answers `result` (WAIT_ABANDONED, or WAIT_FAILED with invalid handle)
// without waiting.
void ForceNextWaitResult(HANDLE handle, std::uint32_t result);
// The next `count` event creations fail.
void FailNextEventCreates(int count = 1);
// Real milliseconds a virtual-time wait leaves other threads before its clock jumps. A test that expects
// another thread to signal a finite wait raises it well past any scheduling delay of a loaded machine
// (kSignalledWaitGraceMs) and puts the default back afterwards; time-out tests keep the short default.
constexpr std::uint32_t kDefaultVirtualWaitGraceMs = 100;
constexpr std::uint32_t kSignalledWaitGraceMs = 60'000;
void SetVirtualWaitGrace(std::uint32_t realMilliseconds);
// Events created and not yet destroyed, process-wide.
std::size_t LiveEvents();
}  // namespace test

}  // namespace plat
