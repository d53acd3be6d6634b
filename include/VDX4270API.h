// The board API: boards 0 to 3, opened real or simulated, with monitor output, capture, DMA copies and
// register access. Every function returns a BoardResult (0 success, a negative code per failure).
#pragma once
#include <cstdint>

#if defined(VDX4270API_BUILD)
#define VDX4270_API extern "C" __attribute__((visibility("default")))
#else
#define VDX4270_API extern "C"
#endif

using BoardResult = int;
enum : BoardResult {
  VDX4270_OK = 0,
  VDX4270_ERR_ARGUMENT = -1,
  VDX4270_ERR_NOT_AVAILABLE = -2,
  VDX4270_ERR_DMA = -4,
  VDX4270_ERR_TIMEOUT = -6,
  VDX4270_ERR_DEVICE_OPEN = -8,
  VDX4270_ERR_NOT_OPEN = -9,
  VDX4270_ERR_ALREADY_OPEN = -10,
  VDX4270_ERR_MONITOR_NOT_STARTED = -11,
  VDX4270_ERR_NO_FEATURE = -17,
  VDX4270_ERR_DRIVER_REQUEST = -19,
  VDX4270_ERR_NOT_ALIGNED = -20,
  VDX4270_ERR_CAPTURE_PREPARE = -22,
  VDX4270_ERR_WAIT_FAILED = -999,
};
// Results of the capture-dialog entry.
constexpr int VDX4270_DIALOG_OK = 0;
constexpr int VDX4270_DIALOG_CANCELLED = 99;

// Board table, open and close.
VDX4270_API int VDX4270_SetDummyMode(int BoardNo, int Width);
VDX4270_API int VDX4270_Open(int BoardNo);
VDX4270_API int VDX4270_Close(int BoardNo);
VDX4270_API int VDX4270_GetBoardNum();
VDX4270_API int VDX4270_GetWidthPixel(int BoardNo);

// Monitor output.
VDX4270_API int VDX4270_StartMonitorMode(int BoardNo, int Flag);
VDX4270_API int VDX4270_SetMonitorImage32(int BoardNo, const void* Image);
VDX4270_API int VDX4270_SetMonitorImage24(int BoardNo, const void* Image);
VDX4270_API int VDX4270_WaitForMonitor(int BoardNo, int Unused);

// Capture.
VDX4270_API int VDX4270_StartCaptureMode2(int BoardNo, int Flag);
VDX4270_API int VDX4270_StartCapture2(int BoardNo, void* Target, int Bits);
VDX4270_API int VDX4270_WaitForCapture2(int BoardNo, int TimeoutMs);
VDX4270_API int VDX4270_Capture2(int BoardNo, void* Target, int Bits, int Flag, int TimeoutMs);
VDX4270_API int VDX4270_ModeEnd(int BoardNo);
// Forwards to the capture dialog library; 0 (frame delivered) or 99.
VDX4270_API int VDX4270_CaptureDialog2(int BoardNo, void* Out, int Bits, int NoFlip);

// Memory copies by DMA between a buffer and the board's local address space.
VDX4270_API int VDX4270_DMAMemoryRead(int BoardNo, unsigned BoardAddress, unsigned ByteCount, void* Buffer);
VDX4270_API int VDX4270_DMAMemoryWrite(int BoardNo, unsigned BoardAddress, unsigned ByteCount, void* Buffer);

// Registers.
VDX4270_API int VDX4270_ReadRegister(int BoardNo, int ByteOffset, unsigned* Value);
VDX4270_API int VDX4270_WriteRegister(int BoardNo, int ByteOffset, unsigned Value);
VDX4270_API int VDX4270_ReadReg_LED(int BoardNo, unsigned* Value);
VDX4270_API int VDX4270_WriteReg_LED(int BoardNo, unsigned Value);
VDX4270_API int VDX4270_ReadReg_DPSW(int BoardNo, unsigned* Value);
VDX4270_API int VDX4270_ADC_Write(int BoardNo, int High, int Low);
VDX4270_API int VDX4270_DAC_Write(int BoardNo, int High, int Low);

// Addresses of the mapped windows, valid until the board is closed.
VDX4270_API int VDX4270_GetBoardTopAddress(int BoardNo, void** Address);
VDX4270_API int VDX4270_GetRegisterAddress(int BoardNo, void** Address);
VDX4270_API int VDX4270_GetImageMemAddress0(int BoardNo, void** Address);
VDX4270_API int VDX4270_GetImageMemAddress1(int BoardNo, void** Address);
VDX4270_API int VDX4270_GetBridgeRegisterAddress(int BoardNo, void** Address);
