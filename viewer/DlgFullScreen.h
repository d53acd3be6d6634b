// Unit DlgFullScreen: the detail view over the whole screen. The dialog draws nothing itself: the main
// window renders at the screen's size and paints onto it, and the dialog hands its input back.
#pragma once

#include <QDialog>

#include "Main.h"

class TFullScreenDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TFullScreenDlg(QWidget* owner = nullptr);

  int FSavedNtscOut = 0;
  // Whose handlers take the input and the sizes; the main window's logic unless a test sets another.
  TForm1Core* Main = nullptr;

  void FormShow();
  void FormPaint(QPainter& p);
  void FormKeyDown(int key, TShiftState shift);
  void FormMouseWheel(int wheelDelta, bool* handled);
  void FormMouseDown(TMouseButton button, TShiftState shift, int x, int y);
  void FormMouseMove(TShiftState shift, int x, int y);
  void FormMouseUp(TMouseButton button, TShiftState shift, int x, int y);
  // NtscOut back, the normal view size, then the dialog closes.
  void Leave();

  // The screen's size in pixels (tests may set it; zero: the dialog's screen).
  QSize ScreenSize;
  void reject() override;  // the window system's close runs the leaving steps too

 protected:
  void showEvent(QShowEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  TForm1Core* main() const { return Main ? Main : Form1Core; }
  bool entered_ = false;
};

extern TFullScreenDlg* FullScreenDlg;
