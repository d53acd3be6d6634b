/*
 * Carries out user-interface requests (message boxes, file and folder choice, pointer and cursor,
 * clipboard pictures, opening a target) with Qt. Dialog requests arrive as plain structs with
 * UTF-8 text, are turned into Qt widgets, and their outcome goes back as a plain result. The
 * service objects are statics whose addresses InstallQtServices passes to the service setters, and
 * RemoveQtServices sets those back to null. Only the cursor service keeps state between calls.
 */
#include "platform/user/qt/qtservices.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace plat {
namespace {
// The length is passed explicitly, so the text need not end at the first NUL byte; malformed UTF-8
// becomes replacement characters.
QString q(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }
std::string u(const QString& s) { return s.toUtf8().toStdString(); }
}  // namespace

MsgResult QtMessageBoxes::Show(const MsgBoxRequest& request) {
  QMessageBox box(QApplication::activeWindow());
  box.setWindowTitle(q(request.caption));
  box.setText(q(request.text));
  switch (request.icon) {
    case MsgIcon::None: box.setIcon(QMessageBox::NoIcon); break;
    case MsgIcon::Exclamation: box.setIcon(QMessageBox::Warning); break;
    case MsgIcon::Information: box.setIcon(QMessageBox::Information); break;
  }
  struct Choice {
    QPushButton* button;
    MsgResult result;
  };
  // Filled in the order the buttons are added, so an index here is also the number
  // request.defaultButton uses: for YesNoCancel, 0 is Yes, 1 No and 2 Cancel. The box owns the
  // buttons, so the pointers hold while it lives.
  std::vector<Choice> choices;
  auto add = [&](const char* text, QMessageBox::ButtonRole role, MsgResult result) {
    choices.push_back({box.addButton(QString::fromUtf8(text), role), result});
  };
  switch (request.buttons) {
    case MsgButtons::Ok:
      add("OK", QMessageBox::AcceptRole, MsgResult::Ok);
      box.setEscapeButton(choices[0].button);
      break;
    case MsgButtons::YesNo:
      add("はい", QMessageBox::YesRole, MsgResult::Yes);
      add("いいえ", QMessageBox::NoRole, MsgResult::No);
      // Escape or closing the box answers No.
      box.setEscapeButton(choices[1].button);
      break;
    case MsgButtons::YesNoCancel:
      add("はい", QMessageBox::YesRole, MsgResult::Yes);
      add("いいえ", QMessageBox::NoRole, MsgResult::No);
      add("キャンセル", QMessageBox::RejectRole, MsgResult::Cancel);
      // Closing the box answers Cancel.
      box.setEscapeButton(choices[2].button);
      break;
  }
  const int def = request.defaultButton;
  // An index out of range falls back to the first button: 2 with YesNo is not below the size 2, so
  // Yes becomes the default.
  box.setDefaultButton(choices[(def >= 0 && def < static_cast<int>(choices.size())) ? def : 0].button);
  box.exec();
  // The answer is found by button pointer, because the value exec returns is not meaningful for
  // custom buttons.
  for (const Choice& c : choices)
    if (box.clickedButton() == c.button) return c.result;
  // Reached when no listed button was clicked; the answer is the one the escape button would give.
  return request.buttons == MsgButtons::Ok ? MsgResult::Ok
         : request.buttons == MsgButtons::YesNo ? MsgResult::No
                                                : MsgResult::Cancel;
}

FolderDialogResult QtFolderDialogs::Browse(const FolderDialogRequest& request) {
  const QString dir = QFileDialog::getExistingDirectory(OwnerWidget(request.owner), QString(),
                                                        q(request.initialFolder), QFileDialog::ShowDirsOnly);
  FolderDialogResult r;
  // An empty string means the user cancelled, so the result goes back as constructed.
  if (dir.isEmpty()) return r;
  // A name that is not an existing folder is reported as NoPath, with no folder filled in.
  if (!QFileInfo(dir).isDir()) {
    r.status = FolderDialogStatus::NoPath;
    return r;
  }
  r.status = FolderDialogStatus::Chosen;
  r.folder = u(dir);
  return r;
}

