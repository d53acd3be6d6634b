// Capture: single frames from the camera into a caller's buffer, or the simulated board's test pattern.
#include <cstring>

#include "VDX4270API.h"
#include "VDX4270Cap.h"
#include "boardapi/BoardTable.h"
#include "boardapi/Capture.h"
#include "platform/user/clock.h"

using namespace boardapi;

namespace boardapi {

// The buffers must not overlap. At 640 x 480 it reads 1,228,800 bytes and writes 921,600.
int ConvertFrame32To24(int b, void* dst24, const void* src32) {
  const BoardState& s = g_Boards[b];
  Convert32To24(static_cast<std::uint8_t*>(dst24), static_cast<const std::uint8_t*>(src32),
                static_cast<std::size_t>(s.Width) * s.Height);
  return 0;
}

// A non-zero colour reverses the order of the bands. At height 480 each band has 120 rows: 0 to
// 119, 120 to 239 and so on.
void MakeDummyPattern(int b, void* frame32, int colour) {
  BoardState& s = g_Boards[b];
  const int w = s.Width, h = s.Height;
  const std::uint8_t start = s.PatternStart;
  // One row per band, copied into every row of its band.
  constexpr std::uint32_t kBlue = 0x0000FF, kGreen = 0x00FF00, kRed = 0xFF0000, kGrey = 0xFFFFFF;
  const std::uint32_t bands[2][4] = {{kBlue, kGreen, kRed, kGrey}, {kGrey, kRed, kGreen, kBlue}};
  std::uint32_t row[720];
  auto* out = static_cast<std::uint8_t*>(frame32);
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
  for (int band = 0; band < 4; ++band) {
    const std::uint32_t mask = bands[colour ? 1 : 0][band];
    for (int x = 0; x < w; ++x) {
      // The ramp value is put in all three colour bytes and the mask keeps the band's own: start
      // 250 and x 10 give 260 mod 256 = 4, so 0x040404, and 0x000400 in the green band.
      const std::uint32_t v = static_cast<std::uint8_t>(start + x);
      row[x] = (v | v << 8 | v << 16) & mask;
    }
    for (int y = band * h / 4; y < (band + 1) * h / 4; ++y) std::memcpy(out + y * rowBytes, row, rowBytes);
  }
  s.PatternStart = static_cast<std::uint8_t>(start + 1);
}

}  // namespace boardapi

namespace {
// The feature register can be read only after the standard checks have shown that the registers
// are there.
int captureChecks(int b) {
  if (int r = StandardChecks(b)) return r;
  if (!(ReadBoardReg(g_Boards[b], kRegFeatures) & kFeatureCapture)) return VDX4270_ERR_NO_FEATURE;
  return VDX4270_OK;
}

// Undoes a start that failed after claiming the channel: nothing of it may outlive the call.
int abandonStart(BoardState& s, int result, bool cancelNotify) {
  if (cancelNotify) DevDropNotification(&s.Device, &s.CaptureNotify);
  DevCloseDmaChannel(&s.Device, 0);
  // Otherwise a later wait would convert a frame into the buffer of a start that failed.
  s.Pending24 = nullptr;
  return result;
}
}  // namespace

VDX4270_API int VDX4270_StartCaptureMode2(int BoardNo, int Flag) {
  if (int r = captureChecks(BoardNo)) return r;
  BoardState& s = g_Boards[BoardNo];
  if (s.Simulated) return VDX4270_OK;
  WriteBoardReg(s, kRegCommand, kCmdStop);
  // Bits outside these three keep their value, the interrupt enable among them: mode 0x1B with
  // Flag 0 becomes 0x01. The board is stopped before the change and started again after it.
  std::uint32_t mode = ReadBoardReg(s, kRegMode) & ~(kModeBit1 | kModeMonitor | kModeSetupFlag);
  if (Flag) mode |= kModeSetupFlag;
  WriteBoardReg(s, kRegMode, mode);
  WriteBoardReg(s, kRegCommand, kCmdAckAnd4);
  WriteBoardReg(s, kRegCommand, kCmdStartMode);
  return VDX4270_OK;
}

