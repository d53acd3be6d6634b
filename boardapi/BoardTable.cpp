/*
 * Takes each board record through its life: choose simulation or the real board, open, use, close.
 * Opening points the record's register and image pointers either at the driver's mapped windows or
 * at arrays and memory inside the process, so the same register helpers serve both. Opened guards
 * the order of calls: the kind of board can change only while it is 0, and the shared checks
 * refuse a board until it is set. Closing doubles as the clean-up of an open that failed half-way.
 */
#include "boardapi/BoardTable.h"

#include <cstring>

#include "VDX4270API.h"
#include "platform/user/clock.h"
#include "platform/user/events.h"

namespace boardapi {

BoardState g_Boards[kBoardCount];
std::int64_t g_CounterFrequency;

// The index is tested first because the later tests use it to reach into the table.
int StandardChecks(int b) {
  if (!IndexOk(b)) return VDX4270_ERR_ARGUMENT;
  if (g_Boards[b].Opened == 0) return VDX4270_ERR_NOT_OPEN;
  if (g_Boards[b].BoardRegs == nullptr) return VDX4270_ERR_NOT_AVAILABLE;
  return VDX4270_OK;
}

// Changes only the enable bits and keeps the rest of both registers. Switching on sets the board's
// bit, sends the acknowledge (0x06 includes 0x02) and opens the bridge last; switching off clears
// the board's bit first. Without mapped windows it does nothing.
void EnableBoardInterrupt(int b, bool on) {
  BoardState& s = g_Boards[b];
  if (!s.BoardRegs || !s.BridgeRegs) return;
  if (on) {
    WriteBoardReg(s, kRegMode, ReadBoardReg(s, kRegMode) | kModeIntrEnable);
    WriteBoardReg(s, kRegCommand, kCmdAckAnd4);
    WriteBridgeReg(s, kBridgeIntcsr, ReadBridgeReg(s, kBridgeIntcsr) | kIntcsrLocalIntrEnable);
  } else {
    WriteBoardReg(s, kRegMode, ReadBoardReg(s, kRegMode) & ~kModeIntrEnable);
    WriteBridgeReg(s, kBridgeIntcsr, ReadBridgeReg(s, kBridgeIntcsr) & ~kIntcsrLocalIntrEnable);
  }
}

// Hands the driver the event's handle in Param0. A simulated board has no driver, so there it
// succeeds without a request.
int RegisterMonitorEvent(int b, plat::HANDLE event) {
  BoardState& s = g_Boards[b];
  if (s.Simulated) return 0;
  BoardRequest r;
  std::memset(&r, 0, sizeof r);
  r.Param0 = static_cast<std::uint64_t>(reinterpret_cast<std::intptr_t>(event));
  if (!DevRequest(&s.Device, BOARD_IOCTL_SET_MONITOR_EVENT, &r)) return VDX4270_ERR_DRIVER_REQUEST;
  return r.Status == 0 ? 0 : VDX4270_ERR_NOT_AVAILABLE;
}

int ReleaseMonitorEvent(int b) {
  BoardState& s = g_Boards[b];
  if (s.Simulated) return 0;
  BoardRequest r;
  std::memset(&r, 0, sizeof r);
  if (!DevRequest(&s.Device, BOARD_IOCTL_RELEASE_MONITOR_EVENT, &r)) return VDX4270_ERR_DRIVER_REQUEST;
  return r.Status == DEV_SUCCESS ? 0 : VDX4270_ERR_DRIVER_REQUEST;
}

namespace {
// GHND memory starts zeroed. If locking fails the block is freed again, so a null result leaves
// the caller nothing to release.
std::uint8_t* lockedBlock(std::size_t bytes, plat::HGLOBAL* block) {
  *block = plat::GlobalAlloc(plat::GHND, bytes);
  if (!*block) return nullptr;
  auto* p = static_cast<std::uint8_t*>(plat::GlobalLock(*block));
  if (!p) {
    plat::GlobalFree(*block);
    *block = nullptr;
  }
  return p;
}
// Clears both the handle and the pointer, so a second call does nothing.
void freeBlock(plat::HGLOBAL* block, std::uint8_t** pointer) {
  if (*block) {
    plat::GlobalUnlock(*block);
    plat::GlobalFree(*block);
  }
  *block = nullptr;
  *pointer = nullptr;
}

void fillSearchKey(DeviceKey* key, int n) {
  std::memset(key, 0xFF, sizeof *key);
  key->DeviceNumber = static_cast<std::uint8_t>(n);
}

// The real-board part of the open, after the device is open; -2 at the first failing step.
int mapWindows(BoardState& s) {
  // A failure here may leave BAR 0 mapped; the caller's close undoes that. BAR 0's properties are
  // only a test that the query works, while BAR 2's size is kept as the limit for register
  // offsets.
  BarProps props;
  if (DevGetBarProps(&s.Device, 0, &props) != DEV_SUCCESS) return VDX4270_ERR_NOT_AVAILABLE;
  if (DevGetBarProps(&s.Device, 2, &props) != DEV_SUCCESS) return VDX4270_ERR_NOT_AVAILABLE;
  const std::uint64_t bar2Size = props.Size;
  if (DevMapBar(&s.Device, 0, &s.Bar0Map) != DEV_SUCCESS) return VDX4270_ERR_NOT_AVAILABLE;
  if (DevMapBar(&s.Device, 2, &s.Bar2Map) != DEV_SUCCESS) return VDX4270_ERR_NOT_AVAILABLE;
  s.Bar2Size = bar2Size;
  s.BridgeRegs = reinterpret_cast<void*>(static_cast<std::uintptr_t>(s.Bar0Map));
  s.BoardRegs = reinterpret_cast<void*>(static_cast<std::uintptr_t>(s.Bar2Map));
  s.ImageMem0 = static_cast<std::uint8_t*>(s.BoardRegs) + kImageMem0;
  s.ImageMem1 = static_cast<std::uint8_t*>(s.BoardRegs) + kImageMem1;
  s.Width = (ReadBoardReg(s, kRegFeatures) & kFeature720) ? 720 : 640;
  return 0;
}
}  // namespace

}  // namespace boardapi

