// Unit Main.
#pragma once

#include "platform/user/gmem.h"
#include "platform/user/module.h"

// ---- Imaging toolkit binding ----
// The toolkit's modules are loaded by file name when the main window is created and released when it
// closes. Of what is looked up, the image loader calls three entry points; a load must test each slot
// and treat an empty one as an image that cannot be read.

// (file path, four zero values, three empty texts): the decoded packed DIB, or null.
using IKFileLoadProc = plat::HGLOBAL (*)(const char* path, int, int, int, int, const char*, const char*,
                                         const char*);
// (decoded image, 40-byte information record whose first 16-bit value receives the bit count).
using IKGetImageTypeProc = int (*)(plat::HGLOBAL image, void* info);
// (decoded image): releases an image the viewer refuses.
using IKFreeMemoryProc = int (*)(plat::HGLOBAL image);

// One module of the toolkit: its file name, the names looked up in it, their slots and its handle.
struct ImageDuzModule {
  const char* FileName;
  const char* const* Names;
  int NameCount;
  plat::FARPROC* Slots;
  plat::HMODULE Handle;
};

constexpr int kImageDuzModuleCount = 5;
// In load order: IK6COM, IK6FILE, IK6SCAN, IK6PRINT, IK6EFFECT.
extern ImageDuzModule ImageDuzModules[kImageDuzModuleCount];

// Slots of the entry points the viewer calls (null when their module or name is missing).
extern plat::FARPROC Ik6ComSlots[];   // IKGetImageType, IKFreeMemory
extern plat::FARPROC Ik6FileSlots[];  // IKFileLoad

IKFileLoadProc ImageDuzFileLoad();
IKGetImageTypeProc ImageDuzGetImageType();
IKFreeMemoryProc ImageDuzFreeMemory();

// Clears each module's slots, loads it and looks its names up; a missing module is skipped silently.
void LoadImageDuz();
// Unloads every loaded module in load order and clears all slots.
void FreeImageDuz();

// ---- Main window ----
// TForm1Core holds the window's state and every handler's logic; it reaches widgets only through the
// Ui* operations, so that tests drive it without a window. TForm1 is the Qt window that implements them.

#include <cstdint>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QWidget>

#include "Cimgmng.h"
#include "Fileio.h"

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

enum TMouseButton { mbLeft, mbRight, mbMiddle };
// Held modifiers, as a set of bits.
enum : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4 };
using TShiftState = unsigned;

enum { ldNone = 0, ldEndPoint = 1, ldWholeLine = 3 };

// Virtual-key codes the key handler knows.
enum : int { VK_TAB = 9, VK_UP = 38, VK_DOWN = 40, VK_B = 66, VK_C = 67, VK_F = 70, VK_F5 = 116 };

// Window colours as 0x00BBGGRR.
constexpr std::uint32_t clSilver = 0xC0C0C0;
constexpr std::uint32_t clBlue = 0xFF0000;
constexpr std::uint32_t clGray = 0x808080;

// The zoom table: " x1/8" to " x8" for the seven factors, "" for any other value.
const char* ZoomLabel(int zoom);
// One step of the zoom buttons; the factor itself when there is no step from it.
int ZoomInStep(int zoom);
int ZoomOutStep(int zoom);
// Image pixels per overview pixel: the nearest whole ratio of the larger side, at least 1.
int CalcOverviewStep(int imageWidth, int imageHeight, int boxWidth, int boxHeight);

// Steps 1 to 3 of the view update: the source rectangle about its centre for the factor, and the view
// size (reduced to a multiple of the enlargement above x1). Returns the zoom label.
struct TViewGeometry {
  int SrcLeft = 0, SrcTop = 0, SrcWidth = 640, SrcHeight = 480;
  int ViewWidth = 640, ViewHeight = 480;
};
const char* ApplyZoom(int zoom, TViewGeometry* g);

// Which actions are enabled in a state of the window.
struct TActionEnables {
  bool New, Open, Close, SavePrm, SaveAs, Exit, CmtEdit, MakeParam, Option, RegMark, FullScreen,
      StartCalibrate, FinishCalibrate, Help, About;
};
TActionEnables ComputeActionEnables(int loaded, int busy, int modified, int calibrating);

// The window caption (UTF-8) for an open stack: the file's name with its extension and " - " base, or
// "(新規作成) - " base for a stack without a file; base alone with nothing open.
std::string MakeCaption(bool loaded, const std::string& prmFileNameCp932, const std::string& baseTitleUtf8);