// Starts one frame and returns without waiting, so Target must stay valid until the wait has
// returned. A 24-bit capture goes to the conversion buffer first and is packed into Target by the
// wait. The simulated board only notes the target and the start time.
VDX4270_API int VDX4270_StartCapture2(int BoardNo, void* Target, int Bits) {
  if (int r = StandardChecks(BoardNo)) return r;
  if (Bits != 32 && Bits != 24) return VDX4270_ERR_ARGUMENT;
  BoardState& s = g_Boards[BoardNo];
  if (!(ReadBoardReg(s, kRegFeatures) & kFeatureCapture)) return VDX4270_ERR_NO_FEATURE;
  if (!Target) return VDX4270_ERR_ARGUMENT;
  if (reinterpret_cast<std::uintptr_t>(Target) & 3) return VDX4270_ERR_NOT_ALIGNED;
  if (s.Simulated) s.SimCaptureStart = plat::QueryPerformanceCounter();
  void* destination = Target;
  // Forgets the target of an earlier 24-bit start, which would otherwise be converted at the end
  // of a 32-bit one.
  s.Pending24 = nullptr;
  if (Bits == 24) {
    s.Pending24 = Target;
    destination = s.ConversionBuffer;
  }
  if (s.Simulated) {
    s.SimCaptureTarget = Target;
    return VDX4270_OK;
  }
  // With both capture bits set (status 0x06) memory 1 wins, so the source is 0x600000.
  const std::uint32_t source = CaptureSource(ReadBoardReg(s, kRegStatus));
  if (DevOpenDmaChannel(&s.Device, 0, &kLibraryDmaProps) != DEV_SUCCESS)
    return abandonStart(s, VDX4270_ERR_DMA, false);  // the close frees a channel whose transfer has ended
  IntrSource src{};
  src.Sources = kSourceDma0Done;
  // The listener is registered before the transfer is prepared and armed, and the frame command
  // comes last, so the end of the transfer cannot come before there is anything to report it to.
  if (DevRegisterNotification(&s.Device, &src, &s.CaptureNotify) != DEV_SUCCESS)
    return abandonStart(s, VDX4270_ERR_DMA, false);
  if (int r = DevPrepareCaptureDma(&s.Device, destination, source, static_cast<std::uint32_t>(s.FrameBytes)))
    return abandonStart(s, r, true);
  if (int r = DevArmCapture(&s.Device)) return abandonStart(s, r, true);
  EnableBoardInterrupt(BoardNo, true);
  WriteBoardReg(s, kRegCommand, kCmdCaptureFrame);
  return VDX4270_OK;
}

// Finishes what VDX4270_StartCapture2 began, and releases the notification and the DMA channel
// whatever the outcome. The simulated board draws its pattern here and does not use TimeoutMs.
VDX4270_API int VDX4270_WaitForCapture2(int BoardNo, int TimeoutMs) {
  if (int r = StandardChecks(BoardNo)) return r;
  BoardState& s = g_Boards[BoardNo];
  if (s.Simulated) {
    // No start pending: the target is forgotten and may be gone, so nothing is written.
    if (!s.SimCaptureTarget) return VDX4270_ERR_DMA;
    const int colour = (ReadBoardReg(s, kRegMode) & kModeSetupFlag) ? 1 : 0;
    if (s.Pending24) {
      MakeDummyPattern(BoardNo, s.ConversionBuffer, colour);
      ConvertFrame32To24(BoardNo, s.Pending24, s.ConversionBuffer);
    } else {
      MakeDummyPattern(BoardNo, s.SimCaptureTarget, colour);
    }
    s.SimCaptureTarget = nullptr;
    s.Pending24 = nullptr;
    for (;;) {
      const double elapsed = static_cast<double>(plat::QueryPerformanceCounter() - s.SimCaptureStart) /
                             static_cast<double>(g_CounterFrequency);
      // Paces the simulated frame to 32.5 ms from the start, not from this call. At 10 ms elapsed
      // it sleeps 1 ms a round, at 30 ms it only yields for a finer end, and at 33 ms it returns.
      if (elapsed > 0.0325) return VDX4270_OK;
      plat::Sleep(elapsed <= 0.028 ? 1 : 0);
    }
  }
  const DevStatus w = DevWaitNotification(&s.Device, &s.CaptureNotify, static_cast<std::uint32_t>(TimeoutMs));
  const int result = w == DEV_SUCCESS ? VDX4270_OK : w == DEV_WAIT_TIMEOUT ? VDX4270_ERR_TIMEOUT : VDX4270_ERR_DMA;
  DevDropNotification(&s.Device, &s.CaptureNotify);
  DevCloseDmaChannel(&s.Device, 0);
  // Runs after a timeout or an error too; only the result tells whether a whole frame arrived.
  if (s.Pending24) {
    ConvertFrame32To24(BoardNo, s.Pending24, s.ConversionBuffer);
    s.Pending24 = nullptr;
  }
  return result;
}

// Takes at least 50 ms on the simulated board as well, because the sleep comes before any choice
// by board kind.
VDX4270_API int VDX4270_ModeEnd(int BoardNo) {
  if (int r = StandardChecks(BoardNo)) return r;
  BoardState& s = g_Boards[BoardNo];
  plat::Sleep(50);
  WriteBoardReg(s, kRegCommand, kCmdStop);
  EnableBoardInterrupt(BoardNo, false);
  WriteBoardReg(s, kRegLed, 0);
  return VDX4270_OK;
}

VDX4270_API int VDX4270_Capture2(int BoardNo, void* Target, int Bits, int Flag, int TimeoutMs) {
  // Tested before the mode start, so that a wrong depth is refused without stopping the board.
  if (Bits != 32 && Bits != 24) return VDX4270_ERR_ARGUMENT;
  if (int r = VDX4270_StartCaptureMode2(BoardNo, Flag)) return r;
  if (int r = VDX4270_StartCapture2(BoardNo, Target, Bits)) return r;
  const int r = VDX4270_WaitForCapture2(BoardNo, TimeoutMs);
  // The mode is ended after a failed wait too, and the caller gets the wait's result, not this
  // one's.
  VDX4270_ModeEnd(BoardNo);
  return r;
}

VDX4270_API int VDX4270_CaptureDialog2(int BoardNo, void* Out, int Bits, int NoFlip) {
  return VDX4270CAP_CaptureDialog(BoardNo, Out, Bits, NoFlip);
}
