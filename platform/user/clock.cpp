/*
 * Serves counter, tick and sleep calls from one nanosecond clock, NowNs, which reads either the
 * steady clock or a settable counter. Both are atomics, so any thread may read or advance the
 * time.
 */
#include "platform/user/clock.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace plat {
namespace {
std::atomic<bool> g_virtual{false};
std::atomic<std::int64_t> g_virtualNs{0};

std::int64_t realNs() {
  // The first reading fixes the origin, so real time counts from first use.
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
      .count();
}
}  // namespace

std::int64_t QueryPerformanceCounter() { return test::NowNs(); }
std::int64_t QueryPerformanceFrequency() { return 1'000'000'000; }
std::uint32_t GetTickCount() { return static_cast<std::uint32_t>(test::NowNs() / 1'000'000); }

void Sleep(std::uint32_t ms) {
  if (g_virtual.load()) {
    g_virtualNs += ms == 0 ? test::kVirtualSleepZeroNs : static_cast<std::int64_t>(ms) * 1'000'000;
    std::this_thread::yield();
    return;
  }
  if (ms == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace test {
void UseVirtualTime(bool on) {
  // Zeroed before the flag is set, so that a thread that sees virtual time on never reads a value
  // left from an earlier run.
  g_virtualNs = 0;
  g_virtual = on;
}
bool IsVirtualTime() { return g_virtual.load(); }
void AdvanceVirtualTime(std::int64_t ns) { g_virtualNs += ns; }
std::int64_t NowNs() { return g_virtual.load() ? g_virtualNs.load() : realNs(); }
}  // namespace test

}  // namespace plat