// What the overview paints: the picture (when it has pixels), the mark numbers and the view frame.
struct TOverviewMark {
  int X = 0, Y = 0;  // top-left corner of the number
  std::string Text;
  std::uint32_t TextColor = 0, BackColor = 0;  // 0x00BBGGRR
};
struct TOverviewPaint {
  bool HasPixels = false;
  std::vector<TOverviewMark> Marks;
  TRect Frame;  // the closed outline's corners
};
TOverviewPaint BuildOverviewPaint(bool hasPixels, const MarkRecord* marks, int step, int srcLeft, int srcTop,
                                  int srcWidth, int srcHeight, int fontHeight);

// The mark list's row for a used slot: six cells (UTF-8).
std::vector<std::string> MarkGridRow(int slot, const MarkRecord& mark);

// ---- Measuring line, full screen, export, options ----
#include <QImage>

// Whole pixels from view coordinates: add 0.5 and cut toward zero, so R(-3.7) is -3.
int RoundPix(double v);
// The grab test of a line's point: a square of 19 pixels, not centred, from the same rounding.
bool HitsPoint(double px, double py, int x, int y);
// The number-entry filter of the scale field and the calibration dialog: digits, backspace, "." and
// character 127 pass; any other character becomes the null character, which cancels the key press.
char FilterNumericKey(char key);
// "#0.##" without the locale: at most two decimals, trailing zeros and a bare point dropped.
std::string FormatLength(double value);

// Where the overlay goes on a view of W x H pixels, for a length box of tw x th pixels.
struct TOverlayGeometry {
  bool Draw = false;
  std::uint32_t PenColor = 0;  // 0x00BBGGRR
  int Line[4] = {};
  int Ticks[5][4] = {};
  int TextX = 0, TextY = 0;
};
TOverlayGeometry ComputeOverlay(const double line[4], double lenPix, bool shown, bool calibrating, int tw, int th,
                                int viewWidth, int viewHeight);

// A 24-bit BMP file (file header, 40-byte information header, bottom-up rows padded to 4 bytes).
std::vector<std::uint8_t> MakeBmpFile(int width, int height, int stride, const std::uint8_t* bottomUpBgr);
// ---- end of measuring line, full screen, export, options ----

class TForm1Core : public CImgMngUi {
 public:
  // envExePathUtf8: where the settings file is looked for ("" for the running executable).
  explicit TForm1Core(const std::string& envExePathUtf8 = std::string());
  ~TForm1Core() override;
  TForm1Core(const TForm1Core&) = delete;
  TForm1Core& operator=(const TForm1Core&) = delete;

  // State fields.
  int FCenterX = 0, FCenterY = 0;
  int FFocus = 0;
  int FZoom = 500;
  std::string FPrmFileName;  // CP932
  std::string FBaseTitle;    // UTF-8
  CImg FViewImg;
  int FViewWidth = 640, FViewHeight = 480;
  CImg* FOverviewImg = nullptr;
  int FOverviewStep = 16;
  int FSrcLeft = 0, FSrcTop = 0, FSrcWidth = 640, FSrcHeight = 480;
  int FLoaded = 0;
  int FBusy = 0;
  int FStarted = 0;
  int FModified = 0;
  int FViewMoved = 0;
  int FSelMarkRow = -1;
  PrmRecord FPrm{};
  int FMarkCount = 0;
  int FOverviewX = 0, FOverviewY = 0;
  TRect FOverviewRect, FDetailRect;
  int FFullScreen = 0;
  void* FFullScreenCanvas = nullptr;
  int FCalibrating = 0;
  double FLineView[4] = {};
  double FLineImage[4] = {};
  int FLineDrag = ldNone;
  double FLineLenPix = 0, FLineLenUm = 0;
  std::string FLineLabel;
  int FLineShown = 0;

  // The file named on the command line (UTF-8, as given); opened at the first activation.
  std::string CommandLineFile;

  // Program start and close.
  void FormCreate();
  void FormActivate();
  bool FormCloseQuery();  // true: the window may close
  TActionEnables ActionEnables() const;

  // Actions.
  void ActionNewExecute();
  void ActionOpenExecute();
  void ActionCloseExecute();
  void ActionSavePrmExecute();
  void ActionSaveAsExecute();
  void ActionExitExecute();
  void ActionCmtEditExecute();
  void ActionMakeParamExecute();
  void ActionOptionExecute();
  void ActionRegMarkExecute();
  void ActionFullScreenExecute();
  void ActionStartCalibrateExecute();
  void ActionFinishCalibrateExecute();
  void ActionHelpExecute();
  void ActionAboutExecute();
  void ButtonAbortClick();
  void HistFileClick(int n) { OpenHistoryFile(n); }

