// Placeholder entry until the capture dialog is built: no dialog can be shown, so the caller is told
// that none delivered a frame.
#include "VDX4270Cap.h"

VDX4270CAP_API int VDX4270CAP_CaptureDialog(int /*BoardNo*/, void* /*Out*/, int /*Bpp*/, int /*NoFlip*/) {
  return 99;
}
