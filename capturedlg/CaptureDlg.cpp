/*
 * Runs the modal capture dialog: a worker thread captures frames into one shared buffer, the
 * preview paints from it, and OK copies the last frame to the caller. The worker reports through
 * SendMessage, which blocks it until the dialog's thread has handled the notification and
 * answered. Start, OK and Cancel requests that arrive while the worker runs are kept in pending_
 * and carried out once it has ended. The buffer may be freed only after that, so each way out
 * waits for the worker first.
 */
#include "capturedlg/CaptureDlg.h"

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QThread>

#include "capturedlg/CaptureApp.h"
#include "capturedlg/CaptureFrame.h"

namespace capdlg {

std::function<void(const char*)> g_DialogTrace;

namespace {
void trace(const char* what) {
  if (g_DialogTrace) g_DialogTrace(what);
}

// Rounds half away from zero, as the dialog manager's conversion does.
int mulDiv(int v, int num, int den) {
  // The product is 64 bits wide so it cannot overflow. For 6 * 7 / 4, 42 becomes (42 + 2) / 4 =
  // 11; -42 gives -11.
  const long long p = static_cast<long long>(v) * num;
  return static_cast<int>(p >= 0 ? (p + den / 2) / den : -((-p + den / 2) / den));
}

// The template's items, in dialog units.
const QRect kDialogRect(0, 0, 369, 269);
const QRect kCameraGroupRect(6, 6, 120, 35);
const QRect kStartRect(16, 21, 50, 14);
const QRect kStopRect(72, 21, 50, 14);
const QRect kDecideGroupRect(140, 5, 120, 35);
const QRect kOkRect(145, 20, 50, 14);
const QRect kCancelRect(201, 20, 50, 14);
const QRect kPreviewRect(6, 46, 140, 75);

QPushButton* pushButton(QWidget* parent, const char* text, const char* name, const QRect& r, DialogBaseUnits b) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(MapDialogRect(r, b));
  button->setFocusPolicy(Qt::StrongFocus);
  // Keeps a button from becoming the default merely by taking the focus.
  button->setAutoDefault(false);
  return button;
}

// The frame drawn 1:1 with the bottom-up rows turned the right way up.
QImage frameImage(const std::uint8_t* frame, const plat::BITMAPINFOHEADER& h) {
  const int w = h.biWidth, rows = h.biHeight;
  QImage img(w, rows, QImage::Format_RGB32);
  for (int y = 0; y < rows; ++y) {
    // Row 0 of the image comes from the last row of the buffer: with 4 rows, y = 0 reads row 3.
    const auto* src = reinterpret_cast<const std::uint32_t*>(frame + static_cast<std::size_t>(rows - 1 - y) * w * 4);
    auto* dst = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
    // Format_RGB32 expects 0xFF in the top byte, whatever the captured pixel holds there.
    for (int x = 0; x < w; ++x) dst[x] = 0xFF000000u | src[x];
  }
  return img;
}
}  // namespace

// The horizontal unit is the average width of the 52 letters, rounded: an advance of 390 gives 15,
// then (15 + 1) / 2 = 8.
DialogBaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics fm(font);
  const int alphabet = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return {(alphabet / 26 + 1) / 2, fm.height()};
}

// Both edges are mapped and the size is their difference, so rounding follows position. With b.x =
// 7, x = 145 and width 50 give 254 and 341, a width of 87, where mapping 50 alone would give 88.
QRect MapDialogRect(const QRect& r, DialogBaseUnits b) {
  const int left = mulDiv(r.x(), b.x, 4), top = mulDiv(r.y(), b.y, 8);
  const int right = mulDiv(r.x() + r.width(), b.x, 4), bottom = mulDiv(r.y() + r.height(), b.y, 8);
  return QRect(left, top, right - left, bottom - top);
}

CPreviewButton::CPreviewButton(CCaptureDlg* owner, QWidget* parent) : QAbstractButton(parent), owner_(owner) {}

void CPreviewButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  owner_->OnDrawItem(painter);
}

