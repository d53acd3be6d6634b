// The library's application object: it names the library's message boxes and runs the exported dialog.
#pragma once
#include <string>

#include "platform/user/msgbox.h"

namespace capdlg {

class CCaptureApp {
 public:
  CCaptureApp();
  // The library's file name without its extension (and without the "lib" of a shared object).
  const std::string& Name() const { return name_; }
  // The exported entry's work: 0 when a frame was delivered, else 99.
  int CaptureDialog(int boardNo, void* out, int bpp, int noFlip);

 private:
  std::string name_;
};

CCaptureApp& TheApp();

// An OK-only message box captioned with the application's name.
plat::MsgResult AppMessageBox(const char* textUtf8);

// Message boxes as Qt windows, for callers that installed no service of their own.
class QtMessageBoxes : public plat::MessageBoxService {
 public:
  plat::MsgResult Show(const plat::MsgBoxRequest& request) override;
};

}  // namespace capdlg
