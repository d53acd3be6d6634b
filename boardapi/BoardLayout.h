// The board window (BAR 2): register block, commands, mode, status and feature bits, image memories;
// the one bridge bit the library touches; the two frame formats and their conversions.
#pragma once
#include <cstddef>
#include <cstdint>

namespace boardapi {

// Register byte offsets in the board window.
constexpr std::size_t kRegStatus = 0x00;
constexpr std::size_t kRegCommand = 0x04;
constexpr std::size_t kRegMode = 0x08;
constexpr std::size_t kRegLed = 0x0C;
constexpr std::size_t kRegDipSwitch = 0x10;
constexpr std::size_t kRegFeatures = 0x14;
constexpr std::size_t kRegDacData = 0x24;
constexpr std::size_t kRegAdcData = 0x28;

constexpr std::uint32_t kImageMem0 = 0x400000;
constexpr std::uint32_t kImageMem1 = 0x600000;

constexpr std::uint32_t kStatusIntrPending = 0x01;
constexpr std::uint32_t kStatusCaptureInMem1 = 0x02;
constexpr std::uint32_t kStatusCaptureInMem0 = 0x04;
constexpr std::uint32_t kStatusMonitorToMem0 = 0x08;
constexpr std::uint32_t kStatusMonitorToMem1 = 0x10;
constexpr std::uint32_t kStatusCaptureIntr = 0x20;
constexpr std::uint32_t kStatusMonitorIntr = 0x40;

constexpr std::uint32_t kCmdOpen = 0x01;
constexpr std::uint32_t kCmdIntrAck = 0x02;
constexpr std::uint32_t kCmdAckAnd4 = 0x06;
constexpr std::uint32_t kCmdCaptureFrame = 0x08;
constexpr std::uint32_t kCmdShowMonitorFrame = 0x10;
constexpr std::uint32_t kCmdStartMode = 0x20;
constexpr std::uint32_t kCmdStop = 0x40;
constexpr std::uint32_t kCmdWriteDac = 0x80;
constexpr std::uint32_t kCmdWriteAdc = 0x100;

constexpr std::uint32_t kModeIntrEnable = 0x01;
constexpr std::uint32_t kModeBit1 = 0x02;
constexpr std::uint32_t kModeMonitor = 0x08;
constexpr std::uint32_t kModeSetupFlag = 0x10;

constexpr std::uint32_t kFeature720 = 0x01;
constexpr std::uint32_t kFeatureImageMem1 = 0x02;
constexpr std::uint32_t kFeatureCapture = 0x04;  // camera capture and ADC
constexpr std::uint32_t kFeatureMonitor = 0x08;  // monitor output and DAC

// Bridge (BAR 0): interrupt control and status, local interrupt input enable.
constexpr std::size_t kBridgeIntcsr = 0x68;
constexpr std::uint32_t kIntcsrLocalIntrEnable = 0x800;

constexpr int kFrameHeight = 480;
constexpr std::size_t FrameBytes32(int width) { return static_cast<std::size_t>(width) * kFrameHeight * 4; }
constexpr std::size_t FrameBytes24(int width) { return static_cast<std::size_t>(width) * kFrameHeight * 3; }
static_assert(FrameBytes32(640) == 1'228'800 && FrameBytes32(720) == 1'382'400);
static_assert(FrameBytes24(640) == 921'600 && FrameBytes24(720) == 1'036'800);
static_assert(FrameBytes32(720) < kImageMem1 - kImageMem0);

// The board address a capture reads: memory 1 when status bit 1 is set or neither bit is.
constexpr std::uint32_t CaptureSource(std::uint32_t status) {
  if (status & kStatusCaptureInMem1) return kImageMem1;
  if (status & kStatusCaptureInMem0) return kImageMem0;
  return kImageMem1;
}
// The board address the next monitor frame goes to; 0 when the status names no memory.
constexpr std::uint32_t MonitorTarget(std::uint32_t status) {
  if (status & kStatusMonitorToMem0) return kImageMem0;
  if (status & kStatusMonitorToMem1) return kImageMem1;
  return 0;
}

// Whole-frame conversions over `pixels` pixels in memory order.
void Convert24To32(std::uint8_t* __restrict dst32, const std::uint8_t* __restrict src24, std::size_t pixels);
void Convert32To24(std::uint8_t* __restrict dst24, const std::uint8_t* __restrict src32, std::size_t pixels);

}  // namespace boardapi
