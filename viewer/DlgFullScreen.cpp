/*
 * Shows the main form's large view on the whole screen and hands keys, wheel and mouse on to the
 * main form's core, while Form1 does the painting. FormShow switches NtscOut off, makes this
 * dialog the canvas and sets the view to the screen's size; Leave undoes the output and size
 * changes and closes. The flag entered_ pairs the two, so the saved output setting is taken once
 * and put back once.
 */
#include "DlgFullScreen.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWheelEvent>

#include "Env.h"

TFullScreenDlg* FullScreenDlg = nullptr;

namespace {
// Carries modifier keys only; held mouse buttons are not part of the state, even during a move.
TShiftState shiftFrom(Qt::KeyboardModifiers m) {
  TShiftState s = 0;
  if (m & Qt::ShiftModifier) s |= ssShift;
  if (m & Qt::AltModifier) s |= ssAlt;
  if (m & Qt::ControlModifier) s |= ssCtrl;
  return s;
}
// Writes the output only when it returns true; other buttons, such as back and forward, are
// dropped by the callers.
bool buttonFrom(Qt::MouseButton b, TMouseButton* out) {
  switch (b) {
    case Qt::LeftButton: *out = mbLeft; return true;
    case Qt::RightButton: *out = mbRight; return true;
    case Qt::MiddleButton: *out = mbMiddle; return true;
    default: return false;
  }
}
constexpr int kEscape = 27;
}  // namespace

TFullScreenDlg::TFullScreenDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("FullScreenDlg"));
  setWindowTitle(QStringLiteral("FullScreenDlg"));
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setWindowState(Qt::WindowFullScreen);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  QFont f(QString::fromUtf8("ＭＳ Ｐゴシック"));
  f.setFamilies({QString::fromUtf8("ＭＳ Ｐゴシック"), QStringLiteral("Noto Sans CJK JP")});
  f.setPixelSize(12);
  setFont(f);
}

void TFullScreenDlg::FormShow() {
  // Returning here leaves entered_ false, so Leave then just closes the dialog and a later show
  // event tries again.
  TForm1Core* m = main();
  if (!m || !pEnv) return;
  // Output stops before the screen-sized picture is rendered, so that it never reaches the monitor.
  FSavedNtscOut = pEnv->NtscOut;
  pEnv->NtscOut = 0;
  entered_ = true;
  m->SetFullScreenCanvas(static_cast<QWidget*>(this));
  QSize s = ScreenSize;
  if (s.isEmpty()) {
    const QScreen* sc = screen();
    // Qt gives the geometry in logical pixels, and the view is sized in physical ones: 1280 x 720
    // at a ratio of 1.5 becomes 1920 x 1080. A ScreenSize that is not empty takes precedence.
    if (sc) s = sc->geometry().size() * sc->devicePixelRatio();
  }
  m->SetViewSize(s.width(), s.height());
}

void TFullScreenDlg::FormPaint(QPainter& p) {
  // Form1 paints on behalf of Form1Core, so nothing is drawn when this dialog works with another
  // core.
  if (Form1 && main() == Form1Core) Form1->PaintBoxLargePaint(p);
}

void TFullScreenDlg::FormKeyDown(int key, TShiftState shift) {
  TForm1Core* m = main();
  if (!m) return;
  switch (key) {
    case VK_UP: case VK_DOWN: case VK_B: case VK_C: m->FormKeyDown(key, shift); break;
    case VK_F:
      // F leaves only together with Ctrl; alone it does nothing.
      if (shift & ssCtrl) Leave();
      break;
    case kEscape: Leave(); break;
    default: break;
  }
}

void TFullScreenDlg::FormMouseWheel(int wheelDelta, bool* handled) {
  if (TForm1Core* m = main()) m->FormMouseWheel(wheelDelta, handled);
  // Set even without a core, so the caller always sees the wheel as handled.
  if (handled) *handled = true;
}

void TFullScreenDlg::FormMouseDown(TMouseButton b, TShiftState s, int x, int y) {
  if (TForm1Core* m = main()) m->PaintBoxLargeMouseDown(this, b, s, x, y);
}
void TFullScreenDlg::FormMouseMove(TShiftState s, int x, int y) {
  if (TForm1Core* m = main()) m->PaintBoxLargeMouseMove(this, s, x, y);
}
void TFullScreenDlg::FormMouseUp(TMouseButton b, TShiftState s, int x, int y) {
  if (TForm1Core* m = main()) m->PaintBoxLargeMouseUp(this, b, s, x, y);
}

void TFullScreenDlg::Leave() {
  if (entered_) {
    // Cleared first, so that a second Leave cannot restore the output again.
    entered_ = false;
    // Output comes back before the view-size rule runs, so the view returns to the monitor's size.
    if (pEnv) pEnv->NtscOut = FSavedNtscOut;
    if (TForm1Core* m = main()) m->SetViewSize(-1, -1);
  }
  // Calls done() rather than reject(), which is overridden to come back here and would recurse.
  // The result is therefore Accepted even after Esc.
  QDialog::done(QDialog::Accepted);
}

void TFullScreenDlg::reject() { Leave(); }

void TFullScreenDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A window can get further show events while it is open. Running FormShow again would save the 0
  // it wrote itself, and the original output setting would be lost.
  if (!entered_) FormShow();
}

void TFullScreenDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  FormPaint(p);
}

void TFullScreenDlg::keyPressEvent(QKeyEvent* e) {
  int vk = 0;
  switch (e->key()) {
    case Qt::Key_Up: vk = VK_UP; break;
    case Qt::Key_Down: vk = VK_DOWN; break;
    case Qt::Key_B: vk = VK_B; break;
    case Qt::Key_C: vk = VK_C; break;
    case Qt::Key_F: vk = VK_F; break;
    case Qt::Key_Escape: vk = kEscape; break;
    default: break;
  }
  if (vk) FormKeyDown(vk, shiftFrom(e->modifiers()));
  e->accept();  // no other key does anything here, Esc included
}

void TFullScreenDlg::wheelEvent(QWheelEvent* e) {
  bool handled = false;
  // A purely horizontal scroll has a y of 0 and is consumed without reaching the view.
  if (e->angleDelta().y() != 0) FormMouseWheel(e->angleDelta().y(), &handled);
  e->accept();
}

void TFullScreenDlg::mousePressEvent(QMouseEvent* e) {
  TMouseButton b;
  if (buttonFrom(e->button(), &b))
    FormMouseDown(b, shiftFrom(e->modifiers()), static_cast<int>(e->position().x()), static_cast<int>(e->position().y()));
}
void TFullScreenDlg::mouseMoveEvent(QMouseEvent* e) {
  FormMouseMove(shiftFrom(e->modifiers()), static_cast<int>(e->position().x()), static_cast<int>(e->position().y()));
}
void TFullScreenDlg::mouseReleaseEvent(QMouseEvent* e) {
  TMouseButton b;
  if (buttonFrom(e->button(), &b))
    FormMouseUp(b, shiftFrom(e->modifiers()), static_cast<int>(e->position().x()), static_cast<int>(e->position().y()));
}
