// One clock for the whole process: real time by default; in virtual time a sleep advances the clock at
// once, so that long time-outs and frame pacing cost nothing in tests.
#pragma once
#include <cstdint>

namespace plat {

std::int64_t QueryPerformanceCounter();
std::int64_t QueryPerformanceFrequency();
// Milliseconds since the clock started (wraps like a 32-bit tick count).
std::uint32_t GetTickCount();
// In virtual time, Sleep(0) still advances the clock a little, so that polling loops end.
void Sleep(std::uint32_t milliseconds);

namespace test {
constexpr std::int64_t kVirtualSleepZeroNs = 100'000;  // 0.1 ms per yield
// Switches the process to virtual time starting at zero, or back to real time.
void UseVirtualTime(bool on);
bool IsVirtualTime();
void AdvanceVirtualTime(std::int64_t nanoseconds);
// Nanoseconds on the current clock.
std::int64_t NowNs();
}  // namespace test

}  // namespace plat
