/*
 * Implements events as a flag under a mutex with a condition variable, reached through handles.
 * SetEvent, ResetEvent and WaitForSingleObject resolve the handle and hand over to EventObject,
 * whose Wait follows either real or virtual time. Test controls can make creations fail or fix the
 * answer of a wait in advance.
 */
#include "platform/user/events.h"

#include <atomic>
#include <chrono>
#include <map>

#include "platform/user/clock.h"

namespace plat {
namespace {
std::atomic<int> g_failCreates{0};
std::atomic<std::uint32_t> g_graceMs{test::kDefaultVirtualWaitGraceMs};
std::atomic<std::size_t> g_liveEvents{0};
std::mutex g_forcedMutex;
std::map<std::uintptr_t, std::uint32_t> g_forced;

// Counts live events without burdening EventObject's own interface.
class CountedEvent : public EventObject {
 public:
  CountedEvent(bool manual, bool initial) : EventObject(manual, initial) { ++g_liveEvents; }
  ~CountedEvent() override { --g_liveEvents; }
};

// Takes the planned answer out as it is read, so it serves one wait only. Entries are keyed by the
// bare handle value.
bool takeForced(HANDLE h, std::uint32_t* result) {
  std::lock_guard lock(g_forcedMutex);
  auto it = g_forced.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == g_forced.end()) return false;
  *result = it->second;
  g_forced.erase(it);
  return true;
}
}  // namespace

// The flag stays up until a wait or Reset clears it, so two calls before a wait on an auto-reset
// event release just one wait.
void EventObject::Set() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  // Wakes all waiters, but each tests the flag again under the mutex; with auto-reset the first
  // one clears it and the others go on waiting.
  cv_.notify_all();
}

void EventObject::Reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

bool EventObject::IsSignalled() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

std::uint32_t EventObject::Wait(std::uint32_t ms) {
  std::unique_lock lock(mutex_);
  // Runs with the mutex held, so that seeing the signal and clearing it is one step and no two
  // waits share an auto-reset signal.
  auto consume = [&] {
    if (!manual_) signalled_ = false;
    return WAIT_OBJECT_0;
  };
  // Tested before the time-out, so a wait of 0 ms polls and still takes a signal that is present.
  if (signalled_) return consume();
  if (ms == INFINITE) {
    cv_.wait(lock, [&] { return signalled_; });
    return consume();
  }
  if (ms == 0) return WAIT_TIMEOUT;
  if (!test::IsVirtualTime()) {
    if (cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return signalled_; })) return consume();
    return WAIT_TIMEOUT;
  }
  const std::int64_t deadline = test::NowNs() + static_cast<std::int64_t>(ms) * 1'000'000;
  const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_graceMs.load());
  for (;;) {
    // Short slices, so that a clock moved by another thread is noticed.
    if (cv_.wait_for(lock, std::chrono::milliseconds(2), [&] { return signalled_; })) return consume();
    const std::int64_t now = test::NowNs();
    if (now >= deadline) return WAIT_TIMEOUT;
    if (std::chrono::steady_clock::now() >= graceEnd) {
      // Adds only what is left: for a 5-second wait during which another thread moved the clock by
      // 2 seconds, it adds 3, so the clock lands on the deadline.
      test::AdvanceVirtualTime(deadline - now);
      return WAIT_TIMEOUT;
    }
  }
}

HANDLE CreateEvent(bool manualReset, bool initialState) {
  if (g_failCreates > 0) {
    --g_failCreates;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return InsertHandle(std::make_shared<CountedEvent>(manualReset, initialState),
                      kAccessAll);
}

bool SetEvent(HANDLE event) {
  auto e = ReferenceAs<EventObject>(event, ObjectType::Event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  e->Set();
  return true;
}

bool ResetEvent(HANDLE event) {
  auto e = ReferenceAs<EventObject>(event, ObjectType::Event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  e->Reset();
  return true;
}

std::uint32_t WaitForSingleObject(HANDLE handle, std::uint32_t ms) {
  std::uint32_t forced;
  // Looked up before the handle is resolved, so a forced answer also works for a handle that names
  // no event.
  if (takeForced(handle, &forced)) {
    if (forced == WAIT_FAILED) SetLastError(ERROR_INVALID_HANDLE);
    return forced;
  }
  auto e = ReferenceAs<EventObject>(handle, ObjectType::Event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return e->Wait(ms);
}

namespace test {
void ForceNextWaitResult(HANDLE handle, std::uint32_t result) {
  std::lock_guard lock(g_forcedMutex);
  g_forced[reinterpret_cast<std::uintptr_t>(handle)] = result;
}
void FailNextEventCreates(int count) { g_failCreates = count; }
void SetVirtualWaitGrace(std::uint32_t ms) { g_graceMs = ms; }
std::size_t LiveEvents() { return g_liveEvents.load(); }
}  // namespace test

}  // namespace plat