using namespace boardapi;

VDX4270_API int VDX4270_SetDummyMode(int BoardNo, int Width) {
  if (!IndexOk(BoardNo)) return VDX4270_ERR_ARGUMENT;
  BoardState& s = g_Boards[BoardNo];
  if (s.Opened) return VDX4270_ERR_ALREADY_OPEN;
  if (Width == 0) {
    s.Simulated = 0;
    s.Width = 640;
  } else if (Width == 640 || Width == 720) {
    s.Simulated = 1;
    s.Width = Width;
  } else {
    return VDX4270_ERR_ARGUMENT;
  }
  // Feature bits of the simulated board: 0x0E is the second image memory, capture and monitor;
  // 0x0F adds the 720-pixel bit.
  plat::RegWrite32(&s.SimBoardRegs[kRegFeatures / 4], s.Width == 720 ? 0x0F : 0x0E);
  return VDX4270_OK;
}

VDX4270_API int VDX4270_Open(int BoardNo) {
  if (!IndexOk(BoardNo)) return VDX4270_ERR_ARGUMENT;
  BoardState& s = g_Boards[BoardNo];
  if (s.Opened) return VDX4270_ERR_ALREADY_OPEN;
  g_CounterFrequency = plat::QueryPerformanceFrequency();
  if (s.Simulated) {
    s.SimMemory = lockedBlock(kSimMemoryBytes, &s.SimMemoryBlock);
    if (!s.SimMemory) return VDX4270_ERR_NOT_AVAILABLE;
    s.ImageMem0 = s.SimMemory;
    // The same 0x200000 distance as between the two image memories in the real board window.
    s.ImageMem1 = s.SimMemory + 0x200000;
    s.Opened = 1;
    s.BridgeRegs = s.SimBridgeRegs;
    s.BoardRegs = s.SimBoardRegs;
  } else {
    fillSearchKey(&s.SearchKey, BoardNo);
    if (DevOpen(&s.SearchKey, &s.Device) != DEV_SUCCESS) {
      s.Opened = 0;
      return VDX4270_ERR_DEVICE_OPEN;
    }
    // Must be set before mapWindows can fail: the close below refuses a record whose Opened is 0
    // and would leave the device open.
    s.Opened = reinterpret_cast<std::uintptr_t>(s.Device.Handle);
    if (mapWindows(s) != 0) {
      s.Height = kFrameHeight;
      VDX4270_Close(BoardNo);
      return VDX4270_ERR_NOT_AVAILABLE;
    }
  }
  s.Height = kFrameHeight;
  WriteBoardReg(s, kRegCommand, kCmdOpen);
  WriteBoardReg(s, kRegMode, 0);
  EnableBoardInterrupt(BoardNo, false);
  s.FrameBytes = FrameBytes32(s.Width);
  s.ConversionBuffer = lockedBlock(s.FrameBytes, &s.ConversionBlock);
  if (!s.ConversionBuffer) {
    VDX4270_Close(BoardNo);
    return VDX4270_ERR_NOT_AVAILABLE;
  }
  s.MonitorEvent = plat::CreateEvent(true, true);
  if (!s.MonitorEvent) {
    VDX4270_Close(BoardNo);
    return VDX4270_ERR_NOT_AVAILABLE;
  }
  if (RegisterMonitorEvent(BoardNo, s.MonitorEvent) != 0) {
    plat::CloseHandle(s.MonitorEvent);
    s.MonitorEvent = nullptr;
    VDX4270_Close(BoardNo);
    return VDX4270_ERR_NOT_AVAILABLE;
  }
  return VDX4270_OK;
}

