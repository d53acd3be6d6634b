/*
 * Builds the constant table of the library's exports and looks entries up by ordinal. Each row
 * pairs an ordinal and a name with the address of a VDX4270 function, all brought to one pointer
 * type by a small helper. The lookup uses the ordinal as an array position, so it depends on the
 * rows standing in ordinal order without gaps.
 */
#include "boardapi/Exports.h"

#include "VDX4270API.h"

namespace boardapi {
namespace {
// Taking the function type as a template parameter lets rows with different signatures share one
// column. The signature is lost here, so a caller must cast the pointer back to the exact function
// type before calling it.
template <class F>
void* fn(F* f) {
  return reinterpret_cast<void*>(f);
}
}  // namespace

// Row i must hold ordinal i + 1. Ordinals 3 and 4 lead to the same function under two names.
const ExportEntry kExportTable[kExportCount] = {
    {1, "VDX4270_ADC_Write", fn(VDX4270_ADC_Write), true},
    {2, "VDX4270_Capture2", fn(VDX4270_Capture2), true},
    {3, "VDX4270_CaptureDialog2", fn(VDX4270_CaptureDialog2), true},
    {4, "_VDX4270_CaptureDialog@16", fn(VDX4270_CaptureDialog2), false},
    {5, "VDX4270_Close", fn(VDX4270_Close), true},
    {6, "VDX4270_DAC_Write", fn(VDX4270_DAC_Write), true},
    {7, "VDX4270_DMAMemoryRead", fn(VDX4270_DMAMemoryRead), true},
    {8, "VDX4270_DMAMemoryWrite", fn(VDX4270_DMAMemoryWrite), true},
    {9, "VDX4270_GetBoardNum", fn(VDX4270_GetBoardNum), true},
    {10, "VDX4270_GetBoardTopAddress", fn(VDX4270_GetBoardTopAddress), true},
    {11, "VDX4270_GetImageMemAddress0", fn(VDX4270_GetImageMemAddress0), true},
    {12, "VDX4270_GetImageMemAddress1", fn(VDX4270_GetImageMemAddress1), true},
    {13, "VDX4270_GetBridgeRegisterAddress", fn(VDX4270_GetBridgeRegisterAddress), true},
    {14, "VDX4270_GetRegisterAddress", fn(VDX4270_GetRegisterAddress), true},
    {15, "VDX4270_GetWidthPixel", fn(VDX4270_GetWidthPixel), true},
    {16, "VDX4270_ModeEnd", fn(VDX4270_ModeEnd), true},
    {17, "VDX4270_Open", fn(VDX4270_Open), true},
    {18, "VDX4270_ReadReg_DPSW", fn(VDX4270_ReadReg_DPSW), true},
    {19, "VDX4270_ReadReg_LED", fn(VDX4270_ReadReg_LED), true},
    {20, "VDX4270_ReadRegister", fn(VDX4270_ReadRegister), true},
    {21, "VDX4270_SetDummyMode", fn(VDX4270_SetDummyMode), true},
    {22, "VDX4270_SetMonitorImage24", fn(VDX4270_SetMonitorImage24), true},
    {23, "VDX4270_SetMonitorImage32", fn(VDX4270_SetMonitorImage32), true},
    {24, "VDX4270_StartCapture2", fn(VDX4270_StartCapture2), true},
    {25, "VDX4270_StartCaptureMode2", fn(VDX4270_StartCaptureMode2), true},
    {26, "VDX4270_StartMonitorMode", fn(VDX4270_StartMonitorMode), true},
    {27, "VDX4270_WaitForCapture2", fn(VDX4270_WaitForCapture2), true},
    {28, "VDX4270_WaitForMonitor", fn(VDX4270_WaitForMonitor), true},
    {29, "VDX4270_WriteReg_LED", fn(VDX4270_WriteReg_LED), true},
    {30, "VDX4270_WriteRegister", fn(VDX4270_WriteRegister), true},
};

const ExportEntry* FindExport(int ordinal) {
  // Ordinals start at 1, so 0 and 31 both give null, while 30 reads index 29, the last row.
  if (ordinal < 1 || ordinal > kExportCount) return nullptr;
  return &kExportTable[ordinal - 1];
}

}  // namespace boardapi
