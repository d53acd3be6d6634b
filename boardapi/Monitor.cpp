// Monitor output: the board shows frames from one of its image memories on an NTSC monitor.
#include "VDX4270API.h"
#include "boardapi/BoardTable.h"
#include "platform/user/clock.h"
#include "platform/user/events.h"

using namespace boardapi;

namespace {
// The status is read 30 times with a 1 ms sleep between reads, so a start is given up after 29
// sleeps.
constexpr int kMonitorStartPolls = 30;
constexpr std::uint32_t kMonitorWaitMs = 5000;

// Returns the first failing check's code, or VDX4270_OK. StandardChecks comes first because the
// board number is used as an index into g_Boards right after it.
int monitorChecks(int b) {
  if (int r = StandardChecks(b)) return r;
  if (!(ReadBoardReg(g_Boards[b], kRegFeatures) & kFeatureMonitor)) return VDX4270_ERR_NO_FEATURE;
  return VDX4270_OK;
}
}  // namespace

VDX4270_API int VDX4270_StartMonitorMode(int BoardNo, int Flag) {
  if (int r = monitorChecks(BoardNo)) return r;
  BoardState& s = g_Boards[BoardNo];
  if (s.Simulated) return VDX4270_OK;
  // The order is stop, new mode, acknowledge, start: the mode register is rewritten only after the
  // stop command has been issued.
  WriteBoardReg(s, kRegCommand, kCmdStop);
  // Read-modify-write, so mode bits not named here keep their values. The setup flag is cleared
  // first, so a zero Flag also removes one left by an earlier call.
  std::uint32_t mode = ReadBoardReg(s, kRegMode) & ~(kModeBit1 | kModeSetupFlag);
  mode |= kModeMonitor | (Flag ? kModeSetupFlag : 0);
  WriteBoardReg(s, kRegMode, mode);
  WriteBoardReg(s, kRegCommand, kCmdAckAnd4);
  WriteBoardReg(s, kRegCommand, kCmdStartMode);
  for (int poll = 1;; ++poll) {
    if (ReadBoardReg(s, kRegStatus) & (kStatusMonitorToMem0 | kStatusMonitorToMem1)) return VDX4270_OK;
    if (poll == kMonitorStartPolls) return VDX4270_ERR_MONITOR_NOT_STARTED;
    plat::Sleep(1);
  }
}

VDX4270_API int VDX4270_SetMonitorImage32(int BoardNo, const void* Image) {
  if (int r = monitorChecks(BoardNo)) return r;
  BoardState& s = g_Boards[BoardNo];
  if (!Image) return VDX4270_ERR_ARGUMENT;
  if (reinterpret_cast<std::uintptr_t>(Image) & 3) return VDX4270_ERR_NOT_ALIGNED;
  // The target is taken from the status anew for each frame, since the board reports there which
  // image memory to fill.
  const std::uint32_t target = MonitorTarget(ReadBoardReg(s, kRegStatus));
  if (s.Simulated) return VDX4270_OK;
  // With neither memory bit the board names no memory to write: the frame is refused.
  if (target == 0) return VDX4270_ERR_MONITOR_NOT_STARTED;
  return VDX4270_DMAMemoryWrite(BoardNo, target, static_cast<unsigned>(s.FrameBytes), const_cast<void*>(Image));
}

VDX4270_API int VDX4270_SetMonitorImage24(int BoardNo, const void* Image) {
  if (int r = monitorChecks(BoardNo)) return r;
  BoardState& s = g_Boards[BoardNo];
  if (!Image) return VDX4270_ERR_ARGUMENT;
  // The converted frame needs a block of its own because the caller's image is const and has only
  // three bytes per pixel.
  plat::HGLOBAL block = plat::GlobalAlloc(plat::GHND, s.FrameBytes);
  auto* frame = block ? static_cast<std::uint8_t*>(plat::GlobalLock(block)) : nullptr;
  if (!frame) {
    if (block) plat::GlobalFree(block);
    return VDX4270_ERR_NOT_AVAILABLE;
  }
  Convert24To32(frame, static_cast<const std::uint8_t*>(Image), static_cast<std::size_t>(s.Width) * s.Height);
  // The result is held until the block is released, so a failed transfer frees it too.
  const int r = VDX4270_SetMonitorImage32(BoardNo, frame);
  plat::GlobalUnlock(block);
  plat::GlobalFree(block);
  return r;
}

VDX4270_API int VDX4270_WaitForMonitor(int BoardNo, int /*Unused*/) {
  if (int r = monitorChecks(BoardNo)) return r;
  BoardState& s = g_Boards[BoardNo];
  if (s.Simulated) {
    plat::Sleep(30);
    return VDX4270_OK;
  }
  // The event is reset before the interrupt is enabled, so a signal left from an earlier frame
  // cannot end this wait. The interrupt is enabled before the command, so a quick completion is
  // not missed.
  plat::ResetEvent(s.MonitorEvent);
  EnableBoardInterrupt(BoardNo, true);
  WriteBoardReg(s, kRegCommand, kCmdShowMonitorFrame);
  const std::uint32_t w = plat::WaitForSingleObject(s.MonitorEvent, kMonitorWaitMs);
  // Switched off before the wait result is examined, so success, time-out and failure all leave
  // the interrupt disabled.
  EnableBoardInterrupt(BoardNo, false);
  if (w == plat::WAIT_OBJECT_0) return VDX4270_OK;
  if (w == plat::WAIT_TIMEOUT) return VDX4270_ERR_TIMEOUT;
  return VDX4270_ERR_WAIT_FAILED;
}