  // File commands.
  int OpenParamFile(const char* nameCp932);  // null: the record in FPrm as a new stack
  int CloseImageSet();
  int ConfirmSaveChanges();
  void IDM_STARTClick();
  int OpenHistoryFile(int n);
  void WMDropFiles(const std::vector<std::string>& pathsUtf8);

  // View and navigation.
  void UpdateView();
  void ZoomIn();
  void ZoomOut();
  // A step of the zoom buttons: the view at that factor, re-rendered when it changed.
  void ZoomTo(int zoom);
  void PaintBoxSmallMouseMove(const void* sender, TShiftState shift, int x, int y);
  void PaintBoxSmallMouseDown(const void* sender, TMouseButton button, TShiftState shift, int x, int y);
  void PaintBoxLargeMouseDown(const void* sender, TMouseButton button, TShiftState shift, int x, int y);
  void Panel_SUMouseDown(const void* s, TMouseButton b, TShiftState sh, int x, int y) { PaintBoxSmallMouseDown(s, b, sh, x, y); }
  void Panel_SDMouseDown(const void* s, TMouseButton b, TShiftState sh, int x, int y) { PaintBoxSmallMouseDown(s, b, sh, x, y); }
  void Panel_SLMouseDown(const void* s, TMouseButton b, TShiftState sh, int x, int y) { PaintBoxSmallMouseDown(s, b, sh, x, y); }
  void Panel_SRMouseDown(const void* s, TMouseButton b, TShiftState sh, int x, int y) { PaintBoxSmallMouseDown(s, b, sh, x, y); }
  void FormMouseWheel(int wheelDelta, bool* handled);
  void FormKeyDown(int key, TShiftState shift);
  void PanelImg2Resize();
  void CalcOverviewScreenRect();
  void CalcDetailScreenRect();
  bool IsInOverview(int x, int y);
  bool IsInDetail(int x, int y);
  bool IsInMarkGrid(int x, int y);
  // True while the view takes input (a stack is open, its view started, no load, no line drag).
  bool ViewLive() const { return FLoaded && FStarted && !FBusy && FLineDrag == ldNone; }
  bool CanPaintOverview() const { return FLoaded && FStarted && !FBusy && FOverviewImg; }
  bool CanPaintDetail() const { return FLoaded && FStarted && !FBusy && FViewImg.Valid; }
  TOverviewPaint OverviewPaint(int fontHeight = 16) const;

  // Marks (the list) and the hooks the measuring line and the export fill in.
  void FillMarkGrid(const MarkRecord* marks) override;
  void JumpToSelectedMark();
  void LineToViewCoords();
  void SavePartialImage();

  // What the image-set manager needs while it loads (SetTitleText and the rest are the window's).
  void* OwnerWindow() override { return nullptr; }

  // Counts of renders, for tests and the status of the monitor hand-over.
  int RenderCount = 0;

  // ---- Marks and the parameter-set builder ----
  void StringGrid1MouseDown(const void* sender, TMouseButton button, TShiftState shift, int x, int y);
  // The list never scrolls by the wheel.
  void StringGrid1MouseWheelDown(const void*, TShiftState, int, int, bool* handled) { *handled = true; }
  void StringGrid1MouseWheelUp(const void*, TShiftState, int, int, bool* handled) { *handled = true; }
  // 0: the set was reloaded from FPrm; -1: it failed and the set is closed.
  int ReloadImageSet();

 protected:
  // The list's row under a point of its client area; -1 outside the cells.
  virtual int UiMarkGridRowAt(int x, int y) { return (x < 0 || y < 0) ? -1 : y / 20; }
  virtual void UiShowAbortButton(bool) {}

 public:
  // ---- end of marks and the parameter-set builder ----

  // ---- Measuring line, full screen, export, options ----
  void PaintBoxLargeMouseMove(const void* sender, TShiftState shift, int x, int y);
  void PaintBoxLargeMouseUp(const void* sender, TMouseButton button, TShiftState shift, int x, int y);
  void LineToImageCoords();
  void CalcLineLength();
  void ShowMeasuredLength();
  void UpdateMeasure();
  // Draws the line, its ticks and its length box; the surface keeps the pen, brush and font. Always 0.
  int DrawOverlay(QPainter& surface);
  void umPerPixEditChange(const std::string& textUtf8);
  char umPerPixEditKeyPress(char key) { return FilterNumericKey(key); }
  void SetFullScreenCanvas(void* surface) { FFullScreenCanvas = surface; }
  // A negative width leaves full screen (the normal view-size rule); else the view takes that size.
  void SetViewSize(int width, int height);
  // The exported picture: the detail view with the overlay, rows top first.
  QImage PartialImage();

