#include "Boardio.h"

#include "Env.h"
#include "VDX4270API.h"

namespace {
BoardApiTable g_api = RealBoardApi();
constexpr int kBoard = 0;
}  // namespace

BoardApiTable RealBoardApi() {
  return {VDX4270_Open,      VDX4270_Close,           VDX4270_GetWidthPixel,
          VDX4270_StartMonitorMode, VDX4270_SetMonitorImage24, VDX4270_WaitForMonitor};
}

BoardApiTable& BoardApi() { return g_api; }

int BoardOpen() {
  pEnv->BoardOpened = 0;
  if (g_api.Open(kBoard) != 0) return -1;
  // Without monitor mode the board would take frames that never reach the monitor, and the option
  // dialog would claim an output that does not work.
  if (g_api.StartMonitorMode(kBoard, 1) != 0) {
    g_api.Close(kBoard);
    return -1;
  }
  pEnv->BoardOpened = 1;
  return 0;
}

int BoardClose() {
  if (pEnv->BoardOpened == 0) return -1;
  g_api.Close(kBoard);
  pEnv->BoardOpened = 0;
  return 0;
}

int BoardSendImage(const void* frame) {
  if (pEnv->BoardOpened == 0) return -1;
  if (pEnv->NtscOut == 0) return 0;
  // The library reads lines of the board's width; from a 640-pixel frame a wider board would read past
  // its end.
  if (g_api.GetWidthPixel(kBoard) != kMonitorWidth) return 0;
  const int r = g_api.SetMonitorImage24(kBoard, frame);
  if (r != 0) return r;
  return g_api.WaitForMonitor(kBoard, 1000);
}
