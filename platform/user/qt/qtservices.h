// Qt implementations of the user-mode service interfaces.
#pragma once
#include "platform/user/clipboard.h"
#include "platform/user/cursor.h"
#include "platform/user/filedlg.h"
#include "platform/user/folderdlg.h"
#include "platform/user/msgbox.h"
#include "platform/user/pointer.h"
#include "platform/user/shell.h"

class QWidget;

namespace plat {

// Message boxes with the Japanese button texts "はい", "いいえ", "キャンセル" and "OK".
class QtMessageBoxes : public MessageBoxService {
 public:
  MsgResult Show(const MsgBoxRequest& request) override;
};

class QtFolderDialogs : public FolderDialogService {
 public:
  FolderDialogResult Browse(const FolderDialogRequest& request) override;
};

class QtFileDialogs : public FileDialogService {
 public:
  FileDialogResult Show(const FileDialogRequest& request) override;
};

// The wait cursor is one application-wide override; Default removes it however often Wait was set.
class QtCursor : public CursorService {
 public:
  void Set(CursorShape shape) override;
  bool waiting() const { return waiting_; }

 private:
  bool waiting_ = false;
};

class QtPointer : public PointerService {
 public:
  void GetPos(int* x, int* y) override;
  void SetPos(int x, int y) override;
};

class QtClipboard : public ClipboardService {
 public:
  bool SetPicture(const ClipboardPicture& picture) override;
};

class QtShell : public ShellService {
 public:
  bool Open(const std::string& target) override;
};

// Installs one process-wide instance of each Qt service (a QApplication must exist).
void InstallQtServices();
// Puts the defaults back (for tests that install and remove).
void RemoveQtServices();

// The widget an opaque owner handle stands for (the viewer passes its QWidget pointers).
inline QWidget* OwnerWidget(const void* owner) { return static_cast<QWidget*>(const_cast<void*>(owner)); }

}  // namespace plat
