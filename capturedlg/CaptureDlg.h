// The capture dialog: Start runs a capture worker that fills FrameBuffer frame after frame and has each
// frame drawn in the preview; OK hands the last frame to the caller. The worker reaches the dialog only
// through its synchronous notification, so every field below is touched by the dialog's thread alone.
#pragma once
#include <QAbstractButton>
#include <QDialog>
#include <QRect>
#include <cstdint>
#include <functional>
#include <thread>

#include "capturedlg/CaptureThread.h"
#include "platform/user/bitmap.h"
#include "platform/user/gmem.h"

class QGroupBox;
class QPushButton;

namespace capdlg {

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDD_CAPTURE = 18000;
constexpr int IDC_START = 18000;
constexpr int IDC_STOP = 18001;
constexpr int IDC_PREVIEW = 18002;

// Dialog units to pixels for a font, as the dialog manager converts a template.
struct DialogBaseUnits {
  int x;  // average character width
  int y;  // character height
};
DialogBaseUnits BaseUnitsOf(const QFont& font);
QRect MapDialogRect(const QRect& dialogUnits, DialogBaseUnits base);

// Called with "worker ended" and "buffer freed" as they happen; for tests.
extern std::function<void(const char*)> g_DialogTrace;

class CCaptureDlg;

// The owner-drawn preview: its painting is the dialog's.
class CPreviewButton : public QAbstractButton {
  Q_OBJECT
 public:
  CPreviewButton(CCaptureDlg* owner, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CCaptureDlg* owner_;
};

class CCaptureDlg : public QDialog, public CaptureWindow {
  Q_OBJECT
 public:
  explicit CCaptureDlg(QWidget* parent = nullptr);
  ~CCaptureDlg() override;

  void* Out = nullptr;
  int BoardNo = 0;
  int Width = 640;
  int Height = 0;
  int Bpp = 24;
  int NoFlip = 0;
  CaptureThreadBlock ThreadBlock{};
  CPreviewButton* Preview = nullptr;
  plat::HGLOBAL FrameBlock = nullptr;
  std::uint8_t* FrameBuffer = nullptr;
  plat::BITMAPINFOHEADER FrameHeader{};
  int Capturing = 0;

  // Initialises, runs the modal loop and destroys the window's resources; QDialog::Accepted for OK.
  int DoModal();

  bool OnInitDialog();
  void OnStart();
  void OnStop();
  void OnOK();
  void OnCancel();
  std::intptr_t OnCaptureNotify(CaptureThreadBlock* block, std::intptr_t kind);
  void OnDrawItem(QPainter& painter);
  void OnDestroy();

  bool WorkerRunning() const { return workerRunning_; }
  int FramesShown() const { return framesShown_; }
  QPushButton* Button(int id) const;

  std::intptr_t SendMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;

 public slots:
  void accept() override;
  void reject() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;  // PreTranslateMessage

 private:
  enum class Pending { None, Start, Ok, Cancel };
  void startWorker();
  void onWorkerEnded();
  void waitForWorker();
  void endDialog(int result);

  QGroupBox* cameraGroup_ = nullptr;
  QGroupBox* decideGroup_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::thread worker_;
  bool workerRunning_ = false;
  Pending pending_ = Pending::None;
  int framesShown_ = 0;
};

}  // namespace capdlg