CCaptureDlg::CCaptureDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CCaptureDlg"));
  setWindowTitle(QStringLiteral("VDX4270"));
  setModal(true);
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  QFont font(QStringLiteral("Noto Sans CJK JP"));
  font.setPointSize(9);
  setFont(font);
  const DialogBaseUnits b = BaseUnitsOf(font);
  resize(MapDialogRect(kDialogRect, b).size());

  cameraGroup_ = new QGroupBox(QString::fromUtf8("カメラ入力"), this);
  cameraGroup_->setGeometry(MapDialogRect(kCameraGroupRect, b));
  start_ = pushButton(this, "開始(&S)", "ButtonStart", kStartRect, b);
  stop_ = pushButton(this, "停止(&E)", "ButtonStop", kStopRect, b);
  decideGroup_ = new QGroupBox(QString(), this);
  decideGroup_->setGeometry(MapDialogRect(kDecideGroupRect, b));
  ok_ = pushButton(this, "決定(&O)", "ButtonOK", kOkRect, b);
  ok_->setDefault(true);
  cancel_ = pushButton(this, "ｷｬﾝｾﾙ(&C)", "ButtonCancel", kCancelRect, b);
  Preview = new CPreviewButton(this, this);
  Preview->setObjectName(QStringLiteral("Preview"));
  Preview->setGeometry(MapDialogRect(kPreviewRect, b));
  Preview->setFocusPolicy(Qt::NoFocus);

  connect(start_, &QPushButton::clicked, this, [this] { OnStart(); });
  connect(stop_, &QPushButton::clicked, this, [this] { OnStop(); });
  connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { OnCancel(); });
}

// After DoModal both calls find nothing to do. They matter when the dialog is destroyed without a
// completed DoModal.
CCaptureDlg::~CCaptureDlg() {
  waitForWorker();
  OnDestroy();
}

QPushButton* CCaptureDlg::Button(int id) const {
  switch (id) {
    case IDC_START:
      return start_;
    case IDC_STOP:
      return stop_;
    case IDOK:
      return ok_;
    case IDCANCEL:
      return cancel_;
  }
  return nullptr;
}

// BoardNo, Width, Out, Bpp and NoFlip must be set before this call. The filter sits on the
// application because key presses go to the focused child, not to the dialog.
int CCaptureDlg::DoModal() {
  OnInitDialog();
  qApp->installEventFilter(this);
  const int result = exec();
  qApp->removeEventFilter(this);
  waitForWorker();
  OnDestroy();
  return result;
}

bool CCaptureDlg::OnInitDialog() {
  cancel_->setEnabled(true);
  start_->setEnabled(true);
  stop_->setEnabled(false);
  ok_->setEnabled(false);
  Height = kFrameHeight;
  FrameHeader = MakeFrameHeader(Width);
  // A failed allocation leaves the dialog open with a null FrameBuffer; painting then draws
  // nothing and OK ends as a rejection.
  if (!FrameBlock) {
    FrameBlock = plat::GlobalAlloc(plat::GHND, static_cast<std::size_t>(Width) * kFrameHeight * 4);
    FrameBuffer = static_cast<std::uint8_t*>(plat::GlobalLock(FrameBlock));
    if (!FrameBuffer) {
      if (FrameBlock) FrameBlock = plat::GlobalFree(FrameBlock);
      AppMessageBox("画像バッファのメモリを確保できません。終了して下さい。");
    }
  }
  Preview->resize(Width, kFrameHeight);
  // The dialog ends 16 pixels beyond the preview on the right and at the bottom.
  const QRect p = Preview->geometry();
  // QRect::right() is left + width - 1, hence the + 1: left 11 and width 640 give 650 + 1 + 16 =
  // 667.
  resize(p.right() + 1 + 16, p.bottom() + 1 + 16);
  return true;
}

void CCaptureDlg::OnStart() {
  // After a stop the old worker may still be finishing. Only one request is kept, so a later one
  // replaces it.
  if (workerRunning_) {
    pending_ = Pending::Start;
    return;
  }
  Capturing = 1;
  cancel_->setEnabled(false);
  ok_->setEnabled(false);
  start_->setEnabled(false);
  stop_->setEnabled(true);
  stop_->setFocus();
  // The worker holds a pointer to this member, so it may be refilled only while no worker runs.
  ThreadBlock = CaptureThreadBlock{BoardNo, this, WM_CAPTURENOTIFY, 0, kCaptureTimeoutMs, FrameBuffer, 1, FrameHeader};
  startWorker();
}

// Only clears the flag and resets the buttons. The worker learns of the stop from the answer to
// its next notification.
void CCaptureDlg::OnStop() {
  Capturing = 0;
  cancel_->setEnabled(true);
  start_->setEnabled(true);
  ok_->setEnabled(true);
  stop_->setEnabled(false);
  start_->setFocus();
}

void CCaptureDlg::OnOK() {
  if (workerRunning_) {
    pending_ = Pending::Ok;
    return;
  }
  // Without a buffer there is no frame to deliver.
  if (!FrameBuffer || !Out) {
    endDialog(QDialog::Rejected);
    return;
  }
  // Runs on the shared buffer itself, which is why the worker must have ended first.
  if (!NoFlip) FlipRows(FrameBuffer, Width, Height);
  CopyFrameOut(FrameBuffer, Width, Height, Bpp, Out);
  endDialog(QDialog::Accepted);
}

