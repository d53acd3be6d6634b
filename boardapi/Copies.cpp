// DMA copies, register, LED, DIP-switch, ADC and DAC access, and the window addresses.
#include <cstring>

#include "VDX4270API.h"
#include "boardapi/BoardTable.h"

using namespace boardapi;

namespace {
// Must not be 0: DevTransferUserBuffer would then return without waiting, and the channel would be
// closed with the copy still running.
constexpr std::uint32_t kCopyWaitMs = 5000;

bool aligned4(std::uintptr_t v) { return (v & 3) == 0; }

// Runs one copy from claiming the channel to closing it and turns the driver status into a library
// error. The simulated board reports success without moving a byte or looking at the arguments. A
// board that was closed again gives VDX4270_ERR_DMA, since its device tag is no longer valid.
int dmaCopy(int b, std::uint32_t boardAddress, std::uint32_t bytes, void* buffer, std::uint8_t channel,
            std::uint32_t flags) {
  if (!IndexOk(b)) return VDX4270_ERR_ARGUMENT;
  BoardState& s = g_Boards[b];
  if (s.Simulated) return VDX4270_OK;
  if (!buffer) return VDX4270_ERR_ARGUMENT;
  if (!aligned4(reinterpret_cast<std::uintptr_t>(buffer)) || !aligned4(boardAddress) || !aligned4(bytes))
    return VDX4270_ERR_NOT_ALIGNED;
  if (DevOpenDmaChannel(&s.Device, channel, &kLibraryDmaProps) != DEV_SUCCESS) {
    // A copy whose wait gave up leaves the channel claimed until its transfer ends; once the driver
    // lets the close through, the channel is ours to claim again.
    if (DevCloseDmaChannel(&s.Device, channel) != DEV_SUCCESS ||
        DevOpenDmaChannel(&s.Device, channel, &kLibraryDmaProps) != DEV_SUCCESS)
      return VDX4270_ERR_DMA;
  }
  DmaTransfer t{};
  t.HostAddress = reinterpret_cast<std::uintptr_t>(buffer);
  t.PciAddressHigh = 0;
  t.BoardAddress = boardAddress;
  t.ByteCount = bytes;
  t.Flags = flags;
  const DevStatus st = DevTransferUserBuffer(&s.Device, channel, &t, kCopyWaitMs);
  DevCloseDmaChannel(&s.Device, channel);
  if (st == DEV_SUCCESS) return VDX4270_OK;
  if (st == DEV_WAIT_TIMEOUT) return VDX4270_ERR_TIMEOUT;
  return VDX4270_ERR_DMA;
}

// The register block's size in bytes as this process sees it.
std::uint64_t windowBytes(const BoardState& s) {
  // The simulated block has 12 registers of 4 bytes, 48 in all, which covers the named offsets up
  // to 0x28.
  return s.Simulated ? sizeof s.SimBoardRegs : s.Bar2Size;
}

// Offsets below 0 or past the window are refused rather than reaching neighbouring memory.
bool registerOffsetOk(const BoardState& s, int offset) {
  // Needed before the division, which rounds towards zero: -3 / 4 is 0 and would pass as the first
  // register.
  if (offset < 0) return false;
  // Rounds down to a whole register. In the 48-byte simulated block offset 46 becomes 44 and
  // passes, while 48 would end at 52 and is refused.
  const std::uint64_t start = static_cast<std::uint64_t>(offset / 4) * 4;
  return start + 4 <= windowBytes(s);
}

// Hands out the pointer field that the caller names; on an error *out is left alone. The address
// is good only until the board is closed.
int addressOf(int b, void** out, void* BoardState::*field) {
  if (int r = StandardChecks(b)) return r;
  *out = g_Boards[b].*field;
  return VDX4270_OK;
}

// Joins the two low bytes, 0x12 and 0x34 giving 0x1234, and drops higher bits. The data register
// is written before the command that makes the board use it.
int converterWrite(int b, int high, int low, std::uint32_t feature, std::size_t dataReg, std::uint32_t command) {
  if (int r = StandardChecks(b)) return r;
  BoardState& s = g_Boards[b];
  if (!(ReadBoardReg(s, kRegFeatures) & feature)) return VDX4270_ERR_NO_FEATURE;
  WriteBoardReg(s, dataReg, static_cast<std::uint32_t>(high & 0xFF) * 256 + static_cast<std::uint32_t>(low & 0xFF));
  WriteBoardReg(s, kRegCommand, command);
  return VDX4270_OK;
}
}  // namespace

