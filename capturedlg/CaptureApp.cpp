#include "capturedlg/CaptureApp.h"

#include <dlfcn.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <memory>

#include "VDX4270API.h"
#include "VDX4270Cap.h"
#include "capturedlg/CaptureDlg.h"

namespace capdlg {

namespace {
std::string moduleName() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&moduleName), &info) || !info.dli_fname) return "VDX4270Cap";
  std::string name = info.dli_fname;
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (auto so = name.find(".so"); so != std::string::npos) {
    name.erase(so);
    if (name.rfind("lib", 0) == 0) name.erase(0, 3);
  } else if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    name.erase(dot);
  }
  return name;
}

// A process without an application object gets one for the duration of the call; Qt keeps the
// arguments' addresses, so they live as long as the library.
int g_argc = 1;
char g_arg0[] = "VDX4270Cap";
char* g_argv[] = {g_arg0, nullptr};
}  // namespace

CCaptureApp::CCaptureApp() : name_(moduleName()) {}

// Created when the library loads, destroyed when it unloads.
CCaptureApp g_theApp;

CCaptureApp& TheApp() { return g_theApp; }

plat::MsgResult AppMessageBox(const char* textUtf8) {
  plat::MsgBoxRequest r;
  r.caption = TheApp().Name();
  r.text = textUtf8;
  r.buttons = plat::MsgButtons::Ok;
  return plat::MessageBoxes().Show(r);
}

plat::MsgResult QtMessageBoxes::Show(const plat::MsgBoxRequest& request) {
  QMessageBox box(request.icon == plat::MsgIcon::Exclamation ? QMessageBox::Warning : QMessageBox::NoIcon,
                  QString::fromUtf8(request.caption), QString::fromUtf8(request.text), QMessageBox::NoButton,
                  QApplication::activeModalWidget());
  std::vector<std::pair<QPushButton*, plat::MsgResult>> buttons;
  auto add = [&](QMessageBox::StandardButton b, plat::MsgResult r) { buttons.emplace_back(box.addButton(b), r); };
  switch (request.buttons) {
    case plat::MsgButtons::Ok:
      add(QMessageBox::Ok, plat::MsgResult::Ok);
      break;
    case plat::MsgButtons::YesNo:
      add(QMessageBox::Yes, plat::MsgResult::Yes);
      add(QMessageBox::No, plat::MsgResult::No);
      break;
    case plat::MsgButtons::YesNoCancel:
      add(QMessageBox::Yes, plat::MsgResult::Yes);
      add(QMessageBox::No, plat::MsgResult::No);
      add(QMessageBox::Cancel, plat::MsgResult::Cancel);
      break;
  }
  const std::size_t def = request.defaultButton >= 0 && static_cast<std::size_t>(request.defaultButton) < buttons.size()
                              ? static_cast<std::size_t>(request.defaultButton)
                              : 0;
  box.setDefaultButton(buttons[def].first);
  box.exec();
  for (auto& [button, result] : buttons)
    if (box.clickedButton() == button) return result;
  // Closed without a button: Cancel where there is one, else the default.
  return request.buttons == plat::MsgButtons::YesNoCancel ? plat::MsgResult::Cancel : buttons[def].second;
}

int CCaptureApp::CaptureDialog(int boardNo, void* out, int bpp, int noFlip) {
  // A failed width query is a result code, from which no frame can be sized.
  const int width = VDX4270_GetWidthPixel(boardNo);
  if (width <= 0 || !out) return VDX4270_DIALOG_CANCELLED;
  try {
    std::unique_ptr<QApplication> ownApp;
    if (!QCoreApplication::instance()) {
      ownApp = std::make_unique<QApplication>(g_argc, g_argv);
    } else if (!qobject_cast<QApplication*>(QCoreApplication::instance()) ||
               QThread::currentThread() != QCoreApplication::instance()->thread()) {
      return VDX4270_DIALOG_CANCELLED;  // widgets can live only on the application's own thread
    }
    // A caller that shows no message boxes of its own gets Qt's for the duration of the call.
    QtMessageBoxes qtBoxes;
    struct BoxesGuard {
      bool own;
      ~BoxesGuard() {
        if (own) plat::SetMessageBoxService(nullptr);
      }
    } boxes{plat::InstalledMessageBoxService() == nullptr};
    if (boxes.own) plat::SetMessageBoxService(&qtBoxes);
    int result = VDX4270_DIALOG_CANCELLED;
    {
      auto dlg = std::make_unique<CCaptureDlg>();
      dlg->BoardNo = boardNo;
      dlg->Width = width;
      dlg->Out = out;
      dlg->Bpp = bpp;
      dlg->NoFlip = noFlip;
      if (dlg->DoModal() == QDialog::Accepted) result = VDX4270_DIALOG_OK;
    }
    return result;
  } catch (...) {
    return VDX4270_DIALOG_CANCELLED;
  }
}

}  // namespace capdlg

VDX4270CAP_API int VDX4270CAP_CaptureDialog(int BoardNo, void* Out, int Bpp, int NoFlip) {
  return capdlg::TheApp().CaptureDialog(BoardNo, Out, Bpp, NoFlip);
}