void CCaptureDlg::OnCancel() {
  if (workerRunning_) {
    // The close box works while capturing: stop the run, and leave once the worker has ended.
    if (Capturing) OnStop();
    // Set after OnStop and in place of any waiting Start or OK, so the dialog closes when the
    // worker ends.
    pending_ = Pending::Cancel;
    return;
  }
  endDialog(QDialog::Rejected);
}

// Runs on the dialog's thread while the worker waits. The answer 0 lets the capture go on, 1 ends
// it. Capturing is tested first, so a frame that arrives after a stop is not shown.
std::intptr_t CCaptureDlg::OnCaptureNotify(CaptureThreadBlock* block, std::intptr_t kind) {
  if (!Capturing) {
    OnStop();
    return 1;
  }
  if (kind == kNotifyFailed) {
    if (block->Result != 0) AppMessageBox("カメラ入力 エラーまたはタイムアウト");
    Capturing = 0;
    OnStop();
    return 1;
  }
  // repaint() paints before returning, while the worker is still blocked, so the buffer does not
  // change halfway through the drawing; update() would paint later.
  Preview->repaint();
  ++framesShown_;
  setProperty("framesShown", framesShown_);
  return 0;
}

void CCaptureDlg::OnDrawItem(QPainter& painter) {
  if (!FrameBuffer) return;
  painter.drawImage(0, 0, frameImage(FrameBuffer, FrameHeader));
}

void CCaptureDlg::OnDestroy() {
  if (workerRunning_) return;  // the worker still captures into the buffer
  if (FrameBlock) {
    plat::GlobalUnlock(FrameBlock);
    FrameBlock = plat::GlobalFree(FrameBlock);
    FrameBuffer = nullptr;
    trace("buffer freed");
  }
}

std::intptr_t CCaptureDlg::SendMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
  if (message != WM_CAPTURENOTIFY) return 0;
  auto* block = reinterpret_cast<CaptureThreadBlock*>(wParam);
  // A blocking queued call from the receiver's own thread would deadlock, so that case calls the
  // handler directly.
  if (QThread::currentThread() == thread()) return OnCaptureNotify(block, lParam);
  // Starts as 1 so that a call that cannot be delivered also ends the capture.
  std::intptr_t answer = 1;
  if (!QMetaObject::invokeMethod(
          this, [this, block, lParam] { return OnCaptureNotify(block, lParam); }, Qt::BlockingQueuedConnection,
          &answer))
    return 1;
  return answer;
}

// QDialog's own accept and reject are routed through the handlers, so the close box also waits for
// a running worker.
void CCaptureDlg::accept() { OnOK(); }
void CCaptureDlg::reject() { OnCancel(); }

// Swallows Escape, Return and Enter for this window, so they cannot close the dialog or press a
// button. Message boxes are windows of their own and keep their keys.
bool CCaptureDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == this) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  return QDialog::eventFilter(watched, event);
}

void CCaptureDlg::startWorker() {
  workerRunning_ = true;
  worker_ = std::thread([this] {
    CaptureThreadProc(&ThreadBlock);
    // Queued rather than blocking: onWorkerEnded joins this thread, and a worker waiting for that
    // call could never finish.
    QMetaObject::invokeMethod(this, [this] { onWorkerEnded(); }, Qt::QueuedConnection);
  });
}

void CCaptureDlg::onWorkerEnded() {
  if (worker_.joinable()) worker_.join();
  // Cleared before the pending request is replayed; otherwise the handler would only park it
  // again.
  workerRunning_ = false;
  trace("worker ended");
  const Pending next = pending_;
  pending_ = Pending::None;
  switch (next) {
    case Pending::Start:
      OnStart();
      break;
    case Pending::Ok:
      OnOK();
      break;
    case Pending::Cancel:
      OnCancel();
      break;
    case Pending::None:
      break;
  }
}

// Must run on the dialog's thread. A plain join would deadlock, as the worker may be blocked in
// SendMessage until this thread processes events.
void CCaptureDlg::waitForWorker() {
  if (!workerRunning_) return;
  // Answer the worker's notifications (with 1, as nothing captures any more) until it has ended.
  pending_ = Pending::None;
  Capturing = 0;
  while (workerRunning_) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Calls done() directly, since accept() and reject() lead back to the handlers that call this.
void CCaptureDlg::endDialog(int result) { QDialog::done(result); }

}  // namespace capdlg
