/*
 * Runs the board's capture loop on the worker thread: start a capture, wait for it, report
 * failures and frames. An answer of zero lets the loop go on; a nonzero one leads to
 * VDX4270_ModeEnd, the single way out.
 */
#include "capturedlg/CaptureThread.h"

#include "VDX4270API.h"

namespace capdlg {

namespace {
bool notify(CaptureThreadBlock& b, std::intptr_t kind) {
  return b.Window->SendMessage(b.Message, reinterpret_cast<std::uintptr_t>(&b), kind) != 0;
}
}  // namespace

void CaptureThreadProc(const CaptureThreadBlock* block) {
  CaptureThreadBlock b = *block;
  VDX4270_StartCaptureMode2(b.BoardNo, b.ModeFlag);
  for (;;) {
    b.Result = VDX4270_StartCapture2(b.BoardNo, b.FrameBuffer, b.Header.biBitCount);
    if (b.Result != 0 && notify(b, kNotifyFailed)) break;
    b.Result = VDX4270_WaitForCapture2(b.BoardNo, b.TimeoutMs);
    if (b.Result != 0 && notify(b, kNotifyFailed)) break;
    if (notify(b, kNotifyFrame)) break;
  }
  VDX4270_ModeEnd(b.BoardNo);
}

}  // namespace capdlg