// Also runs on a partly opened board, so each part is tested or tolerates being absent. The board
// is stopped while its registers are still mapped, and notification and windows are released
// before DevClose, since those calls refuse a closed device.
VDX4270_API int VDX4270_Close(int BoardNo) {
  if (!IndexOk(BoardNo)) return VDX4270_ERR_ARGUMENT;
  BoardState& s = g_Boards[BoardNo];
  if (!s.Opened) return VDX4270_ERR_NOT_OPEN;
  if (s.Simulated) freeBlock(&s.SimMemoryBlock, &s.SimMemory);
  if (s.BoardRegs) {
    WriteBoardReg(s, kRegCommand, kCmdStop);
    WriteBoardReg(s, kRegMode, 0);
  }
  if (s.MonitorEvent) {
    // The driver gives up the event before its handle is closed.
    ReleaseMonitorEvent(BoardNo);
    plat::CloseHandle(s.MonitorEvent);
    s.MonitorEvent = nullptr;
  }
  if (!s.Simulated) {
    // A capture still registered would otherwise leave its event handle behind.
    DevDropNotification(&s.Device, &s.CaptureNotify);
    DevUnmapBar(&s.Device, &s.Bar0Map);
    DevUnmapBar(&s.Device, &s.Bar2Map);
    DevClose(&s.Device);
  }
  s.Opened = 0;
  s.BoardRegs = nullptr;
  s.BridgeRegs = nullptr;
  s.ImageMem0 = nullptr;
  s.ImageMem1 = nullptr;
  s.Bar2Size = 0;
  freeBlock(&s.ConversionBlock, &s.ConversionBuffer);
  s.Pending24 = nullptr;
  s.SimCaptureTarget = nullptr;  // a later wait must not write into a buffer the caller may have freed
  // Cleared this late because the steps above choose by it. The next open addresses a real board
  // unless dummy mode is set again.
  s.Simulated = 0;
  s.Width = 0;
  return VDX4270_OK;
}

VDX4270_API int VDX4270_GetBoardNum() {
  if (g_Boards[0].Simulated) return 0;
  int count = 0;
  for (int n = 0; n < kBoardCount; ++n) {
    DeviceKey key;
    fillSearchKey(&key, n);
    BoardDevice temp{};
    // DevOpen refuses a device whose tag is valid, so the temporary one is marked invalid first.
    // Gaps do not end the count: devices 0 and 2 alone give 2.
    temp.Tag = kTagInvalid;
    if (DevOpen(&key, &temp) == DEV_SUCCESS) {
      ++count;
      DevClose(&temp);
    }
  }
  return count;
}

VDX4270_API int VDX4270_GetWidthPixel(int BoardNo) {
  if (int r = StandardChecks(BoardNo)) return r;
  return g_Boards[BoardNo].Width;
}