FileDialogResult QtFileDialogs::Show(const FileDialogRequest& request) {
  QFileDialog dlg(OwnerWidget(request.owner));
  const bool open = request.kind == FileDialogKind::Open;
  dlg.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  // Saving must accept names that do not exist yet, and so must opening when mustExist is off.
  dlg.setFileMode(open && request.mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  // Qt reads the patterns from the parentheses: "Images" and "*.bmp" give "Images (*.bmp)".
  dlg.setNameFilter(q(request.filterText) + " (" + q(request.filterPattern) + ")");
  dlg.setDefaultSuffix(q(request.defaultExtension));
  dlg.setDirectory(q(request.initialFolder));
  // A pattern in the name field is the filter's business, not a name to preselect.
  if (!request.fileName.empty() && request.fileName.find('*') == std::string::npos)
    dlg.selectFile(q(request.fileName));
  dlg.setOption(QFileDialog::DontConfirmOverwrite, !request.confirmOverwrite);
  dlg.setOption(QFileDialog::ReadOnly, false);
  FileDialogResult r;
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return r;
  r.chosen = true;
  r.path = WithDefaultExtension(u(dlg.selectedFiles().front()), request.defaultExtension);
  return r;
}

// Qt keeps override cursors on a stack, where each set needs its own restore. waiting_ tells
// whether this object's entry is on it, so Default without an earlier Wait pops nothing that other
// code has pushed.
void QtCursor::Set(CursorShape shape) {
  if (shape == CursorShape::Wait) {
    if (!waiting_) QApplication::setOverrideCursor(Qt::WaitCursor);
    waiting_ = true;
  } else {
    if (waiting_) QApplication::restoreOverrideCursor();
    waiting_ = false;
  }
}

void QtPointer::GetPos(int* x, int* y) {
  const QPoint p = QCursor::pos();
  *x = p.x();
  *y = p.y();
}

void QtPointer::SetPos(int x, int y) { QCursor::setPos(x, y); }

// Takes 24-bit BGR rows stored bottom row first. The size test is done in size_t: a stride of 300
// and 50 rows need 15000 bytes.
bool QtClipboard::SetPicture(const ClipboardPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.bits.size() < static_cast<std::size_t>(picture.stride) * static_cast<std::size_t>(picture.height))
    return false;
  // Wraps the caller's bytes without copying them; the stride is given because rows may carry
  // padding.
  const QImage stored(picture.bits.data(), picture.width, picture.height, picture.stride, QImage::Format_BGR888);
  QClipboard* clip = QGuiApplication::clipboard();
  if (!clip) return false;
  clip->setImage(stored.mirrored(false, true));  // the copy owns its pixels
  return true;
}

// An absolute path becomes a file URL, so characters such as '#' in a file name are not read as
// URL syntax; anything else is interpreted as a user would type it.
bool QtShell::Open(const std::string& target) {
  const QString t = q(target);
  const QUrl url = QFileInfo(t).isAbsolute() ? QUrl::fromLocalFile(t) : QUrl::fromUserInput(t);
  return QDesktopServices::openUrl(url);
}

namespace {
QtMessageBoxes g_msg;
QtFolderDialogs g_folder;
QtFileDialogs g_file;
QtCursor g_cursor;
QtPointer g_pointer;
QtClipboard g_clip;
QtShell g_shell;
}  // namespace

void InstallQtServices() {
  SetMessageBoxService(&g_msg);
  SetFolderDialogService(&g_folder);
  SetFileDialogService(&g_file);
  SetCursorService(&g_cursor);
  SetPointerService(&g_pointer);
  SetClipboardService(&g_clip);
  SetShellService(&g_shell);
}

void RemoveQtServices() {
  // Done first, to take a wait cursor still showing off Qt's stack.
  g_cursor.Set(CursorShape::Default);
  SetMessageBoxService(nullptr);
  SetFolderDialogService(nullptr);
  SetFileDialogService(nullptr);
  SetCursorService(nullptr);
  SetPointerService(nullptr);
  SetClipboardService(nullptr);
  SetShellService(nullptr);
}

}  // namespace plat
