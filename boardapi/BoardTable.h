// The board table: one record per board index, and the helpers that every board API function shares.
#pragma once
#include <cstdint>

#include "BoardRequest.h"
#include "boardapi/BoardLayout.h"
#include "boardapi/DevAccess.h"
#include "platform/user/gmem.h"
#include "platform/user/handles.h"
#include "platform/user/regio.h"

namespace boardapi {

constexpr int kBoardCount = 4;
constexpr int kSimBoardRegCount = 12;
constexpr int kSimBridgeRegCount = 43;
constexpr std::size_t kSimMemoryBytes = 0x400000;

struct BoardState {
  int Simulated;
  std::uintptr_t Opened;  // 0 closed; the device handle of a real board; 1 for the simulated board
  BoardDevice Device;
  DeviceKey SearchKey;
  void* BridgeRegs;
  void* BoardRegs;
  std::uint8_t* ImageMem0;
  std::uint8_t* ImageMem1;
  std::uint64_t Bar0Map;
  std::uint64_t Bar2Map;
  std::uint64_t Bar2Size;  // the board window's size, which bounds the register functions
  int Width;
  int Height;
  std::size_t FrameBytes;
  plat::HANDLE MonitorEvent;
  plat::HGLOBAL ConversionBlock;
  std::uint8_t* ConversionBuffer;
  void* Pending24;
  NotifyObject CaptureNotify;
  std::uint32_t SimBoardRegs[kSimBoardRegCount];
  std::uint32_t SimBridgeRegs[kSimBridgeRegCount];
  plat::HGLOBAL SimMemoryBlock;
  std::uint8_t* SimMemory;
  void* SimCaptureTarget;
  std::int64_t SimCaptureStart;
  std::uint8_t PatternStart;
};

// Zero while the library is loaded and no board was touched.
extern BoardState g_Boards[kBoardCount];
extern std::int64_t g_CounterFrequency;

inline bool IndexOk(int b) { return b >= 0 && b < kBoardCount; }
// -1, -9, -2 in this order, or 0.
int StandardChecks(int boardNo);

inline std::uint32_t ReadBoardReg(const BoardState& s, std::size_t offset) {
  return plat::RegRead32(static_cast<const std::uint8_t*>(s.BoardRegs) + offset);
}
inline void WriteBoardReg(BoardState& s, std::size_t offset, std::uint32_t value) {
  plat::RegWrite32(static_cast<std::uint8_t*>(s.BoardRegs) + offset, value);
}
inline std::uint32_t ReadBridgeReg(const BoardState& s, std::size_t offset) {
  return plat::RegRead32(static_cast<const std::uint8_t*>(s.BridgeRegs) + offset);
}
inline void WriteBridgeReg(BoardState& s, std::size_t offset, std::uint32_t value) {
  plat::RegWrite32(static_cast<std::uint8_t*>(s.BridgeRegs) + offset, value);
}

void EnableBoardInterrupt(int boardNo, bool on);
int RegisterMonitorEvent(int boardNo, plat::HANDLE event);
int ReleaseMonitorEvent(int boardNo);

}  // namespace boardapi
