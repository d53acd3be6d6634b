// The capture worker: captures frame after frame into the dialog's buffer and tells the dialog after
// each one with a synchronous message, until the dialog's answer tells it to stop.
#pragma once
#include <cstdint>

#include "platform/user/bitmap.h"

namespace capdlg {

constexpr unsigned WM_USER = 0x400;
constexpr unsigned WM_CAPTURENOTIFY = WM_USER + 0x100;
constexpr int kCaptureTimeoutMs = 5000;

// What the worker talks to: the dialog window. SendMessage returns only once the window has answered.
class CaptureWindow {
 public:
  virtual std::intptr_t SendMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) = 0;

 protected:
  ~CaptureWindow() = default;
};

struct CaptureThreadBlock {
  int BoardNo;
  CaptureWindow* Window;
  unsigned Message;  // WM_CAPTURENOTIFY
  int Result;        // the last board API result, written before each notification
  int TimeoutMs;
  void* FrameBuffer;
  int ModeFlag;  // passed to the start of capture mode
  plat::BITMAPINFOHEADER Header;  // its bit count is the depth asked of the board
};

// lParam of the notification.
constexpr std::intptr_t kNotifyFailed = 0;
constexpr std::intptr_t kNotifyFrame = 1;

// The thread's body; copies the block first, so the caller's block may change once the thread runs.
void CaptureThreadProc(const CaptureThreadBlock* block);

}  // namespace capdlg