 protected:
  virtual void UiSetMeasuredText(const std::string& /*utf8*/) {}
  virtual void UiSetScaleText(const std::string& /*utf8*/) {}  // the scale field's text, no change step
  virtual void UiSetDetailCursorHidden(bool /*hidden*/) {}
  virtual void UiReleaseDetailMouse() {}  // the capture released and the arrow cursor back
  virtual bool UiRunCalibrateDialog() { return false; }  // true: closed with OK
  virtual bool UiRunOptionDialog() {
    UiShowDialog(kDlgOption);
    return false;
  }

 private:
  void LineMouseDown(TShiftState shift, int x, int y);
  void LineMouseStep(int x, int y);
  std::string exportFolder_;  // where the export's save dialog was left

 public:
  // ---- end of measuring line, full screen, export, options ----

 protected:
  // The widgets' side.
  virtual void UiSetCaption(const std::string& utf8) = 0;
  virtual void UiSetStatus(int panel, const std::string& utf8) = 0;
  virtual void UiRepaintOverview() = 0;
  virtual void UiRepaintDetail() = 0;
  virtual void UiClearTitleAndComment() = 0;
  virtual void UiSetGridCell(int row, int col, const std::string& utf8) = 0;
  virtual void UiScrollGridTop() = 0;
  virtual void UiSetPanelMarkColor(std::uint32_t color) = 0;
  virtual void UiSetOverviewPanelRunning(bool running) = 0;
  virtual void UiFocusMemo() = 0;
  virtual TRect UiOverviewScreenRect() = 0;  // paint box on the screen, right = left + width
  virtual TRect UiDetailScreenRect() = 0;
  virtual TRect UiMarkGridScreenRect() = 0;
  virtual void UiOverviewBoxSize(int* width, int* height) = 0;
  virtual void UiDetailBoxSize(int* width, int* height) = 0;
  virtual void UiOverviewToScreen(int x, int y, int* sx, int* sy) = 0;
  virtual bool UiRunNewStackDialog(PrmRecord* out) = 0;  // the parameter-set dialog in its new mode
  virtual void UiShowDialog(int which) = 0;              // one of the kDlg values
  virtual void UiBringToFront() = 0;
  virtual void UiRequestClose() = 0;
  virtual void UiAcceptDrops() = 0;

 public:
  enum { kDlgOption, kDlgVersion, kDlgMark, kDlgFullScreen, kDlgCmtEdit, kDlgMakeParam };

 private:
  void SetCaptionAndTitle(bool loaded);
  void RequestPendingClose();
  // The end of a failed load or reload: the set closed and the window free again; -1.
  int AbandonLoad();
  // The overview of image 0 at the step that fits its box.
  void BuildOverview();
  bool activated_ = false;
  bool closePending_ = false;
  std::string envExePath_;
};

extern TForm1Core* Form1Core;  // the main window's logic (the same object as Form1)

// ---- Main window: the Qt form ----

#include <functional>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTableWidget;
class QToolBar;
class QTimer;

// A surface that leaves painting and mouse input to the form's handlers.
class TPaintBox : public QWidget {
 public:
  explicit TPaintBox(QWidget* parent = nullptr) : QWidget(parent) {}
  std::function<void(QPainter&)> OnPaint;
  std::function<void(TMouseButton, TShiftState, int, int)> OnMouseDown;
  std::function<void(TShiftState, int, int)> OnMouseMove;
  std::function<void(TMouseButton, TShiftState, int, int)> OnMouseUp;
  std::function<void()> OnResize;
  QSize HintSize{0, 0};
  QSize sizeHint() const override { return HintSize.isEmpty() ? QWidget::sizeHint() : HintSize; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent*) override;
};

class TForm1 : public QMainWindow, public TForm1Core, private HistoryMenu {
  Q_OBJECT
 public:
  explicit TForm1(const std::string& envExePathUtf8 = std::string(), QWidget* owner = nullptr);
  ~TForm1() override;