// Uses channel 0, which a capture also holds from its start until its wait returns.
VDX4270_API int VDX4270_DMAMemoryRead(int BoardNo, unsigned BoardAddress, unsigned ByteCount, void* Buffer) {
  return dmaCopy(BoardNo, BoardAddress, ByteCount, Buffer, 0, kDmaFlagBoardToHost);
}

// Flags of 0 select the direction from host to board, on channel 1.
VDX4270_API int VDX4270_DMAMemoryWrite(int BoardNo, unsigned BoardAddress, unsigned ByteCount, void* Buffer) {
  return dmaCopy(BoardNo, BoardAddress, ByteCount, Buffer, 1, 0);
}

// An offset inside a register reads the whole register: 6 reads the one at 4. Value is written
// only on success.
VDX4270_API int VDX4270_ReadRegister(int BoardNo, int ByteOffset, unsigned* Value) {
  if (int r = StandardChecks(BoardNo)) return r;
  BoardState& s = g_Boards[BoardNo];
  if (!registerOffsetOk(s, ByteOffset)) return VDX4270_ERR_ARGUMENT;
  *Value = ReadBoardReg(s, static_cast<std::size_t>(ByteOffset / 4) * 4);
  return VDX4270_OK;
}

// Reaches any register in the window, command and mode included, so a write here can disturb a
// running capture.
VDX4270_API int VDX4270_WriteRegister(int BoardNo, int ByteOffset, unsigned Value) {
  if (int r = StandardChecks(BoardNo)) return r;
  BoardState& s = g_Boards[BoardNo];
  if (!registerOffsetOk(s, ByteOffset)) return VDX4270_ERR_ARGUMENT;
  WriteBoardReg(s, static_cast<std::size_t>(ByteOffset / 4) * 4, Value);
  return VDX4270_OK;
}

VDX4270_API int VDX4270_ReadReg_LED(int BoardNo, unsigned* Value) {
  if (int r = StandardChecks(BoardNo)) return r;
  *Value = ReadBoardReg(g_Boards[BoardNo], kRegLed);
  return VDX4270_OK;
}

// The value goes out unmasked; VDX4270_ModeEnd later sets the register back to 0.
VDX4270_API int VDX4270_WriteReg_LED(int BoardNo, unsigned Value) {
  if (int r = StandardChecks(BoardNo)) return r;
  WriteBoardReg(g_Boards[BoardNo], kRegLed, Value);
  return VDX4270_OK;
}

VDX4270_API int VDX4270_ReadReg_DPSW(int BoardNo, unsigned* Value) {
  if (int r = StandardChecks(BoardNo)) return r;
  *Value = ReadBoardReg(g_Boards[BoardNo], kRegDipSwitch);
  return VDX4270_OK;
}

VDX4270_API int VDX4270_ADC_Write(int BoardNo, int High, int Low) {
  return converterWrite(BoardNo, High, Low, kFeatureCapture, kRegAdcData, kCmdWriteAdc);
}

VDX4270_API int VDX4270_DAC_Write(int BoardNo, int High, int Low) {
  return converterWrite(BoardNo, High, Low, kFeatureMonitor, kRegDacData, kCmdWriteDac);
}

// For a simulated board this is the register array inside the board table, not a mapped window.
VDX4270_API int VDX4270_GetBoardTopAddress(int BoardNo, void** Address) {
  return addressOf(BoardNo, Address, &BoardState::BoardRegs);
}

// One function under two names.
extern "C" __attribute__((visibility("default"), alias("VDX4270_GetBoardTopAddress"))) int
VDX4270_GetRegisterAddress(int BoardNo, void** Address);

// Needs no feature bit, unlike the second image memory.
VDX4270_API int VDX4270_GetImageMemAddress0(int BoardNo, void** Address) {
  if (int r = StandardChecks(BoardNo)) return r;
  *Address = g_Boards[BoardNo].ImageMem0;
  return VDX4270_OK;
}

VDX4270_API int VDX4270_GetImageMemAddress1(int BoardNo, void** Address) {
  if (int r = StandardChecks(BoardNo)) return r;
  if (!(ReadBoardReg(g_Boards[BoardNo], kRegFeatures) & kFeatureImageMem1)) return VDX4270_ERR_NO_FEATURE;
  *Address = g_Boards[BoardNo].ImageMem1;
  return VDX4270_OK;
}

// The standard checks test only the board registers, which suffices because opening sets both
// pointers together.
VDX4270_API int VDX4270_GetBridgeRegisterAddress(int BoardNo, void** Address) {
  return addressOf(BoardNo, Address, &BoardState::BridgeRegs);
}