  // Components other code drives.
  QToolBar* ToolBar1 = nullptr;
  QLabel* PanelMark = nullptr;
  QAction* PanelMarkAction = nullptr;
  QLabel* ScaleLabel1 = nullptr;
  QLineEdit* umPerPixEdit = nullptr;
  QLabel* ScaleLabel2 = nullptr;
  QLabel* MeasuredGaugeLabel = nullptr;
  QWidget* PanelLeft = nullptr;
  QWidget* Panel1 = nullptr;
  QLabel* LabelTitle = nullptr;
  QWidget* PanelImg1 = nullptr;
  TPaintBox* PaintBoxSmall = nullptr;
  TPaintBox* Panel_SU = nullptr;
  TPaintBox* Panel_SD = nullptr;
  TPaintBox* Panel_SL = nullptr;
  TPaintBox* Panel_SR = nullptr;
  QTableWidget* StringGrid1 = nullptr;
  QSplitter* Splitter1 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QWidget* Panel2 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QLabel* LabelNum = nullptr;
  QPushButton* ButtonAbort = nullptr;
  QWidget* PanelImg2 = nullptr;
  TPaintBox* PaintBoxLarge = nullptr;
  QLabel* StatusPanels[5] = {};
  QMenu* FileMenu = nullptr;
  QAction* separator = nullptr;
  QAction* HistFile[8] = {};

  QAction* ActionNew = nullptr;
  QAction* ActionOpen = nullptr;
  QAction* ActionClose = nullptr;
  QAction* ActionSavePrm = nullptr;
  QAction* ActionSaveAs = nullptr;
  QAction* ActionExit = nullptr;
  QAction* ActionCmtEdit = nullptr;
  QAction* ActionMakeParam = nullptr;
  QAction* ActionOption = nullptr;
  QAction* ActionRegMark = nullptr;
  QAction* ActionFullScreen = nullptr;
  QAction* ActionStartCalibrate = nullptr;
  QAction* ActionFinishCalibrate = nullptr;
  QAction* ActionHelp = nullptr;
  QAction* ActionAbout = nullptr;

  // The update handlers of every action (run when the application is idle).
  void ActionUpdate();
  QString StatusText(int panel) const;

  void PaintBoxSmallPaint(QPainter& p);
  void PaintBoxLargePaint(QPainter& p);

  // CImgMngUi
  void ShowProgressPanel(bool show) override;
  void SetProgressMax(int max) override;
  void SetProgressPosition(int position) override;
  void SetProgressLabel(const char* cp932) override;
  void ProcessMessages() override;
  void SetTitleText(const char* cp932) override;
  void SetCommentText(const char* cp932) override;
  void* OwnerWindow() override { return static_cast<QWidget*>(this); }

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

  void UiSetCaption(const std::string& utf8) override;
  void UiSetStatus(int panel, const std::string& utf8) override;
  void UiRepaintOverview() override;
  void UiRepaintDetail() override;
  void UiClearTitleAndComment() override;
  void UiSetGridCell(int row, int col, const std::string& utf8) override;
  void UiScrollGridTop() override;
  void UiSetPanelMarkColor(std::uint32_t color) override;
  void UiSetOverviewPanelRunning(bool running) override;
  void UiFocusMemo() override;
  TRect UiOverviewScreenRect() override;
  TRect UiDetailScreenRect() override;
  TRect UiMarkGridScreenRect() override;
  void UiOverviewBoxSize(int* width, int* height) override;
  void UiDetailBoxSize(int* width, int* height) override;
  void UiOverviewToScreen(int x, int y, int* sx, int* sy) override;
  bool UiRunNewStackDialog(PrmRecord* out) override;
  void UiShowDialog(int which) override;
  void UiBringToFront() override;
  void UiRequestClose() override;
  void UiAcceptDrops() override;

 private:
  // HistoryMenu
  void SetSeparatorVisible(bool visible) override;
  void SetItemVisible(int n, bool visible) override;
  void SetItemCaption(int n, const std::string& captionCp932) override;

  void BuildLayout();
  void BuildActions();

  // ---- Marks and the parameter-set builder ----
  int UiMarkGridRowAt(int x, int y) override;
  void UiShowAbortButton(bool show) override;
  void BuildMarkHandlers();
  // ---- end of marks and the parameter-set builder ----

  // ---- Measuring line, full screen, export, options ----
  void SetUpMeasureWiring();
  QWidget* DetailSurface() const;  // the full-screen dialog while it shows the view
  void UiSetMeasuredText(const std::string& utf8) override;
  void UiSetScaleText(const std::string& utf8) override;
  void UiSetDetailCursorHidden(bool hidden) override;
  void UiReleaseDetailMouse() override;
  bool UiRunCalibrateDialog() override;
  bool UiRunOptionDialog() override;
  // ---- end of measuring line, full screen, export, options ----
  QTimer* idleTimer_ = nullptr;
  bool created_ = false;
};

extern TForm1* Form1;

// The fonts that stand in for the designed ones, at a pixel size.
QFont UiFont(int pixelSize);
QFont UiMonoFont(int pixelSize);
