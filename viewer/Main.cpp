/*
 * Drives the main window of a viewer for image stacks: it loads a stack through ImgMng, shows a
 * reduced overview beside a detail view of one focus level, and handles marks, a measuring line
 * and export. TForm1Core holds the state and the decisions and calls the Ui functions of TForm1,
 * the Qt form, which turns widget events back into TForm1Core handlers. Moving in the overview,
 * zooming and changing focus lead to UpdateView, which derives the source window, renders FViewImg
 * and repaints. FBusy, FLoaded and FStarted gate the handlers; a close requested while FBusy is
 * set is postponed until the load ends.
 */
#include "Main.h"

// ---- Imaging toolkit binding ----

namespace {
// The viewer calls only these; the scanner, printing and effect modules are loaded for completeness
// and nothing is looked up in them.
const char* const kIk6ComNames[] = {"IKGetImageType", "IKFreeMemory"};
const char* const kIk6FileNames[] = {"IKFileLoad"};
// These indexes must follow the order of the name arrays above: LoadImageDuz puts the address of
// name i in slot i, and the getters cast the slot they pick to a function type without checking
// it.
enum { kGetImageType = 0, kFreeMemory = 1 };
enum { kFileLoad = 0 };
}  // namespace

plat::FARPROC Ik6ComSlots[2] = {};
plat::FARPROC Ik6FileSlots[1] = {};

// The count bounds both the name array and the slot array of its row, so the three must change
// together. A count of 0 skips the slot loops, and the library is then only held loaded.
ImageDuzModule ImageDuzModules[kImageDuzModuleCount] = {
    {"IK6COM.DLL", kIk6ComNames, 2, Ik6ComSlots, nullptr},
    {"IK6FILE.DLL", kIk6FileNames, 1, Ik6FileSlots, nullptr},
    {"IK6SCAN.DLL", nullptr, 0, nullptr, nullptr},
    {"IK6PRINT.DLL", nullptr, 0, nullptr, nullptr},
    {"IK6EFFECT.DLL", nullptr, 0, nullptr, nullptr},
};

// Null until LoadImageDuz has found both the library and the name, and null again after
// FreeImageDuz, so a caller has to test the result before calling through it.
IKFileLoadProc ImageDuzFileLoad() { return reinterpret_cast<IKFileLoadProc>(Ik6FileSlots[kFileLoad]); }
IKGetImageTypeProc ImageDuzGetImageType() {
  return reinterpret_cast<IKGetImageTypeProc>(Ik6ComSlots[kGetImageType]);
}
IKFreeMemoryProc ImageDuzFreeMemory() { return reinterpret_cast<IKFreeMemoryProc>(Ik6ComSlots[kFreeMemory]); }

// Can be called again: a library that failed before is then tried once more. A missing library is
// not reported here; its slots stay null and the loop goes on with the next row.
void LoadImageDuz() {
  for (ImageDuzModule& m : ImageDuzModules) {
    if (m.Handle != nullptr) continue;  // never loaded twice
    for (int i = 0; i < m.NameCount; ++i) m.Slots[i] = nullptr;
    m.Handle = plat::LoadLibrary(m.FileName);
    if (m.Handle == nullptr) continue;
    for (int i = 0; i < m.NameCount; ++i) m.Slots[i] = plat::GetProcAddress(m.Handle, m.Names[i]);
  }
}

// The slots are cleared before the library is released, so that no getter hands out an address
// inside unloaded code. A second call finds null handles and frees nothing twice.
void FreeImageDuz() {
  for (ImageDuzModule& m : ImageDuzModules) {
    for (int i = 0; i < m.NameCount; ++i) m.Slots[i] = nullptr;
    if (m.Handle != nullptr) plat::FreeLibrary(m.Handle);
    m.Handle = nullptr;
  }
}

// ---- Main window: logic ----

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "AppTitle.h"
#include "Boardio.h"
#include "Env.h"
#include "platform/user/cp932.h"
#include "platform/user/cursor.h"
#include "platform/user/filedlg.h"
#include "platform/user/msgbox.h"
#include "platform/user/pointer.h"
#include "platform/user/shell.h"

TForm1Core* Form1Core = nullptr;

namespace {
const char kBaseTitle[] = "ゼルモーラ";
const char kNewStackPrefix[] = "(新規作成) - ";
const char kPrmFilterText[] = "パラメータ（.mic）";

// Text that cannot be converted becomes an empty string, so callers show a blank instead of
// failing.
std::string toUtf8(const std::string& cp932) {
  auto u = plat::Cp932ToUtf8(cp932);
  return u ? *u : std::string();
}

struct ZoomRow {
  int zoom;
  const char* label;
  int shift;  // > 0: enlarge by 2^shift; < 0: reduce by 2^-shift
};
// zoom is the scale in thousandths and must agree with shift, as 1000 / 8 = 125 does with -3.
// ApplyZoom scales by shift while the measuring line scales by zoom; a row where the two differ
// would set the line off from the picture.
constexpr ZoomRow kZoomTable[] = {{125, " x1/8", -3}, {250, " x1/4", -2}, {500, " x1/2", -1}, {1000, " x1", 0},
                                  {2000, " x2", 1},    {4000, " x4", 2},    {8000, " x8", 3}};
const ZoomRow* findZoom(int zoom) {
  for (const ZoomRow& r : kZoomTable)
    if (r.zoom == zoom) return &r;
  return nullptr;
}
}  // namespace

const char* ZoomLabel(int zoom) {
  const ZoomRow* r = findZoom(zoom);
  return r ? r->label : "";
}

// Doubles the zoom up to 4000, although the table also knows 8000. Other values come back
// unchanged, which ZoomTo takes as nothing to do.
int ZoomInStep(int zoom) {
  switch (zoom) {
    case 125: return 250;
    case 250: return 500;
    case 500: return 1000;
    case 1000: return 2000;
    case 2000: return 4000;
    default: return zoom;
  }
}

// Counterpart of ZoomInStep with 250 as its lower end; 125 is in the table, but no step leads to
// it.
int ZoomOutStep(int zoom) {
  switch (zoom) {
    case 4000: return 2000;
    case 2000: return 1000;
    case 1000: return 500;
    case 500: return 250;
    default: return zoom;
  }
}

// Image pixels per overview pixel. Each ratio is rounded and the larger one taken for both
// directions, which keeps the proportions: 3000 x 2000 in a box of 230 x 184 gives 13 and 11, so
// 13. The result is at least 1 because others divide by it.
int CalcOverviewStep(int imageWidth, int imageHeight, int boxWidth, int boxHeight) {
  if (boxWidth <= 0 || boxHeight <= 0) return 1;
  const int sx = static_cast<int>(std::trunc(static_cast<double>(imageWidth) / boxWidth + 0.5));
  const int sy = static_cast<int>(std::trunc(static_cast<double>(imageHeight) / boxHeight + 0.5));
  const int step = std::max(sx, sy);
  return step < 1 ? 1 : step;
}

// Fits the source window to the zoom around its centre: the origin goes to the centre of the old
// window, then back by half of the new one. With SrcLeft 0, SrcWidth 640, ViewWidth 640 and zoom
// 500 the centre is 320, SrcWidth becomes 1280 and SrcLeft -320, so the origin may lie outside the
// image.
const char* ApplyZoom(int zoom, TViewGeometry* g) {
  g->SrcLeft += g->SrcWidth >> 1;
  g->SrcTop += g->SrcHeight >> 1;
  // An unknown zoom leaves the extents alone; the two half-size moves then cancel out and the
  // label is empty.
  const ZoomRow* r = findZoom(zoom);
  if (r) {
    if (r->shift <= 0) {
      g->SrcWidth = g->ViewWidth << -r->shift;
      g->SrcHeight = g->ViewHeight << -r->shift;
    } else {
      // Enlarging trims the view to whole source pixels: at 4000 a view 641 wide takes 641 >> 2 =
      // 160 source pixels and is cut to 160 << 2 = 640. UpdateView resizes FViewImg to match.
      g->SrcWidth = g->ViewWidth >> r->shift;
      g->SrcHeight = g->ViewHeight >> r->shift;
      g->ViewWidth = g->SrcWidth << r->shift;
      g->ViewHeight = g->SrcHeight << r->shift;
    }
  }
  g->SrcLeft -= g->SrcWidth >> 1;
  g->SrcTop -= g->SrcHeight >> 1;
  return r ? r->label : "";
}

// Most editing commands need a loaded stack and no running load, and SavePrm needs unsaved
// changes. StartCalibrate and FinishCalibrate exclude each other through c, so at most one of them
// is enabled.
TActionEnables ComputeActionEnables(int loaded, int busy, int modified, int calibrating) {
  const bool l = loaded != 0, b = busy != 0, m = modified != 0, c = calibrating != 0;
  TActionEnables e{};
  e.New = e.Open = e.Exit = e.Option = e.About = !b;
  e.Close = e.CmtEdit = e.MakeParam = e.RegMark = l && !b;
  e.SavePrm = l && m;
  e.SaveAs = l;
  e.FullScreen = l;
  e.StartCalibrate = l && !c;
  e.FinishCalibrate = l && c;
  e.Help = true;
  return e;
}

std::string MakeCaption(bool loaded, const std::string& prmFileNameCp932, const std::string& baseTitleUtf8) {
  if (!loaded) return baseTitleUtf8;
  // A loaded stack without a name is a new one: CloseImageSet clears the name and OpenParamFile
  // sets none when it is given null.
  if (prmFileNameCp932.empty()) return kNewStackPrefix + baseTitleUtf8;
  // Searching the bytes for a slash works in CP932, because the second byte of a two-byte
  // character never has the value 0x2F.
  const std::size_t slash = prmFileNameCp932.find_last_of('/');
  const std::string name = slash == std::string::npos ? prmFileNameCp932 : prmFileNameCp932.substr(slash + 1);
  return toUtf8(name) + " - " + baseTitleUtf8;
}

// Computes the overview's marks and frame in overview pixels, apart from any painter. The marks
// end at the first unused slot, and a null marks pointer gives none.
TOverviewPaint BuildOverviewPaint(bool hasPixels, const MarkRecord* marks, int step, int srcLeft, int srcTop,
                                  int srcWidth, int srcHeight, int fontHeight) {
  TOverviewPaint p;
  p.HasPixels = hasPixels;
  if (step < 1) step = 1;
  const int h = std::abs(fontHeight) / 2;
  const CEnv* env = pEnv;
  for (int i = 0; marks && i < PrmMarkCount; ++i) {
    const MarkRecord& m = marks[i];
    if (m.Used == 0) break;
    TOverviewMark om;
    // Moves the corner of the label up and left by half the font height, so that the number sits
    // about the marked point: X 2600 at step 13 with a font height of 16 gives 200 - 8 = 192.
    om.X = m.X / step - h;
    om.Y = m.Y / step - h;
    om.Text = std::to_string(i + 1);
    // A colour index that no table holds draws in the first pair rather than reading past the tables.
    const int c = (m.Color >= 0 && m.Color < 8) ? m.Color : 0;
    // Without an environment the number is drawn white on red; the values hold blue in the high
    // byte, so 0x0000FF is red.
    om.TextColor = env ? env->MarkTextColor[c] : 0xFFFFFF;
    om.BackColor = env ? env->MarkColor[c] : 0x0000FF;
    p.Marks.push_back(om);
  }
  p.Frame.Left = srcLeft / step;
  p.Frame.Top = srcTop / step;
  // Taken from the last source pixel inside the window, hence the - 1: left 100, width 1280 and
  // step 10 give a frame from 10 to 1379 / 10 = 137.
  p.Frame.Right = (srcLeft + srcWidth - 1) / step;
  p.Frame.Bottom = (srcTop + srcHeight - 1) / step;
  return p;
}

// The cells follow the order of the headings in FormCreate. Slot and focus count from 0 in the
// record and from 1 on the screen.
std::vector<std::string> MarkGridRow(int slot, const MarkRecord& m) {
  char x[16], y[16];
  std::snprintf(x, sizeof x, "%5d", static_cast<int>(m.X));
  std::snprintf(y, sizeof y, "%5d", static_cast<int>(m.Y));
  const char* zoom = "";
  // Labels the zooms that the mouse steps move between; another value, such as 125 or 8000, leaves
  // the cell blank.
  switch (m.Zoom) {
    case 250: case 500: case 1000: case 2000: case 4000: zoom = ZoomLabel(m.Zoom); break;
    default: break;
  }
  char note[MarkNoteSize + 1] = {};
  std::memcpy(note, m.Note, MarkNoteSize);  // a note without its NUL stops at the field's end
  return {std::to_string(slot + 1), x, y, " " + std::to_string(m.Focus + 1), zoom, toUtf8(note)};
}

// pEnv is owned from here until the destructor deletes it, so two cores must not exist at once:
// the second would replace the first one's environment.
TForm1Core::TForm1Core(const std::string& envExePathUtf8) : envExePath_(envExePathUtf8) {
  pEnv = envExePath_.empty() ? new CEnv() : new CEnv(envExePath_);
  Form1Core = this;
}

// The globals are cleared only while they still point here, so that a form which has taken them
// over keeps them.
TForm1Core::~TForm1Core() {
  if (Form1Core == this) Form1Core = nullptr;
  if (ImgMng.MainForm == this) ImgMng.MainForm = nullptr;
  delete pEnv;
  pEnv = nullptr;
}

// Called from TForm1's constructor and not from TForm1Core's, because the Ui calls reach the
// form's overrides only once construction has got as far as TForm1.
void TForm1Core::FormCreate() {
  UiAcceptDrops();
  LoadImageDuz();
  pEnv->Load();
  FBaseTitle = kBaseTitle;
  SetAppTitle(FBaseTitle);
  UiSetCaption(FBaseTitle);
  ImgMng.MainForm = this;
  FViewWidth = kMonitorWidth;
  FViewHeight = kMonitorHeight;
  FViewImg.Create(FViewWidth, FViewHeight, 24);
  int w = 0, h = 0;
  // The box has its final size here because BuildLayout has already laid the window out. A
  // different size is reported but does not stop the start.
  UiDetailBoxSize(&w, &h);
  if (w != kMonitorWidth || h != kMonitorHeight) {
    plat::MsgBoxRequest r;
    r.caption = AppTitle();
    r.text = " PaintBox サイズ640*480になっていないとNTSCOUT はNG";
    plat::MessageBoxes().Show(r);
  }
  static const char* const kHeader[6] = {" No.", " X", " Y", "焦点", "倍率", " 注釈"};
  for (int c = 0; c < 6; ++c) UiSetGridCell(0, c, kHeader[c]);
}

// Called on activation and after showing, but does its work once. The flag is set before the work
// because a message box or a load can bring another activation while this call is still running.
void TForm1Core::FormActivate() {
  if (activated_) return;
  activated_ = true;
  BoardOpen();
  if (CommandLineFile.empty()) return;
  // The shell hands an absolute path; one typed by hand is taken from the folder the program started in,
  // so that the recent list keeps a name that still works from elsewhere.
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(CommandLineFile, ec);
  if (ec || !std::filesystem::is_regular_file(abs, ec)) return;  // a folder is no file to open
  // Steps such as ".." are resolved first, so that /data/x/../a.mic is remembered as /data/a.mic.
  auto cp = plat::Utf8ToCp932(abs.lexically_normal().string());
  if (!cp) {
    plat::MsgBoxRequest r;
    r.caption = AppTitle();
    r.text = "ファイル名に使えない文字が含まれているため開けません。";
    r.icon = plat::MsgIcon::Exclamation;
    plat::MessageBoxes().Show(r);
    return;
  }
  OpenParamFile(cp->c_str());
}

// True lets the window close. Board, settings and libraries are given up only after
// ConfirmSaveChanges has agreed, so a cancelled close leaves them in use.
bool TForm1Core::FormCloseQuery() {
  if (FBusy) {
    // Nothing may be torn down under the running load: stop it, and close once it has ended.
    pEnv->AbortLoad = 1;
    FModified = 0;
    // RequestPendingClose picks this up at the end of the load and asks for the close again, which
    // brings a new call here with FBusy at 0.
    closePending_ = true;
    return false;
  }
  if (ConfirmSaveChanges() == 1) return false;
  BoardClose();
  pEnv->Save();
  FreeImageDuz();
  return true;
}

TActionEnables TForm1Core::ActionEnables() const {
  return ComputeActionEnables(FLoaded, FBusy, FModified, FCalibrating);
}

void TForm1Core::SetCaptionAndTitle(bool loaded) {
  const std::string caption = MakeCaption(loaded, FPrmFileName, FBaseTitle);
  SetAppTitle(caption);
  UiSetCaption(caption);
}

// ---- File commands ----

int TForm1Core::OpenParamFile(const char* nameCp932) {
  // Loads a stack from a parameter file, or from FPrm when the name is null. Returns 0 once the
  // stack is shown and -1 when a load is already running or this one is given up. It does not ask
  // about unsaved changes; callers do that first.
  if (FBusy) return -1;
  const std::string name = nameCp932 ? nameCp932 : "";  // the caller's buffer may be ours
  FBusy = 1;
  // Clears FPrmFileName and FModified, so both can only be set for the new stack after this call.
  CloseImageSet();
  if (nameCp932) FPrmFileName = name;
  ShowProgressPanel(true);
  SetProgressPosition(0);
  plat::Cursor().Set(plat::CursorShape::Wait);
  int r;
  if (nameCp932) {
    r = ImgMng.LoadImageSet(FPrmFileName.c_str());
  } else {
    ImgMng.SetPrm(&FPrm);
    r = ImgMng.LoadImageSet(nullptr);
    FModified = 1;
  }
  // Result 1 still shows the stack but counts it as changed, so that closing it offers to save.
  // Any result other than 0 and 1 gives the load up.
  if (r == 1) FModified = 1;
  if (r != 0 && r != 1) return AbandonLoad();
  BuildOverview();
  if (nameCp932) {
    AddHistoryFile(FPrmFileName.c_str());
    MakeHistoryMenu();
  }
  SetCaptionAndTitle(true);
  FillMarkGrid(ImgMng.Prm.Mark);
  UiSetPanelMarkColor(clBlue);
  // FBusy and FLoaded are settled before IDM_STARTClick, because its first render goes through
  // PaintBoxSmallMouseMove, which returns at once when ViewLive() does not hold.
  FBusy = 0;
  FLoaded = 1;
  plat::Cursor().Set(plat::CursorShape::Default);
  IDM_STARTClick();
  ShowProgressPanel(false);
  if (nameCp932) {
    const std::size_t slash = FPrmFileName.find_last_of('/');
    // Keeps the slash, so /data/a.mic gives /data/, the folder in which the next file dialog
    // starts.
    if (slash != std::string::npos) pEnv->PrmPath = FPrmFileName.substr(0, slash + 1);
  }
  RequestPendingClose();
  return 0;
}

// Common failure path of OpenParamFile and ReloadImageSet. CloseImageSet clears FModified, so no
// save is offered for a stack that did not load, and a postponed close is taken up last, with
// FBusy already down.
int TForm1Core::AbandonLoad() {
  plat::Cursor().Set(plat::CursorShape::Default);
  CloseImageSet();
  FBusy = 0;
  ShowProgressPanel(false);
  RequestPendingClose();
  return -1;
}

// Run after each successful load. The step found here is what later converts between overview and
// image coordinates, so the marks, the frame and the pointer position all depend on it.
void TForm1Core::BuildOverview() {
  int w = 0, h = 0, bw = 0, bh = 0;
  // Image 0 that did not load has no size: the step then stays 1, an overview at full resolution cut
  // at the box.
  if (ImgMng.GetImageSize(0, &w, &h) != 0) w = h = 0;
  UiOverviewBoxSize(&bw, &bh);
  FOverviewStep = CalcOverviewStep(w, h, bw, bh);
  ImgMng.MakeOverview(FOverviewStep);
  CImg* ov = nullptr;
  ImgMng.GetOverviewImage(&ov);
  FOverviewImg = ov;
}

// The flag is cleared first, so that one postponed close is requested once only.
void TForm1Core::RequestPendingClose() {
  if (!closePending_) return;
  closePending_ = false;
  UiRequestClose();
}

// Brings the viewer back to its empty state, which is also the first step of opening another
// stack. Unsaved changes are dropped without a question; ConfirmSaveChanges has to come before it
// where that matters.
int TForm1Core::CloseImageSet() {
  SetAppTitle(FBaseTitle);
  UiSetCaption(FBaseTitle);
  UiClearTitleAndComment();
  ImgMng.FreeAll();
  UiSetStatus(3, "");
  UiSetStatus(2, "");
  UiSetStatus(1, "");
  // Both flags drop before the repaints below, because those run the paint handlers at once and
  // the images are already freed.
  FLoaded = 0;
  FStarted = 0;
  UiRepaintOverview();
  UiRepaintDetail();
  for (int row = 1; row <= PrmMarkCount; ++row)
    for (int c = 0; c < 6; ++c) UiSetGridCell(row, c, "");
  UiScrollGridTop();
  FPrmFileName.clear();
  FModified = 0;
  FMarkCount = 0;
  UiSetPanelMarkColor(clSilver);
  UiSetOverviewPanelRunning(false);
  return 0;
}

// Starts navigation on a loaded stack at the first focus and half size, centred on the middle of
// the overview box. Focus and zoom are set before the call to PaintBoxSmallMouseMove, which
// renders with them.
void TForm1Core::IDM_STARTClick() {
  CalcOverviewScreenRect();
  CalcDetailScreenRect();
  FStarted = 1;
  const int cx = (FOverviewRect.Left + FOverviewRect.Right) / 2;
  const int cy = (FOverviewRect.Top + FOverviewRect.Bottom) / 2;
  plat::Pointer().SetPos(cx, cy);
  FFocus = 0;
  FZoom = 500;
  // The centre must not wait for a mouse move that a platform without a movable pointer never sends.
  PaintBoxSmallMouseMove(this, 0, cx - FOverviewRect.Left, cy - FOverviewRect.Top);
  // No row is selected in a fresh view, so the first click on a row jumps to its mark and does not
  // zoom.
  FSelMarkRow = -1;
  UiSetOverviewPanelRunning(true);
  UiFocusMemo();
}

// 0 lets the caller go on, 1 makes it stop; closing the message box by any way other than Yes or
// No counts as stop.
int TForm1Core::ConfirmSaveChanges() {
  if (FModified == 0) return 0;
  plat::MsgBoxRequest r;
  r.caption = AppTitle();
  r.text = "データが変更されています。保存しますか？";
  r.buttons = plat::MsgButtons::YesNoCancel;
  switch (plat::MessageBoxes().Show(r)) {
    case plat::MsgResult::Yes:
      ActionSavePrmExecute();
      // A flag that is still set means the save failed or its dialog was cancelled; the caller
      // then stops, so the changes are not lost.
      return FModified ? 1 : 0;
    case plat::MsgResult::No:
      return 0;
    default:
      return 1;
  }
}

int TForm1Core::OpenHistoryFile(int n) {
  char buffer[256] = {};
  // When the entry cannot be fetched, the list is purged and the menu rebuilt before giving up,
  // and the user is not asked to save for nothing.
  if (GetHistoryFile(buffer, n) != 0) {
    PurgeHistory();
    MakeHistoryMenu();
    return -1;
  }
  if (ConfirmSaveChanges() == 1) return -1;
  return OpenParamFile(buffer);
}

void TForm1Core::WMDropFiles(const std::vector<std::string>& pathsUtf8) {
  if (pathsUtf8.empty()) return;
  auto cp = plat::Utf8ToCp932(pathsUtf8.front());
  // Only the first dropped path is used, and a drop during a load ends in OpenParamFile's busy
  // test.
  if (ConfirmSaveChanges() == 1) return;
  if (!cp) {
    plat::MsgBoxRequest r;
    r.caption = AppTitle();
    r.text = "ファイル名に使えない文字が含まれているため開けません。";
    r.icon = plat::MsgIcon::Exclamation;
    plat::MessageBoxes().Show(r);
    return;
  }
  // 255 bytes is also what the buffer of 256 in OpenHistoryFile holds beside its NUL.
  const std::string path = plat::Cp932Cut(*cp, 255);
  UiBringToFront();
  OpenParamFile(path.c_str());
}

namespace {
// Opening and saving share the filter and the start folder; opening requires an existing file,
// while saving asks before it overwrites one.
plat::FileDialogRequest prmDialog(plat::FileDialogKind kind, const void* owner) {
  plat::FileDialogRequest r;
  r.kind = kind;
  r.owner = owner;
  r.filterText = kPrmFilterText;
  r.filterPattern = "*.mic";
  r.defaultExtension = "mic";
  r.initialFolder = toUtf8(pEnv->PrmPath);
  if (kind == plat::FileDialogKind::Open) {
    r.fileName = "*.mic";
    r.mustExist = true;
  } else {
    r.confirmOverwrite = true;
  }
  return r;
}

// The chosen path in CP932; a name without that form is refused with a message.
bool chosenCp932(const plat::FileDialogResult& res, std::string* out) {
  if (!res.chosen) return false;
  auto cp = plat::Utf8ToCp932(res.path);
  if (!cp) {
    plat::MsgBoxRequest r;
    r.caption = AppTitle();
    r.text = "ファイル名に使えない文字が含まれているため扱えません。";
    r.icon = plat::MsgIcon::Exclamation;
    plat::MessageBoxes().Show(r);
    return false;
  }
  *out = *cp;
  return true;
}
}  // namespace

void TForm1Core::ActionNewExecute() {
  if (ConfirmSaveChanges() == 1) return;
  // The old stack goes before the dialog appears, so cancelling the dialog leaves the viewer
  // empty.
  CloseImageSet();
  PrmRecord rec{};
  if (UiRunNewStackDialog(&rec)) {
    FPrm = rec;
    OpenParamFile(nullptr);
  }
}

void TForm1Core::ActionOpenExecute() {
  if (ConfirmSaveChanges() == 1) return;
  std::string path;
  if (chosenCp932(plat::FileDialogs().Show(prmDialog(plat::FileDialogKind::Open, OwnerWindow())), &path))
    OpenParamFile(path.c_str());
}

void TForm1Core::ActionCloseExecute() {
  if (ConfirmSaveChanges() != 1) CloseImageSet();
}

void TForm1Core::ActionSavePrmExecute() {
  if (FPrmFileName.empty()) {
    ActionSaveAsExecute();
    return;
  }
  // A failed save leaves FModified set, which is how ConfirmSaveChanges learns of it.
  if (ImgMng.SavePrm(FPrmFileName.c_str()) != 0) return;
  FModified = 0;
  AddHistoryFile(FPrmFileName.c_str());
  MakeHistoryMenu();
}

void TForm1Core::ActionSaveAsExecute() {
  std::string path;
  if (!chosenCp932(plat::FileDialogs().Show(prmDialog(plat::FileDialogKind::Save, OwnerWindow())), &path))
    return;
  if (ImgMng.SavePrm(path.c_str()) != 0) return;
  FModified = 0;
  AddHistoryFile(path.c_str());
  MakeHistoryMenu();
  // The new name is taken over only once the file is written, so after a failure the stack keeps
  // its old name and title.
  FPrmFileName = path;
  SetCaptionAndTitle(FLoaded != 0);
}

// Only asks for the stop. The window is put in order by the load function that is running, once
// LoadImageSet has returned to it.
void TForm1Core::ButtonAbortClick() {
  pEnv->AbortLoad = 1;
  FModified = 0;
}

void TForm1Core::ActionExitExecute() { UiRequestClose(); }
void TForm1Core::ActionOptionExecute() {
  // The accepted options may touch the settings that PanelImg2Resize reads, so the view is sized
  // again and, when started, rendered.
  if (UiRunOptionDialog()) PanelImg2Resize();
}
void TForm1Core::ActionFullScreenExecute() { UiShowDialog(kDlgFullScreen); }
void TForm1Core::ActionAboutExecute() { UiShowDialog(kDlgVersion); }

void TForm1Core::ActionStartCalibrateExecute() {
  FCalibrating = 1;
  UiRepaintDetail();
}

void TForm1Core::ActionFinishCalibrateExecute() {
  FCalibrating = 0;
  UiRepaintDetail();
}

void TForm1Core::ActionHelpExecute() { plat::Shell().Open(toUtf8(pEnv->ExeDir) + "Help/index.htm"); }

// ---- View and navigation ----

void TForm1Core::UpdateView() {
  // Passing the stored window through ApplyZoom keeps its centre even when the zoom is unchanged,
  // so a caller that moves the view needs to set only FSrcLeft and FSrcTop, using the extent as it
  // stands.
  TViewGeometry g{FSrcLeft, FSrcTop, FSrcWidth, FSrcHeight, FViewWidth, FViewHeight};
  const char* label = ApplyZoom(FZoom, &g);
  FSrcLeft = g.SrcLeft;
  FSrcTop = g.SrcTop;
  FSrcWidth = g.SrcWidth;
  FSrcHeight = g.SrcHeight;
  FViewWidth = g.ViewWidth;
  FViewHeight = g.ViewHeight;
  // The renderer fills its destination whole; a buffer larger than the view would keep stale rows and
  // be painted with the wrong row length.
  if (!FViewImg.Valid || FViewImg.Width != FViewWidth || FViewImg.Height != FViewHeight)
    FViewImg.Create(FViewWidth, FViewHeight, 24);
  // MakeViewImage receives only the destination; origin, extent, zoom and focus have to be in
  // ImgMng before it runs.
  ImgMng.SetSrcOrigin(FSrcLeft, FSrcTop);
  ImgMng.SetSrcExtent(FSrcWidth, FSrcHeight);
  ImgMng.SetZoom(FZoom);
  ImgMng.SetFocus(FFocus);
  ImgMng.MakeViewImage(&FViewImg);
  ++RenderCount;
  if (pEnv->NtscOut && FViewImg.Valid) BoardSendImage(FViewImg.Bits);
  UiSetStatus(2, label);
  UiSetStatus(1, " 焦点：" + std::to_string(FFocus + 1) + "/" + std::to_string(ImgMng.Count));
  // The line is fixed to the image, so its view coordinates must follow the new window before the
  // repaint draws it.
  if (FLineShown) LineToViewCoords();
  UiRepaintDetail();
  UiRepaintOverview();
}

void TForm1Core::ZoomIn() { ZoomTo(ZoomInStep(FZoom)); }
void TForm1Core::ZoomOut() { ZoomTo(ZoomOutStep(FZoom)); }

// At either end of the zoom steps the same value comes back, and no render is spent on it.
void TForm1Core::ZoomTo(int zoom) {
  if (!ViewLive() || zoom == FZoom) return;
  FZoom = zoom;
  UpdateView();
}

// With a sender, x and y are overview pixels; with null they are image pixels, as
// StringGrid1MouseDown passes them for a mark. At step 13, overview x 100 is image x 1300.
// Dividing by the step relies on CalcOverviewStep never giving less than 1.
void TForm1Core::PaintBoxSmallMouseMove(const void* sender, TShiftState, int x, int y) {
  if (!ViewLive()) return;
  int ix, iy;
  if (sender) {
    FOverviewX = x;
    FOverviewY = y;
    ix = x * FOverviewStep;
    iy = y * FOverviewStep;
  } else {
    ix = x;
    iy = y;
    FOverviewX = x / FOverviewStep;
    FOverviewY = y / FOverviewStep;
  }
  FCenterX = ix;
  FCenterY = iy;
  // Uses the extent of the last render. If the zoom has changed since, ApplyZoom adds this half
  // back and takes off half of the new extent, so the centre stays at ix.
  FSrcLeft = ix - FSrcWidth / 2;
  FSrcTop = iy - FSrcHeight / 2;
  UiSetStatus(3, " 中心 X: " + std::to_string(ix) + " Y: " + std::to_string(iy));
  UpdateView();
  // Tells StringGrid1MouseDown that the view may no longer rest on the selected mark; after its
  // own jump that handler clears the flag again.
  FViewMoved = 1;
}

void TForm1Core::PaintBoxSmallMouseDown(const void*, TMouseButton button, TShiftState, int, int) {
  if (!ViewLive()) return;
  switch (button) {
    case mbLeft: ZoomIn(); break;
    case mbRight: ZoomOut(); break;
    // The middle button carries the pointer between the views: from here to the middle of the
    // detail view, and in PaintBoxLargeMouseDown back to the last overview position.
    case mbMiddle: {
      CalcDetailScreenRect();
      plat::Pointer().SetPos((FDetailRect.Left + FDetailRect.Right) / 2, (FDetailRect.Top + FDetailRect.Bottom) / 2);
      break;
    }
  }
}

void TForm1Core::PaintBoxLargeMouseDown(const void*, TMouseButton button, TShiftState shift, int x, int y) {
  if (!FLoaded || !FStarted || FBusy || !FViewImg.Valid) return;
  switch (button) {
    case mbLeft: LineMouseDown(shift, x, y); break;  // the measuring line, else ZoomIn
    case mbRight: ZoomOut(); break;
    case mbMiddle: {
      int sx = 0, sy = 0;
      UiOverviewToScreen(FOverviewX, FOverviewY, &sx, &sy);
      plat::Pointer().SetPos(sx, sy);
      break;
    }
  }
}

// Turning down lowers the focus and turning up raises it, within 0 and Count - 1. A null handled
// pointer is allowed.
void TForm1Core::FormMouseWheel(int wheelDelta, bool* handled) {
  if (!ViewLive()) return;
  if (wheelDelta < 0)
    FFocus = std::max(FFocus - 1, 0);
  else
    FFocus = std::min(FFocus + 1, ImgMng.Count - 1);
  // With no images Count - 1 is -1, and the focus must not go below 0.
  if (FFocus < 0) FFocus = 0;
  UpdateView();
  if (handled) *handled = true;
}

void TForm1Core::FormKeyDown(int key, TShiftState shift) {
  if (!ViewLive()) return;
  int px = 0, py = 0;
  plat::Pointer().GetPos(&px, &py);
  const bool ctrl = (shift & ssCtrl) != 0;
  switch (key) {
    // Tab moves the pointer and not the keyboard focus: from the overview to the detail view, from
    // there to the last overview position, and from the mark list to the selected mark. Elsewhere
    // the pointer stays.
    case VK_TAB:
      if (IsInOverview(px, py)) {
        CalcDetailScreenRect();
        plat::Pointer().SetPos((FDetailRect.Left + FDetailRect.Right) / 2, (FDetailRect.Top + FDetailRect.Bottom) / 2);
      } else if (IsInDetail(px, py)) {
        int sx = 0, sy = 0;
        UiOverviewToScreen(FOverviewX, FOverviewY, &sx, &sy);
        plat::Pointer().SetPos(sx, sy);
      } else if (IsInMarkGrid(px, py)) {
        JumpToSelectedMark();
      }
      break;
    case VK_UP:
      if (FFocus < ImgMng.Count - 1) {
        ++FFocus;
        UpdateView();
      }
      break;
    case VK_DOWN:
      if (FFocus > 0) {
        --FFocus;
        UpdateView();
      }
      break;
    case VK_B:
      if (ctrl) SavePartialImage();
      break;
    case VK_C:
      if (ctrl) {
        FCalibrating = FCalibrating ? 0 : 1;
        UiRepaintDetail();
      }
      break;
    case VK_F:
      if (ctrl) UiShowDialog(kDlgFullScreen);
      break;
    default:
      break;
  }
}

void TForm1Core::PanelImg2Resize() {
  // BoardSendImage gets the pixels without a size, so while the board is open and in use the view
  // is held at the monitor size, whatever the window does. Otherwise it follows the detail box.
  if (pEnv->BoardOpened && pEnv->NtscOut) {
    FViewWidth = kMonitorWidth;
    FViewHeight = kMonitorHeight;
  } else {
    UiDetailBoxSize(&FViewWidth, &FViewHeight);
  }
  FViewImg.Create(FViewWidth, FViewHeight, 24);
  // The new buffer does not hold the picture yet, so a started view is rendered again at once.
  if (FStarted) UpdateView();
}

void TForm1Core::CalcOverviewScreenRect() { FOverviewRect = UiOverviewScreenRect(); }
void TForm1Core::CalcDetailScreenRect() { FDetailRect = UiDetailScreenRect(); }

namespace {
bool inside(const TRect& r, int x, int y) { return r.Left <= x && x <= r.Right && r.Top <= y && y <= r.Bottom; }
}  // namespace

bool TForm1Core::IsInOverview(int x, int y) {
  CalcOverviewScreenRect();
  return inside(FOverviewRect, x, y);
}

bool TForm1Core::IsInDetail(int x, int y) {
  CalcDetailScreenRect();
  return inside(FDetailRect, x, y);
}

bool TForm1Core::IsInMarkGrid(int x, int y) { return inside(UiMarkGridScreenRect(), x, y); }

// An overview without pixels still has its marks and frame; PaintBoxSmallPaint then writes a note
// in place of the picture.
TOverviewPaint TForm1Core::OverviewPaint(int fontHeight) const {
  const bool pixels = FOverviewImg && FOverviewImg->Valid && FOverviewImg->Width > 0 && FOverviewImg->Height > 0;
  return BuildOverviewPaint(pixels, ImgMng.Prm.Mark, FOverviewStep, FSrcLeft, FSrcTop, FSrcWidth, FSrcHeight,
                            fontHeight);
}

// Row i + 1 belongs to slot i even when earlier slots are unused, which StringGrid1MouseDown
// relies on when it reads Mark[row - 1]. The rows are emptied first, since a removed mark would
// otherwise keep its text.
void TForm1Core::FillMarkGrid(const MarkRecord* marks) {
  for (int row = 1; row <= PrmMarkCount; ++row)
    for (int c = 0; c < 6; ++c) UiSetGridCell(row, c, "");
  FMarkCount = 0;
  for (int i = 0; marks && i < PrmMarkCount; ++i) {
    if (marks[i].Used == 0) continue;
    const std::vector<std::string> cells = MarkGridRow(i, marks[i]);
    for (int c = 0; c < 6; ++c) UiSetGridCell(i + 1, c, cells[static_cast<std::size_t>(c)]);
    ++FMarkCount;
  }
}

// ---- Main window: the Qt form ----

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include "DlgFullScreen.h"
#include "DlgMakeParam.h"
#include "DlgMark.h"
#include "DlgOption.h"
#include "VerDlg.h"
#include "platform/user/cp932_qt.h"

TForm1* Form1 = nullptr;

QFont UiFont(int pixelSize) {
  QFont f(QStringLiteral("Noto Sans CJK JP"));
  f.setPixelSize(pixelSize);
  return f;
}

QFont UiMonoFont(int pixelSize) {
  QFont f(QStringLiteral("Noto Sans Mono CJK JP"));
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(pixelSize);
  return f;
}

namespace {
QString qs(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }
QString qcp(const char* cp932) {
  auto s = plat::Cp932ToQString(cp932 ? cp932 : "");
  return s ? *s : QString();
}
// Colours are held with blue in the high byte: 0x0000FF gives red and 0xFF0000 gives blue.
QColor qcolor(std::uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

TShiftState shiftOf(Qt::KeyboardModifiers m) {
  TShiftState s = 0;
  if (m & Qt::ShiftModifier) s |= ssShift;
  if (m & Qt::AltModifier) s |= ssAlt;
  if (m & Qt::ControlModifier) s |= ssCtrl;
  return s;
}

// Extra buttons such as back and forward give false and leave out untouched, so the result must be
// tested before out is read.
bool buttonOf(Qt::MouseButton b, TMouseButton* out) {
  switch (b) {
    case Qt::LeftButton: *out = mbLeft; return true;
    case Qt::RightButton: *out = mbRight; return true;
    case Qt::MiddleButton: *out = mbMiddle; return true;
    default: return false;
  }
}

// 0 stands for a key the view has no use for; eventFilter passes such an event on.
int virtualKeyOf(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_B: return VK_B;
    case Qt::Key_C: return VK_C;
    case Qt::Key_F: return VK_F;
    default: return 0;
  }
}

// The picture of a bottom-up 24-bit image, 1:1 in physical pixels.
QImage pictureOf(const CImg& img, int width, int height, qreal dpr) {
  if (!img.Valid || !img.Bits || width <= 0 || height <= 0) return QImage();
  width = std::min(width, img.Width);
  height = std::min(height, img.Height);
  // The rows are stored bottom first, so the top rows of the picture are the last in memory:
  // showing 478 of 480 rows starts two strides into the buffer.
  const std::uint8_t* top = img.Bits + static_cast<std::ptrdiff_t>(img.Stride) * (img.Height - height);
  // Only wraps the stored rows. The flip below makes a picture with pixels of its own, so img has
  // to stay unchanged only until then.
  QImage stored(top, width, height, img.Stride, QImage::Format_BGR888);
  QImage shown = stored.mirrored(false, true);
  // With a ratio of 2 a picture 640 pixels wide covers 320 logical pixels, which are 640 on the
  // screen.
  shown.setDevicePixelRatio(dpr);
  return shown;
}

TPaintBox* borderPanel(QWidget* parent, const char* name, int w, int h) {
  auto* p = new TPaintBox(parent);
  p->setObjectName(QString::fromLatin1(name));
  p->setAutoFillBackground(true);
  QPalette pal = p->palette();
  pal.setColor(QPalette::Window, qcolor(clSilver));
  p->setPalette(pal);
  if (w) p->setFixedWidth(w);
  if (h) p->setFixedHeight(h);
  return p;
}

// A hidden window's nested layouts wait for the show to place their widgets; this places them now,
// from the window down.
void activateLayouts(QWidget* w) {
  if (QLayout* l = w->layout()) l->activate();
  for (QObject* o : w->children())
    if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow()) activateLayouts(c);
}

constexpr char kStatusHelp[] =
    "マウス操作　拡大率：左右ボタン 　焦点：ホイール    ウインドウ切替：ホイールボタン";
}  // namespace

void TPaintBox::paintEvent(QPaintEvent*) {
  if (!OnPaint) return;
  QPainter p(this);
  OnPaint(p);
}

void TPaintBox::mousePressEvent(QMouseEvent* e) {
  TMouseButton b;
  if (OnMouseDown && buttonOf(e->button(), &b))
    OnMouseDown(b, shiftOf(e->modifiers()), static_cast<int>(e->position().x()), static_cast<int>(e->position().y()));
}

void TPaintBox::mouseMoveEvent(QMouseEvent* e) {
  if (OnMouseMove)
    OnMouseMove(shiftOf(e->modifiers()), static_cast<int>(e->position().x()), static_cast<int>(e->position().y()));
}

void TPaintBox::resizeEvent(QResizeEvent*) {
  if (OnResize) OnResize();
}

TForm1::TForm1(const std::string& envExePathUtf8, QWidget* owner)
    : QMainWindow(owner), TForm1Core(envExePathUtf8) {
  Form1 = this;
  setFont(UiFont(12));
  // The order matters: BuildLayout puts the actions on the tool bar, SetHistoryMenu hands out the
  // menu items made by BuildActions, and FormCreate needs the labels, the list and the laid-out
  // detail box.
  BuildActions();
  BuildLayout();
  SetHistoryMenu(this);
  FormCreate();
  // FormCreate's steps that are the widgets' own.
  PanelMarkAction->setVisible(true);
  umPerPixEdit->setText(qs(FormatIniNumber(pEnv->umPerPix)));
  // Stays off until the first ActionUpdate sets it from the state.
  ActionFullScreen->setEnabled(false);
  idleTimer_ = new QTimer(this);
  connect(idleTimer_, &QTimer::timeout, this, &TForm1::ActionUpdate);
  idleTimer_->start(50);
  // Installed on the application, so that keys and the wheel reach the view whichever child widget
  // has the focus or the pointer.
  qApp->installEventFilter(this);
  BuildMarkHandlers();
  // Up to here resizes of PaintBoxLarge are ignored, because FormCreate gives the view its first
  // size itself.
  created_ = true;
}

TForm1::~TForm1() {
  qApp->removeEventFilter(this);
  // The widgets outlive the logic's state by a moment; nothing may reach it from them meanwhile.
  created_ = false;
  idleTimer_->stop();
  for (TPaintBox* b : {PaintBoxSmall, PaintBoxLarge, Panel_SU, Panel_SD, Panel_SL, Panel_SR}) {
    b->OnPaint = nullptr;
    b->OnMouseDown = nullptr;
    b->OnMouseMove = nullptr;
    b->OnResize = nullptr;
  }
  if (GetHistoryMenu() == this) SetHistoryMenu(nullptr);
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::BuildActions() {
  const QStyle* st = style();
  const QIcon pictures[7] = {st->standardIcon(QStyle::SP_DialogOpenButton), st->standardIcon(QStyle::SP_FileDialogDetailedView),
                             st->standardIcon(QStyle::SP_FileDialogInfoView), st->standardIcon(QStyle::SP_FileDialogContentsView),
                             st->standardIcon(QStyle::SP_DialogSaveButton), st->standardIcon(QStyle::SP_FileIcon),
                             st->standardIcon(QStyle::SP_TitleBarMaxButton)};
  // An empty key, a null hint and a negative picture each leave that property of the action unset;
  // picture is otherwise an index into the seven icons above.
  auto make = [&](QAction** slot, const char* name, const char* caption, QKeySequence key, const char* hint,
                  int picture, void (TForm1Core::*handler)()) {
    auto* a = new QAction(QString::fromUtf8(caption), this);
    a->setObjectName(QString::fromLatin1(name));
    if (!key.isEmpty()) a->setShortcut(key);
    if (hint) {
      a->setToolTip(QString::fromUtf8(hint));
      a->setStatusTip(QString::fromUtf8(hint));
    }
    if (picture >= 0) a->setIcon(pictures[picture]);
    connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    *slot = a;
    addAction(a);  // shortcuts work while the tool bar button is hidden
  };
  make(&ActionNew, "ActionNew", "新規作成(&N)...", QKeySequence(Qt::CTRL | Qt::Key_N), "新規作成", 5, &TForm1Core::ActionNewExecute);
  make(&ActionOpen, "ActionOpen", "開く(&O)...", QKeySequence(Qt::CTRL | Qt::Key_O), "開く", 0, &TForm1Core::ActionOpenExecute);
  make(&ActionClose, "ActionClose", "閉じる(&C)", {}, nullptr, -1, &TForm1Core::ActionCloseExecute);
  make(&ActionSavePrm, "ActionSavePrm", "上書き保存(&S)", QKeySequence(Qt::CTRL | Qt::Key_S), "上書き保存", 4,
       &TForm1Core::ActionSavePrmExecute);
  make(&ActionSaveAs, "ActionSaveAs", "名前を付けて保存(&A)...", {}, "名前を付けて保存", -1, &TForm1Core::ActionSaveAsExecute);
  make(&ActionExit, "ActionExit", "終了(&X)", {}, nullptr, -1, &TForm1Core::ActionExitExecute);
  make(&ActionCmtEdit, "ActionCmtEdit", "テキスト(&T)...", {}, "タイトル、コメント、マークの編集", 3,
       &TForm1Core::ActionCmtEditExecute);
  make(&ActionMakeParam, "ActionMakeParam", "画像(&I)...", {}, "画像ファイル構成の編集", 1, &TForm1Core::ActionMakeParamExecute);
  make(&ActionOption, "ActionOption", "オプション(&O)...", {}, "オプション設定", 2, &TForm1Core::ActionOptionExecute);
  make(&ActionRegMark, "ActionRegMark", "マーク登録(F5)", QKeySequence(Qt::Key_F5), "マーク登録", -1, &TForm1Core::ActionRegMarkExecute);
  make(&ActionFullScreen, "ActionFullScreen", "全画面", {}, nullptr, 6, &TForm1Core::ActionFullScreenExecute);
  // Ctrl+F is handled in FormKeyDown and is no shortcut of the action, so the tip has to name the
  // key itself.
  ActionFullScreen->setToolTip(QString::fromUtf8("全画面(Ctrl+F)"));
  make(&ActionStartCalibrate, "ActionStartCalibrate", "キャリブレーション開始(&C)", {}, nullptr, -1,
       &TForm1Core::ActionStartCalibrateExecute);
  make(&ActionFinishCalibrate, "ActionFinishCalibrate", "終了(&E)", {}, nullptr, -1, &TForm1Core::ActionFinishCalibrateExecute);
  make(&ActionHelp, "ActionHelp", "ヘルプ(&H)", QKeySequence(Qt::Key_F1), nullptr, -1, &TForm1Core::ActionHelpExecute);
  make(&ActionAbout, "ActionAbout", "バージョン情報(&A)", {}, nullptr, -1, &TForm1Core::ActionAboutExecute);

  QMenuBar* bar = menuBar();
  FileMenu = bar->addMenu(QString::fromUtf8("ファイル(&F)"));
  FileMenu->addAction(ActionNew);
  FileMenu->addAction(ActionOpen);
  FileMenu->addAction(ActionClose);
  FileMenu->addSeparator();
  FileMenu->addAction(ActionSavePrm);
  FileMenu->addAction(ActionSaveAs);
  FileMenu->addSeparator();
  FileMenu->addAction(ActionExit);
  separator = FileMenu->addSeparator();
  separator->setObjectName(QStringLiteral("separator"));
  separator->setVisible(false);
  // The eight items exist from the start and stay hidden until SetItemCaption and SetItemVisible
  // fill and show them. Each handler captures its own n and passes it to HistFileClick.
  for (int n = 0; n < 8; ++n) {
    HistFile[n] = FileMenu->addAction(QString());
    HistFile[n]->setObjectName(QStringLiteral("HistFile%1").arg(n));
    HistFile[n]->setVisible(false);
    connect(HistFile[n], &QAction::triggered, this, [this, n] { HistFileClick(n); });
  }
  QMenu* edit = bar->addMenu(QString::fromUtf8("編集(&E)"));
  edit->addAction(ActionCmtEdit);
  edit->addAction(ActionMakeParam);
  bar->addMenu(QString::fromUtf8("オプション(&O)"))->addAction(ActionOption);
  QMenu* cal = bar->addMenu(QString::fromUtf8("キャリブレーション(&C)"));
  // The menu words this command differently from the action, so it gets an item of its own that
  // triggers the action and copies its enabled state whenever the action changes. The version
  // entry further down works the same way.
  QAction* start = cal->addAction(QString::fromUtf8("開始(&C)"));
  connect(start, &QAction::triggered, ActionStartCalibrate, &QAction::trigger);
  connect(ActionStartCalibrate, &QAction::changed, start, [start, this] { start->setEnabled(ActionStartCalibrate->isEnabled()); });
  cal->addAction(ActionFinishCalibrate);
  QMenu* help = bar->addMenu(QString::fromUtf8("ヘルプ(&H)"));
  help->addAction(ActionHelp);
  help->addSeparator();
  QAction* about = help->addAction(QString::fromUtf8("バージョン情報(&A)..."));
  connect(about, &QAction::triggered, ActionAbout, &QAction::trigger);
  connect(ActionAbout, &QAction::changed, about, [about, this] { about->setEnabled(ActionAbout->isEnabled()); });
}

void TForm1::BuildLayout() {
  ToolBar1 = addToolBar(QStringLiteral("ToolBar1"));
  ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
  ToolBar1->setMovable(false);
  ToolBar1->setFixedHeight(29);
  ToolBar1->setIconSize(QSize(16, 16));
  ToolBar1->addSeparator();
  ToolBar1->addAction(ActionNew);
  ToolBar1->addAction(ActionOpen);
  ToolBar1->addAction(ActionSavePrm);
  ToolBar1->addSeparator();
  ToolBar1->addAction(ActionCmtEdit);
  ToolBar1->addAction(ActionMakeParam);
  ToolBar1->addSeparator();
  ToolBar1->addAction(ActionOption);
  auto* gap = new QWidget(ToolBar1);
  gap->setFixedWidth(75);
  ToolBar1->addWidget(gap);
  ToolBar1->addAction(ActionFullScreen);
  PanelMark = new QLabel(QString::fromUtf8("マーク登録： F5"), ToolBar1);
  PanelMark->setObjectName(QStringLiteral("PanelMark"));
  PanelMark->setFixedSize(96, 22);
  PanelMark->setAlignment(Qt::AlignCenter);
  PanelMark->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // Hidden as designed; a tool bar shows and hides its widgets through their actions.
  PanelMarkAction = ToolBar1->addWidget(PanelMark);
  PanelMarkAction->setVisible(false);
  auto* spacer = new QWidget(ToolBar1);
  spacer->setFixedWidth(19);
  ToolBar1->addWidget(spacer);
  ScaleLabel1 = new QLabel(QString::fromUtf8("計測設定 : "), ToolBar1);
  ToolBar1->addWidget(ScaleLabel1);
  umPerPixEdit = new QLineEdit(ToolBar1);
  umPerPixEdit->setObjectName(QStringLiteral("umPerPixEdit"));
  umPerPixEdit->setFixedWidth(49);
  umPerPixEdit->setToolTip(QString::fromUtf8("1ピクセル相当の距離"));
  umPerPixEdit->setAttribute(Qt::WA_InputMethodEnabled, false);
  ToolBar1->addWidget(umPerPixEdit);
  ScaleLabel2 = new QLabel(QString::fromUtf8(" um/ピクセル"), ToolBar1);
  ToolBar1->addWidget(ScaleLabel2);
  ToolBar1->addSeparator();
  MeasuredGaugeLabel = new QLabel(QString::fromUtf8("距離 = 0 um"), ToolBar1);
  MeasuredGaugeLabel->setObjectName(QStringLiteral("MeasuredGaugeLabel"));
  ToolBar1->addWidget(MeasuredGaugeLabel);

  auto* client = new QWidget(this);
  auto* row = new QHBoxLayout(client);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  PanelLeft = new QFrame(client);
  PanelLeft->setObjectName(QStringLiteral("PanelLeft"));
  static_cast<QFrame*>(PanelLeft)->setFrameStyle(QFrame::Panel | QFrame::Raised);
  static_cast<QFrame*>(PanelLeft)->setLineWidth(3);
  PanelLeft->setFixedWidth(252);
  auto* left = new QVBoxLayout(PanelLeft);
  left->setContentsMargins(0, 0, 0, 0);  // the 3-pixel bevel is the frame
  left->setSpacing(0);

  Panel1 = new QWidget(PanelLeft);
  Panel1->setFixedHeight(32);
  Panel1->setAutoFillBackground(true);
  QPalette white = Panel1->palette();
  white.setColor(QPalette::Window, Qt::white);
  Panel1->setPalette(white);
  LabelTitle = new QLabel(Panel1);
  LabelTitle->setObjectName(QStringLiteral("LabelTitle"));
  LabelTitle->setFont(UiFont(16));
  LabelTitle->setGeometry(6, 6, 233, 20);
  left->addWidget(Panel1);

  PanelImg1 = new QWidget(PanelLeft);
  PanelImg1->setObjectName(QStringLiteral("PanelImg1"));
  PanelImg1->setFixedHeight(200);
  PanelImg1->setAutoFillBackground(true);
  auto* grid1 = new QGridLayout(PanelImg1);
  grid1->setContentsMargins(0, 0, 0, 0);
  grid1->setSpacing(0);
  Panel_SU = borderPanel(PanelImg1, "Panel_SU", 0, 8);
  Panel_SD = borderPanel(PanelImg1, "Panel_SD", 0, 8);
  Panel_SL = borderPanel(PanelImg1, "Panel_SL", 8, 0);
  Panel_SR = borderPanel(PanelImg1, "Panel_SR", 8, 0);
  PaintBoxSmall = new TPaintBox(PanelImg1);
  PaintBoxSmall->setObjectName(QStringLiteral("PaintBoxSmall"));
  PaintBoxSmall->setCursor(Qt::CrossCursor);
  PaintBoxSmall->setFont(UiFont(16));
  // Without tracking Qt reports moves only while a button is held, but the detail view follows the
  // bare pointer over the overview.
  PaintBoxSmall->setMouseTracking(true);
  grid1->addWidget(Panel_SU, 0, 0, 1, 3);
  grid1->addWidget(Panel_SL, 1, 0);
  grid1->addWidget(PaintBoxSmall, 1, 1);
  grid1->addWidget(Panel_SR, 1, 2);
  grid1->addWidget(Panel_SD, 2, 0, 1, 3);
  left->addWidget(PanelImg1);
  UiSetOverviewPanelRunning(false);

  Splitter1 = new QSplitter(Qt::Vertical, PanelLeft);
  Splitter1->setHandleWidth(3);
  Splitter1->setStyleSheet(QStringLiteral("QSplitter::handle { background: blue; }"));
  // Row 0 holds the headings and row n the mark in slot n - 1. UiSetGridCell uses item() without a
  // test, so each cell gets an item below, and PrmMarkCount must not exceed 10 without more rows
  // here.
  StringGrid1 = new QTableWidget(11, 6, Splitter1);
  StringGrid1->setObjectName(QStringLiteral("StringGrid1"));
  StringGrid1->horizontalHeader()->hide();
  StringGrid1->verticalHeader()->hide();
  StringGrid1->setFont(UiMonoFont(12));
  StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StringGrid1->setFocusPolicy(Qt::NoFocus);
  StringGrid1->setTextElideMode(Qt::ElideNone);
  StringGrid1->setWordWrap(false);
  StringGrid1->setStyleSheet(QStringLiteral("QTableWidget::item { padding: 0px; }"));
  static const int widths[6] = {22, 37, 36, 32, 33, 235};
  for (int c = 0; c < 6; ++c) StringGrid1->setColumnWidth(c, widths[c]);
  for (int r = 0; r < 11; ++r) StringGrid1->setRowHeight(r, 20);
  for (int r = 0; r < 11; ++r)
    for (int c = 0; c < 6; ++c) StringGrid1->setItem(r, c, new QTableWidgetItem());
  StringGrid1->setMinimumHeight(128);
  Memo1 = new QPlainTextEdit(Splitter1);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  Memo1->setTabChangesFocus(false);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  Splitter1->setSizes({128, 100});
  // Vertically the splitter takes what is left in the column and its size hint is ignored, so that
  // the list and the comment do not push the window higher than the detail view needs.
  Splitter1->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  left->addWidget(Splitter1, 1);

  Panel2 = new QWidget(PanelLeft);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setFixedHeight(38);
  auto* prog = new QHBoxLayout(Panel2);
  prog->setContentsMargins(4, 4, 4, 4);
  ProgressBar1 = new QProgressBar(Panel2);
  ProgressBar1->setFixedWidth(133);
  ProgressBar1->setMinimum(0);
  ProgressBar1->setTextVisible(false);
  LabelNum = new QLabel(Panel2);
  LabelNum->setObjectName(QStringLiteral("LabelNum"));
  ButtonAbort = new QPushButton(QString::fromUtf8("中止"), Panel2);
  ButtonAbort->setObjectName(QStringLiteral("ButtonAbort"));
  ButtonAbort->setCursor(Qt::BusyCursor);
  connect(ButtonAbort, &QPushButton::clicked, this, [this] { ButtonAbortClick(); });
  prog->addWidget(ProgressBar1);
  prog->addWidget(LabelNum, 1);
  prog->addWidget(ButtonAbort);
  Panel2->setVisible(false);
  left->addWidget(Panel2);
  row->addWidget(PanelLeft);

  PanelImg2 = new QWidget(client);
  PanelImg2->setObjectName(QStringLiteral("PanelImg2"));
  auto* grid2 = new QGridLayout(PanelImg2);
  grid2->setContentsMargins(0, 0, 0, 0);
  grid2->setSpacing(0);
  PaintBoxLarge = new TPaintBox(PanelImg2);
  PaintBoxLarge->setObjectName(QStringLiteral("PaintBoxLarge"));
  PaintBoxLarge->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // The detail view is 640 x 480 physical pixels whatever the screen's scale.
  const qreal dpr = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->devicePixelRatio() : 1.0;
  // At a ratio of 2 this asks for 320 x 240 logical pixels, which UiDetailBoxSize turns back into
  // 640 x 480.
  PaintBoxLarge->HintSize = QSize(qRound(640 / dpr), qRound(480 / dpr));
  grid2->addWidget(borderPanel(PanelImg2, "Panel3", 0, 8), 0, 0, 1, 3);
  grid2->addWidget(borderPanel(PanelImg2, "Panel4", 8, 0), 1, 0);
  grid2->addWidget(PaintBoxLarge, 1, 1);
  grid2->addWidget(borderPanel(PanelImg2, "Panel5", 8, 0), 1, 2);
  grid2->addWidget(borderPanel(PanelImg2, "Panel6", 0, 8), 2, 0, 1, 3);
  row->addWidget(PanelImg2, 1);
  setCentralWidget(client);

  static const int panelWidths[5] = {420, 70, 64, 150, 206};
  statusBar()->setFixedHeight(22);
  statusBar()->setSizeGripEnabled(false);
  // The index is the panel number given to UiSetStatus: 1 shows the focus, 2 the zoom and 3 the
  // centre, while 0 keeps the mouse help.
  for (int i = 0; i < 5; ++i) {
    StatusPanels[i] = new QLabel(statusBar());
    StatusPanels[i]->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
    StatusPanels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    if (i < 4) {
      StatusPanels[i]->setFixedWidth(panelWidths[i]);
      statusBar()->addWidget(StatusPanels[i]);
    } else {
      // The last panel stays empty; it takes what the others leave.
      StatusPanels[i]->setMinimumWidth(0);
      statusBar()->addWidget(StatusPanels[i], 1);
    }
  }
  StatusPanels[0]->setText(QString::fromUtf8(kStatusHelp));
  // The stand-in font runs a little wider than the designed one; the help text stays whole.
  const QFontMetrics fm(StatusPanels[0]->font());
  StatusPanels[0]->setFixedWidth(std::max(panelWidths[0], fm.horizontalAdvance(StatusPanels[0]->text()) + 8));

  // Handlers of the two views and the overview's border.
  PaintBoxSmall->OnPaint = [this](QPainter& p) { PaintBoxSmallPaint(p); };
  PaintBoxSmall->OnMouseMove = [this](TShiftState s, int x, int y) { PaintBoxSmallMouseMove(PaintBoxSmall, s, x, y); };
  PaintBoxSmall->OnMouseDown = [this](TMouseButton b, TShiftState s, int x, int y) {
    PaintBoxSmallMouseDown(PaintBoxSmall, b, s, x, y);
  };
  Panel_SU->OnMouseDown = [this](TMouseButton b, TShiftState s, int x, int y) { Panel_SUMouseDown(Panel_SU, b, s, x, y); };
  Panel_SD->OnMouseDown = [this](TMouseButton b, TShiftState s, int x, int y) { Panel_SDMouseDown(Panel_SD, b, s, x, y); };
  Panel_SL->OnMouseDown = [this](TMouseButton b, TShiftState s, int x, int y) { Panel_SLMouseDown(Panel_SL, b, s, x, y); };
  Panel_SR->OnMouseDown = [this](TMouseButton b, TShiftState s, int x, int y) { Panel_SRMouseDown(Panel_SR, b, s, x, y); };
  PaintBoxLarge->OnPaint = [this](QPainter& p) { PaintBoxLargePaint(p); };
  PaintBoxLarge->OnMouseDown = [this](TMouseButton b, TShiftState s, int x, int y) {
    PaintBoxLargeMouseDown(PaintBoxLarge, b, s, x, y);
  };
  PaintBoxLarge->OnResize = [this] {
    if (created_) PanelImg2Resize();
  };
  SetUpMeasureWiring();

  // Lay the window out now, so that the detail paint box has its size when FormCreate looks at it; the
  // left column gives way to it.
  resize(sizeHint());
  // Corrects the window by what the detail box lacks: a box 600 wide where 640 is wanted makes the
  // window 40 wider. The second pass measures again, since the first resize can shift the layout.
  for (int pass = 0; pass < 2; ++pass) {
    activateLayouts(this);
    const QSize want = PaintBoxLarge->HintSize, got = PaintBoxLarge->size();
    if (got == want) break;
    resize(size() + (want - got));
  }
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

// Runs on the 50 ms timer and from ProcessMessages, so code that changes FLoaded, FBusy, FModified
// or FCalibrating does not have to switch the actions itself.
void TForm1::ActionUpdate() {
  const TActionEnables e = ActionEnables();
  ActionNew->setEnabled(e.New);
  ActionOpen->setEnabled(e.Open);
  ActionClose->setEnabled(e.Close);
  ActionSavePrm->setEnabled(e.SavePrm);
  ActionSaveAs->setEnabled(e.SaveAs);
  ActionExit->setEnabled(e.Exit);
  ActionCmtEdit->setEnabled(e.CmtEdit);
  ActionMakeParam->setEnabled(e.MakeParam);
  ActionOption->setEnabled(e.Option);
  ActionRegMark->setEnabled(e.RegMark);
  ActionFullScreen->setEnabled(e.FullScreen);
  ActionStartCalibrate->setEnabled(e.StartCalibrate);
  ActionFinishCalibrate->setEnabled(e.FinishCalibrate);
  ActionHelp->setEnabled(e.Help);
  ActionAbout->setEnabled(e.About);
}

QString TForm1::StatusText(int panel) const { return StatusPanels[panel]->text(); }

void TForm1::PaintBoxSmallPaint(QPainter& p) {
  if (!CanPaintOverview()) return;
  const TOverviewPaint op = OverviewPaint(PaintBoxSmall->font().pixelSize());
  if (op.HasPixels) {
    p.drawImage(0, 0, pictureOf(*FOverviewImg, FOverviewImg->Width, FOverviewImg->Height, devicePixelRatioF()));
  } else {
    const QString none = QString::fromUtf8("（画像なし）");
    const QFontMetrics fm(p.font());
    const QRect r(10, 10, fm.horizontalAdvance(none), fm.height());
    p.fillRect(r, QColor(255, 255, 0));
    p.setPen(QColor(255, 0, 0));
    p.drawText(r, Qt::AlignLeft | Qt::AlignTop, none);
  }
  const QFontMetrics fm(p.font());
  for (const TOverviewMark& m : op.Marks) {
    const QString t = qs(m.Text);
    const QRect r(m.X, m.Y, fm.horizontalAdvance(t), fm.height());
    p.fillRect(r, qcolor(m.BackColor));
    p.setPen(qcolor(m.TextColor));
    p.drawText(r, Qt::AlignLeft | Qt::AlignTop, t);
  }
  QPen pen(QColor(255, 0, 0));
  pen.setWidth(2);
  p.setPen(pen);
  const TRect& f = op.Frame;
  const QPoint outline[5] = {{f.Left, f.Top}, {f.Right, f.Top}, {f.Right, f.Bottom}, {f.Left, f.Bottom}, {f.Left, f.Top}};
  p.drawPolyline(outline, 5);
}

void TForm1::PaintBoxLargePaint(QPainter& p) {
  if (!CanPaintDetail()) return;
  p.drawImage(0, 0, pictureOf(FViewImg, FViewWidth, FViewHeight, devicePixelRatioF()));
  DrawOverlay(p);
}

void TForm1::ShowProgressPanel(bool show) { Panel2->setVisible(show); }
void TForm1::SetProgressMax(int max) { ProgressBar1->setMaximum(max); }
void TForm1::SetProgressPosition(int position) { ProgressBar1->setValue(position); }
void TForm1::SetProgressLabel(const char* cp932) { LabelNum->setText(qcp(cp932)); }
void TForm1::ProcessMessages() {
  // The actions are brought up to date before waiting input is handled; otherwise a command that
  // the present state rules out could still be triggered until the timer's next turn.
  ActionUpdate();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}
void TForm1::SetTitleText(const char* cp932) { LabelTitle->setText(qcp(cp932)); }
void TForm1::SetCommentText(const char* cp932) {
  // The record keeps Windows line ends.
  Memo1->setPlainText(qcp(cp932).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

bool TForm1::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate) FormActivate();
  return QMainWindow::event(e);
}

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
  auto* w = qobject_cast<QWidget*>(watched);
  // The filter sits on the application and so also sees the events of dialogs and other windows,
  // which must keep their own keys and wheel.
  if (!w || w->window() != this) return QMainWindow::eventFilter(watched, e);
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    const int vk = virtualKeyOf(k->key());
    const TShiftState shift = shiftOf(k->modifiers());
    // Letters count only with Ctrl, so that typing reaches the scale field; the keys the view takes
    // go no further while it is live.
    const bool letter = vk == VK_B || vk == VK_C || vk == VK_F;
    if (vk && (!letter || (shift & ssCtrl)) && ViewLive()) {
      FormKeyDown(vk, shift);
      return true;
    }
  } else if (e->type() == QEvent::Wheel) {
    auto* wh = static_cast<QWheelEvent*>(e);
    const int dy = wh->angleDelta().y();
    // FormMouseWheel takes any delta that is not negative as a turn upwards, so a purely sideways
    // movement must not get there.
    if (dy == 0 && wh->angleDelta().x() != 0) return QMainWindow::eventFilter(watched, e);
    bool handled = false;
    FormMouseWheel(dy, &handled);
    // The mark list never scrolls by the wheel; the comment does while no view takes it.
    const bool inGrid = w == StringGrid1 || StringGrid1->isAncestorOf(w);
    return handled || inGrid;
  }
  return QMainWindow::eventFilter(watched, e);
}

void TForm1::closeEvent(QCloseEvent* e) {
  if (FormCloseQuery())
    e->accept();
  else
    e->ignore();
}

void TForm1::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Where the window system never activates the window, its first showing stands in for it.
  QTimer::singleShot(0, this, [this] { FormActivate(); });
}

void TForm1::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* e) {
  std::vector<std::string> paths;
  for (const QUrl& u : e->mimeData()->urls())
    if (u.isLocalFile()) paths.push_back(u.toLocalFile().toUtf8().toStdString());
  e->acceptProposedAction();
  // The file opens once the drop has finished, so that the source is not held by a long load.
  QTimer::singleShot(0, this, [this, paths] { WMDropFiles(paths); });
}

void TForm1::UiSetCaption(const std::string& utf8) { setWindowTitle(qs(utf8)); }
void TForm1::UiSetStatus(int panel, const std::string& utf8) { StatusPanels[panel]->setText(qs(utf8)); }
// repaint() draws before it returns, so the picture keeps up with a row of pointer moves; update()
// would leave the drawing to the event loop.
void TForm1::UiRepaintOverview() { PaintBoxSmall->repaint(); }
void TForm1::UiRepaintDetail() { DetailSurface()->repaint(); }
void TForm1::UiClearTitleAndComment() {
  LabelTitle->clear();
  Memo1->clear();
}
void TForm1::UiSetGridCell(int row, int col, const std::string& utf8) { StringGrid1->item(row, col)->setText(qs(utf8)); }
void TForm1::UiScrollGridTop() { StringGrid1->scrollToTop(); }
void TForm1::UiSetPanelMarkColor(std::uint32_t color) {
  QPalette pal = PanelMark->palette();
  pal.setColor(QPalette::WindowText, qcolor(color));
  PanelMark->setPalette(pal);
}
void TForm1::UiSetOverviewPanelRunning(bool running) {
  QPalette pal = PanelImg1->palette();
  pal.setColor(QPalette::Window, running ? qcolor(clGray) : QApplication::palette().color(QPalette::Button));
  PanelImg1->setPalette(pal);
}
void TForm1::UiFocusMemo() { Memo1->setFocus(); }

namespace {
// Right and bottom are the origin plus the size: a widget 640 wide at x 100 gives 100 and 740,
// whose mean, 420, is the middle used for placing the pointer.
TRect screenRect(const QWidget* w) {
  const QPoint tl = w->mapToGlobal(QPoint(0, 0));
  return {tl.x(), tl.y(), tl.x() + w->width(), tl.y() + w->height()};
}
}  // namespace

TRect TForm1::UiOverviewScreenRect() { return screenRect(PaintBoxSmall); }
TRect TForm1::UiDetailScreenRect() { return screenRect(PaintBoxLarge); }
TRect TForm1::UiMarkGridScreenRect() { return screenRect(StringGrid1); }
void TForm1::UiOverviewBoxSize(int* width, int* height) {
  *width = PaintBoxSmall->width();
  *height = PaintBoxSmall->height();
}
// Given in physical pixels, since FViewImg is shown one to one on the screen; UiOverviewBoxSize
// gives logical pixels.
void TForm1::UiDetailBoxSize(int* width, int* height) {
  const qreal dpr = PaintBoxLarge->devicePixelRatioF();
  *width = qRound(PaintBoxLarge->width() * dpr);
  *height = qRound(PaintBoxLarge->height() * dpr);
}
void TForm1::UiOverviewToScreen(int x, int y, int* sx, int* sy) {
  const QPoint p = PaintBoxSmall->mapToGlobal(QPoint(x, y));
  *sx = p.x();
  *sy = p.y();
}

bool TForm1::UiRunNewStackDialog(PrmRecord* out) {
  if (!MakeParamDlg) return false;
  MakeParamDlg->FMode = pmNew;
  if (MakeParamDlg->exec() != QDialog::Accepted) return false;
  *out = MakeParamDlg->FEditPrm;
  return true;
}

void TForm1::UiShowDialog(int which) {
  QDialog* d = nullptr;
  switch (which) {
    case kDlgOption: d = OptionDlg; break;
    case kDlgVersion: d = VersionDlg; break;
    case kDlgMark: d = MarkEditDlg; break;
    case kDlgFullScreen: d = FullScreenDlg; break;
    case kDlgCmtEdit:
    case kDlgMakeParam:
      if (FBusy) return;
      // One dialog serves both commands, so its mode has to be set before each showing.
      if (MakeParamDlg) MakeParamDlg->FMode = which == kDlgCmtEdit ? pmText : pmImages;
      d = MakeParamDlg;
      break;
    default: break;
  }
  if (d) d->exec();
}

void TForm1::UiBringToFront() {
  raise();
  activateWindow();
}

// Queued and not called directly, because a load function may be the caller and has yet to return;
// the close then runs from the event loop.
void TForm1::UiRequestClose() { QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection); }
void TForm1::UiAcceptDrops() { setAcceptDrops(true); }

void TForm1::SetSeparatorVisible(bool visible) { separator->setVisible(visible); }
void TForm1::SetItemVisible(int n, bool visible) {
  if (n >= 0 && n < 8) HistFile[n]->setVisible(visible);
}
void TForm1::SetItemCaption(int n, const std::string& captionCp932) {
  if (n >= 0 && n < 8) HistFile[n]->setText(qcp(captionCp932.c_str()));
}

// ---- Marks and the parameter-set builder ----

#include <QEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QTableWidget>

#include "DlgMakeParam.h"
#include "DlgMark.h"

namespace {
void markMessage(const char* utf8) {
  plat::MsgBoxRequest r;
  r.caption = AppTitle();
  r.text = utf8;
  plat::MessageBoxes().Show(r);
}
// A field filled to its last byte has no NUL, so the length is limited by the size of the field.
std::string boundedText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }
}  // namespace

// The middle button puts the pointer on the selected mark, the right one zooms out when pressed on
// the selected row, and the left one jumps to a mark or zooms in on it. The keyboard focus goes to
// the comment in the end, whichever branch ran.
void TForm1Core::StringGrid1MouseDown(const void*, TMouseButton button, TShiftState, int x, int y) {
  if (FStarted == 0) return;
  if (button == mbMiddle) {
    JumpToSelectedMark();
  } else {
    const int row = UiMarkGridRowAt(x, y);
    if (row >= 1 && row <= FMarkCount && row <= PrmMarkCount) {
      const MarkRecord& mark = ImgMng.Prm.Mark[row - 1];
      if (mark.Used == 0) {
        FViewMoved = 1;
      } else if (button == mbRight) {
        if (row == FSelMarkRow) ZoomOut();
      } else if (FViewMoved == 0 && row == FSelMarkRow) {
        // A further left click on the selected row zooms in as long as the view has not moved
        // since the jump; after a move the same click jumps back to the mark.
        ZoomIn();
      } else if (mark.Focus < 0 || mark.Focus >= ImgMng.Count) {
        // Refused before anything is changed, so the view and the selected row stay as they were.
        markMessage("指定された焦点の画像がありません。");
      } else {
        FSelMarkRow = row;
        // Focus and zoom come before the move below, which renders with them; the null sender
        // marks the position as image coordinates.
        FFocus = mark.Focus;
        FZoom = mark.Zoom;
        PaintBoxSmallMouseMove(nullptr, 0, mark.X, mark.Y);
        // The move has just set this flag, but here the view does rest on the mark.
        FViewMoved = 0;
      }
    }
  }
  UiFocusMemo();
}

// The selected row counts from 1, and -1 means none. The position is also stored as the last
// overview position, so that coming back from the detail view returns to this mark.
void TForm1Core::JumpToSelectedMark() {
  if (FSelMarkRow < 1 || FSelMarkRow > PrmMarkCount) return;
  const MarkRecord& mark = ImgMng.Prm.Mark[FSelMarkRow - 1];
  const int step = FOverviewStep > 0 ? FOverviewStep : 1;
  FOverviewX = mark.X / step;
  FOverviewY = mark.Y / step;
  int sx = 0, sy = 0;
  UiOverviewToScreen(FOverviewX, FOverviewY, &sx, &sy);
  plat::Pointer().SetPos(sx, sy);
}

void TForm1Core::ActionRegMarkExecute() {
  UiFocusMemo();
  // Asked before the dialog opens, so that nobody fills in a mark for which there is no slot; a
  // negative number means the list is full.
  const int n = ImgMng.GetFreeMarkNo();
  if (n < 0) {
    markMessage("マークはこれ以上登録できません。");
    return;
  }
  // Records the present view, with the centre in image pixels, so that a later click in the list
  // brings the same place, focus and zoom back.
  MarkRecord mark{};
  mark.X = FCenterX;
  mark.Y = FCenterY;
  mark.Focus = FFocus;
  mark.Zoom = FZoom;
  TMarkEditDlgCore* dlg = MarkEditDlgCore;
  if (dlg == nullptr) return;
  dlg->FMark = mark;
  dlg->FMarkIndex = n;
  // The dialog edits its own copy in FMark, so anything but OK leaves ImgMng untouched.
  if (dlg->ShowModal() != mrOk) return;
  mark = dlg->FMark;
  ImgMng.AddMark(&mark);
  FillMarkGrid(ImgMng.Prm.Mark);
  FModified = 1;
  UiRepaintOverview();
}

void TForm1Core::ActionMakeParamExecute() {
  if (FBusy) return;
  TMakeParamDlgCore* dlg = MakeParamDlgCore;
  if (dlg == nullptr) return;
  dlg->FMode = pmImages;
  ImgMng.GetPrm(&dlg->FEditPrm);
  if (dlg->ShowModal() != mrOk) return;
  // A byte comparison of the whole record saves the reload when OK was pressed without a change.
  if (std::memcmp(&dlg->FEditPrm, &ImgMng.Prm, sizeof(PrmRecord)) == 0) return;
  FPrm = dlg->FEditPrm;
  ReloadImageSet();
}

// Loads the images again from the edited FPrm. Unlike OpenParamFile it keeps the file name and the
// caption, offers no abort button, and gives up on any result other than 0.
int TForm1Core::ReloadImageSet() {
  FBusy = 1;
  ShowProgressPanel(true);
  SetProgressPosition(0);
  plat::Cursor().Set(plat::CursorShape::Wait);
  ImgMng.SetPrm(&FPrm);
  UiShowAbortButton(false);
  const int r = ImgMng.LoadImageSet(nullptr);
  // Shown again before the result is looked at, so that a failed load does not leave the button
  // hidden for the next one.
  UiShowAbortButton(true);
  FModified = 1;
  if (r != 0) return AbandonLoad();
  BuildOverview();
  FBusy = 0;
  FLoaded = 1;
  plat::Cursor().Set(plat::CursorShape::Default);
  IDM_STARTClick();
  ShowProgressPanel(false);
  RequestPendingClose();
  return 0;
}

// Changes texts and marks without loading images: the edited record goes to ImgMng, then the
// title, the comment, the list and the overview are refreshed from it.
void TForm1Core::ActionCmtEditExecute() {
  UiFocusMemo();
  TMakeParamDlgCore* dlg = MakeParamDlgCore;
  if (dlg == nullptr) return;
  dlg->FMode = pmText;
  PrmRecord before{};
  ImgMng.GetPrm(&before);
  dlg->FEditPrm = before;
  if (dlg->ShowModal() != mrOk) return;
  if (std::memcmp(&dlg->FEditPrm, &before, sizeof(PrmRecord)) == 0) return;
  const PrmRecord edited = dlg->FEditPrm;
  ImgMng.SetPrm(&edited);
  SetTitleText(boundedText(edited.Title, PrmTitleSize).c_str());
  SetCommentText(boundedText(edited.Comment, PrmCommentSize).c_str());
  FillMarkGrid(ImgMng.Prm.Mark);
  // The mark of the selected row may have been edited, so the next click on it has to jump and not
  // zoom.
  FViewMoved = 1;
  FModified = 1;
  UiRepaintOverview();
}

namespace {
// Hands the list's mouse presses to the form's handler.
class MarkGridMouse : public QObject {
 public:
  MarkGridMouse(TForm1* form, QObject* parent) : QObject(parent), form_(form) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    // Qt reports the second of two quick presses as a double click; without it a fast second click
    // on a mark would not zoom in.
    if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick) {
      auto* m = static_cast<QMouseEvent*>(e);
      TMouseButton b;
      if (buttonOf(m->button(), &b)) {
        const int x = static_cast<int>(m->position().x()), y = static_cast<int>(m->position().y());
        // The list selects the clicked row before the handler looks at it.
        const int row = form_->StringGrid1->rowAt(y);
        if (row >= 1 && b != mbMiddle) form_->StringGrid1->selectRow(row);
        form_->StringGrid1MouseDown(form_->StringGrid1, b, shiftOf(m->modifiers()), x, y);
        return true;
      }
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  TForm1* form_;
};
}  // namespace

void TForm1::BuildMarkHandlers() {
  // The presses arrive at the viewport and not at the table itself, and rowAt and columnAt expect
  // viewport coordinates. The table is the filter's parent and deletes it.
  StringGrid1->viewport()->installEventFilter(new MarkGridMouse(this, StringGrid1));
}

int TForm1::UiMarkGridRowAt(int x, int y) {
  // rowAt looks at y alone and would name a row even for a press to the right of the last column.
  // -1 stands for no row.
  if (x < 0 || x >= StringGrid1->viewport()->width() || StringGrid1->columnAt(x) < 0) return -1;
  return StringGrid1->rowAt(y);
}

void TForm1::UiShowAbortButton(bool show) { ButtonAbort->setVisible(show); }

// ---- end of marks and the parameter-set builder ----

// ---- Measuring line, full screen, export, options ----

#include <charconv>
#include <cmath>

#include "DlgCalibrate.h"
#include "platform/user/clipboard.h"
#include "platform/user/files.h"

// Adds a half and cuts towards zero, so 2.6 gives 3 but -2.6 gives -2. The lower limit is tested
// in negated form so that NaN, which fails the comparison, ends there too.
int RoundPix(double v) {
  const double r = std::trunc(v + 0.5);
  // Far outside any view; keeps the conversion defined.
  if (!(r > -1e9)) return -1000000000;
  if (r > 1e9) return 1000000000;
  return static_cast<int>(r);
}

// The test is a square around the pointer, not a circle. The cut makes it slightly uneven: px - x
// may lie between -10.5 and 9.5, both ends excluded.
bool HitsPoint(double px, double py, int x, int y) {
  return std::fabs(std::trunc(px - x + 0.5)) < 10 && std::fabs(std::trunc(py - y + 0.5)) < 10;
}

// Passes digits, the decimal point (46), backspace (8) and delete (127); '\0' stands for a refused
// key, and a minus sign is one. Bytes from 0x80 up turn negative in the cast and are refused as
// well.
char FilterNumericKey(char key) {
  const signed char c = static_cast<signed char>(key);
  if ((c >= '0' && c <= '9') || c == 8 || c == 46 || c == 127) return key;
  return '\0';
}

// Two decimals with trailing zeros removed: 12.50 gives 12.5 and 3.00 gives 3. A value too long
// for the buffer, such as 1e100 with its 101 digits, gives 0.
std::string FormatLength(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) return "0";
  std::string s(buf, r.ptr);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A tiny negative value such as -0.001 is printed as -0.00 and stripped to -0.
  if (s == "-0") s = "0";
  return s;
}

// Works out the line, its five ticks and the place of the label in view pixels, apart from any
// painter. Draw stays at its default when there is nothing to show, and DrawOverlay then stops.
TOverlayGeometry ComputeOverlay(const double line[4], double lenPix, bool shown, bool calibrating, int tw, int th,
                                int viewWidth, int viewHeight) {
  TOverlayGeometry g;
  // lenPix is the divisor for the direction below; the negated comparison turns away NaN as well
  // as lengths under 0.1.
  if (!shown || !(lenPix >= 0.1)) return g;
  g.Draw = true;
  g.PenColor = calibrating ? 0xFF0000u : 0x0000FFu;
  const double x1 = line[0], y1 = line[1], x2 = line[2], y2 = line[3];
  g.Line[0] = RoundPix(x1);
  g.Line[1] = RoundPix(y1);
  g.Line[2] = RoundPix(x2);
  g.Line[3] = RoundPix(y2);
  // (ux, uy) is the unit direction, and (uy, -ux) stands at right angles to it. For a line from
  // (100, 100) to (200, 100) it is (1, 0): the end tick runs from (100, 90) to (100, 110), and the
  // quarter tick from (125, 95) to (125, 105).
  const double ux = (x2 - x1) / lenPix, uy = (y2 - y1) / lenPix;
  for (int i = 0; i <= 4; ++i) {
    const double px = x1 + (x2 - x1) * 0.25 * i, py = y1 + (y2 - y1) * 0.25 * i;
    const double l = (i == 0 || i == 4) ? 10 : 5;
    g.Ticks[i][0] = RoundPix(px + l * uy);
    g.Ticks[i][1] = RoundPix(py - l * ux);
    g.Ticks[i][2] = RoundPix(px - l * uy);
    g.Ticks[i][3] = RoundPix(py + l * ux);
  }
  // The label starts to the right of and above the second end: an end at (200, 100) with a text
  // height of 20 gives (204, 76). If it would cross the right edge it moves to the left of the
  // end, and at the top edge it moves below it.
  int tx = RoundPix(x2 + 4), ty = RoundPix(y2 - 4 - th);
  if (tx < 4)
    tx = 4;
  else if (tx + tw > viewWidth - 4)
    tx = std::min(RoundPix(x2), viewWidth) - 4 - tw;
  if (ty < 4)
    ty = RoundPix(y2) + 4;
  else if (ty + th > viewHeight - 4)
    ty = viewHeight - th - 4;
  g.TextX = tx;
  g.TextY = ty;
  return g;
}

namespace {
void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  v[at] = static_cast<std::uint8_t>(x);
  v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  put16(v, at, x & 0xFFFF);
  put16(v, at + 2, x >> 16);
}
}  // namespace

// Builds a 24-bit BMP in memory: 14 bytes of file header, 40 bytes of info header, then the rows.
// A positive height means bottom row first, which is the order of the input, so the rows are not
// turned.
std::vector<std::uint8_t> MakeBmpFile(int width, int height, int stride, const std::uint8_t* bottomUpBgr) {
  // Rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes 16. The source
  // may have another stride, so the rows are copied one by one and the padding stays zero.
  const std::size_t rowBytes = (static_cast<std::size_t>(width) * 3 + 3) & ~static_cast<std::size_t>(3);
  const std::size_t pixels = rowBytes * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> f(54 + pixels, 0);
  f[0] = 'B';
  f[1] = 'M';
  put32(f, 2, static_cast<std::uint32_t>(f.size()));
  put32(f, 10, 54);
  put32(f, 14, 40);
  put32(f, 18, static_cast<std::uint32_t>(width));
  put32(f, 22, static_cast<std::uint32_t>(height));
  put16(f, 26, 1);
  put16(f, 28, 24);
  put32(f, 34, static_cast<std::uint32_t>(pixels));
  put32(f, 38, 3780);  // 96 dots per inch
  put32(f, 42, 3780);
  for (int y = 0; y < height; ++y)
    std::memcpy(f.data() + 54 + rowBytes * static_cast<std::size_t>(y),
                bottomUpBgr + static_cast<std::ptrdiff_t>(stride) * y, static_cast<std::size_t>(width) * 3);
  return f;
}

// Needs FSrcLeft, FSrcTop and FZoom of the view the line was drawn in. At zoom 500 with FSrcLeft
// 300, view x 100 becomes 100 * 1000 / 500 + 300 = 500.
void TForm1Core::LineToImageCoords() {
  for (int i = 0; i < 4; i += 2) {
    FLineImage[i] = FLineView[i] * 1000 / FZoom + FSrcLeft;
    FLineImage[i + 1] = FLineView[i + 1] * 1000 / FZoom + FSrcTop;
  }
}

// Inverse of LineToImageCoords, run by UpdateView after each render. The image coordinates are the
// lasting ones, so zooming back and forth does not make the line drift.
void TForm1Core::LineToViewCoords() {
  for (int i = 0; i < 4; i += 2) {
    FLineView[i] = (FLineImage[i] - FSrcLeft) * FZoom * 0.001;
    FLineView[i + 1] = (FLineImage[i + 1] - FSrcTop) * FZoom * 0.001;
  }
}

// The length is in view pixels and so changes with the zoom; ShowMeasuredLength takes the zoom out
// again.
void TForm1Core::CalcLineLength() { FLineLenPix = std::hypot(FLineView[2] - FLineView[0], FLineView[3] - FLineView[1]); }

void TForm1Core::ShowMeasuredLength() {
  // At zoom 500 a line of 100 view pixels spans 200 image pixels, which at 0.5 um per pixel are
  // 100 um.
  const double imagePix = FLineLenPix * 1000 / FZoom;
  FLineLenUm = imagePix * pEnv->umPerPix;
  UiSetMeasuredText("距離 = " + FormatLength(FLineLenUm) + " um");
}

void TForm1Core::UpdateMeasure() {
  CalcLineLength();
  ShowMeasuredLength();
}

// Shift starts a new line. Otherwise the press takes the start, the end or the middle of the line
// shown, tried in that order, so on a very short line the start wins. A press that hits none of
// them zooms in.
void TForm1Core::LineMouseDown(TShiftState shift, int x, int y) {
  double* v = FLineView;
  if (shift & ssShift) {
    UiSetDetailCursorHidden(true);
    FLineDrag = ldEndPoint;
    FLineShown = 1;
    // Both ends begin at the pointer and later moves carry the second one. If it never moves,
    // PaintBoxLargeMouseUp takes the empty line away again.
    v[0] = v[2] = x;
    v[1] = v[3] = y;
    LineToImageCoords();
  } else if (FLineShown && HitsPoint(v[0], v[1], x, y)) {
    // The grabbed start becomes the moving end; the old end stays where it was.
    UiSetDetailCursorHidden(true);
    FLineDrag = ldEndPoint;
    v[0] = v[2];
    v[1] = v[3];
    LineMouseStep(x, y);
  } else if (FLineShown && HitsPoint(v[2], v[3], x, y)) {
    UiSetDetailCursorHidden(true);
    FLineDrag = ldEndPoint;
    LineMouseStep(x, y);
  } else if (FLineShown && HitsPoint((v[0] + v[2]) * 0.5, (v[1] + v[3]) * 0.5, x, y)) {
    FLineDrag = ldWholeLine;
    LineMouseStep(x, y);
  } else {
    ZoomIn();
  }
}

// Does nothing while no drag is on, so PaintBoxLargeMouseMove can pass on every move it lets
// through.
void TForm1Core::LineMouseStep(int x, int y) {
  double* v = FLineView;
  if (FLineDrag == ldEndPoint) {
    v[2] = x;
    v[3] = y;
    LineToImageCoords();
    UpdateMeasure();
    UiRepaintDetail();
  } else if (FLineDrag == ldWholeLine) {
    const double dx = x - (v[0] + v[2]) * 0.5, dy = y - (v[1] + v[3]) * 0.5;
    v[0] += dx;
    v[2] += dx;
    v[1] += dy;
    v[3] += dy;
    // Moving the whole line does not alter its length, so only the image position is renewed and
    // nothing is measured.
    LineToImageCoords();
    UiRepaintDetail();
  }
}

void TForm1Core::PaintBoxLargeMouseMove(const void*, TShiftState, int x, int y) {
  if (!FLoaded || !FStarted || FBusy || !FViewImg.Valid) return;
  LineMouseStep(x, y);
}

void TForm1Core::PaintBoxLargeMouseUp(const void*, TMouseButton, TShiftState, int, int) {
  // Comes before the tests, so that the cursor does not stay hidden when a load has begun or the
  // stack was closed during the drag.
  UiReleaseDetailMouse();
  if (!FLoaded || !FStarted || FBusy || !FViewImg.Valid) return;
  if (FLineDrag == ldNone) return;
  FLineDrag = ldNone;
  if (FLineView[2] == FLineView[0] && FLineView[3] == FLineView[1]) FLineShown = 0;
  // A click that leaves no line has no length to calibrate against: nothing is asked.
  if (FCalibrating && FLineShown) {
    CalcLineLength();
    plat::MsgBoxRequest r;
    r.caption = AppTitle();
    r.text = "この長さでキャリブレーションしますか ?";
    r.buttons = plat::MsgButtons::YesNo;
    if (plat::MessageBoxes().Show(r) == plat::MsgResult::Yes && UiRunCalibrateDialog() && FLineLenPix > 0) {
      // Micrometres per image pixel: a gauge of 100 um drawn over 50 view pixels at zoom 500
      // covers 100 image pixels, and 100 / 50 * 500 * 0.001 gives 1.
      const long double um = static_cast<long double>(pEnv->umGaugeLen) / FLineLenPix * FZoom * 0.001L;
      pEnv->umPerPix = static_cast<double>(um);
      const std::string text = FormatIniNumber(pEnv->umPerPix);
      UiSetScaleText(text);
      // Called by hand because setting the text from the program does not emit textEdited. It
      // reads the text back into umPerPix, so the scale in use is the one shown.
      umPerPixEditChange(text);
      FCalibrating = 0;
    }
  }
  UiRepaintDetail();
}

// Empty or unreadable text counts as a scale of 0, so the distance shows 0 until a number can be
// read.
void TForm1Core::umPerPixEditChange(const std::string& textUtf8) {
  double v = 0;
  if (!ParseIniNumber(textUtf8, &v)) v = 0;
  pEnv->umPerPix = v;
  UpdateMeasure();
  UiRepaintDetail();
}

// Serves both the screen and PartialImage, in view pixels. The length is computed again because a
// zoom changes FLineView without a new measurement; the length in um is unaffected by that.
int TForm1Core::DrawOverlay(QPainter& p) {
  CalcLineLength();
  if (!FLineShown || FLineLenPix < 0.1) return 0;
  // 11 points at the 96 dots per inch the view is laid out for.
  QFont f = p.font();
  f.setPixelSize(15);
  p.setFont(f);
  FLineLabel = " " + FormatLength(FLineLenUm) + "um ";
  const QString text = QString::fromUtf8(FLineLabel.c_str());
  const QFontMetrics fm(f, p.device());
  const int tw = fm.horizontalAdvance(text), th = fm.height();
  const TOverlayGeometry g = ComputeOverlay(FLineView, FLineLenPix, FLineShown, FCalibrating, tw, th, FViewWidth, FViewHeight);
  if (!g.Draw) return 0;
  QPen pen(FCalibrating ? QColor(0, 0, 255) : QColor(255, 0, 0));
  pen.setWidth(2);
  p.setPen(pen);
  p.drawLine(g.Line[0], g.Line[1], g.Line[2], g.Line[3]);
  for (const auto& t : g.Ticks) p.drawLine(t[0], t[1], t[2], t[3]);
  const QRect box(g.TextX, g.TextY, tw, th);
  p.setBackgroundMode(Qt::OpaqueMode);
  p.setBackground(QColor(128, 128, 128));
  p.setBrush(QColor(128, 128, 128));
  p.fillRect(box, QColor(128, 128, 128));
  p.setPen(QColor(255, 255, 255));
  p.drawText(box, Qt::AlignLeft | Qt::AlignTop, text);
  return 0;
}

// Gives the view a size other than that of the detail box. A negative width ends this mode and
// goes back to the box; FFullScreen, which DetailSurface goes by, is raised only when a view has
// been started.
void TForm1Core::SetViewSize(int width, int height) {
  if (width < 0) {
    FFullScreen = 0;
    PanelImg2Resize();
    return;
  }
  FViewWidth = width;
  FViewHeight = height;
  FViewImg.Create(FViewWidth, FViewHeight, 24);
  if (FStarted) {
    FFullScreen = 1;
    UpdateView();
  }
}

// The picture as the detail view shows it, measuring line included. The ratio is 1 so that the
// overlay's coordinates are pixels of the picture. A null picture means there is no valid view.
QImage TForm1Core::PartialImage() {
  if (!FViewImg.Valid || !FViewImg.Bits) return QImage();
  QImage pic = pictureOf(FViewImg, FViewWidth, FViewHeight, 1.0).convertToFormat(QImage::Format_RGB32);
  pic.setDevicePixelRatio(1.0);
  {
    // The block ends the painter before the picture is returned; a picture should not be handed on
    // while it is still being painted.
    QPainter p(&pic);
    DrawOverlay(p);
  }
  return pic;
}

// Copies the view to the clipboard first and then offers to save it as a file, so cancelling the
// dialog still leaves the picture on the clipboard. Nothing is exported in the middle of a drag.
void TForm1Core::SavePartialImage() {
  if (!FLoaded || !FStarted || FBusy || FLineDrag != ldNone || !FViewImg.Valid) return;
  const QImage pic = PartialImage().convertToFormat(QImage::Format_BGR888);
  if (pic.isNull()) return;
  plat::ClipboardPicture cp;
  cp.width = pic.width();
  cp.height = pic.height();
  cp.stride = (cp.width * 3 + 3) & ~3;
  cp.bits.assign(static_cast<std::size_t>(cp.stride) * static_cast<std::size_t>(cp.height), 0);
  // Qt's rows run from the top while the clipboard picture and MakeBmpFile take them bottom first,
  // so row 0 goes to the last place.
  for (int y = 0; y < cp.height; ++y)
    std::memcpy(cp.bits.data() + static_cast<std::size_t>(cp.stride) * static_cast<std::size_t>(cp.height - 1 - y),
                pic.constScanLine(y), static_cast<std::size_t>(cp.width) * 3);
  plat::Clipboard().SetPicture(cp);

  plat::FileDialogRequest req;
  req.kind = plat::FileDialogKind::Save;
  req.owner = OwnerWindow();
  req.filterText = "部分画像（.bmp）";
  req.filterPattern = "*.bmp";
  req.defaultExtension = "bmp";
  req.initialFolder = exportFolder_;
  req.confirmOverwrite = true;
  const plat::FileDialogResult res = plat::FileDialogs().Show(req);
  if (!res.chosen) return;
  // Kept for the next export, also when the writing below fails.
  exportFolder_ = std::filesystem::path(res.path).parent_path().string();
  const std::vector<std::uint8_t> bmp = MakeBmpFile(cp.width, cp.height, cp.stride, cp.bits.data());
  const int err = plat::WriteFileAtomic(res.path, bmp.data(), bmp.size());
  if (err != 0) {
    plat::MsgBoxRequest r;
    r.caption = AppTitle();
    r.text = "ファイル " + res.path + " を作成できません。";
    const std::string why = plat::SystemErrorText(err);
    if (!why.empty()) r.text += "\n" + why;
    r.icon = plat::MsgIcon::Exclamation;
    plat::MessageBoxes().Show(r);
  }
}

void TPaintBox::mouseReleaseEvent(QMouseEvent* e) {
  TMouseButton b;
  if (OnMouseUp && buttonOf(e->button(), &b))
    OnMouseUp(b, shiftOf(e->modifiers()), static_cast<int>(e->position().x()), static_cast<int>(e->position().y()));
}

void TForm1::SetUpMeasureWiring() {
  PaintBoxLarge->OnMouseMove = [this](TShiftState s, int x, int y) { PaintBoxLargeMouseMove(PaintBoxLarge, s, x, y); };
  PaintBoxLarge->OnMouseUp = [this](TMouseButton b, TShiftState s, int x, int y) {
    PaintBoxLargeMouseUp(PaintBoxLarge, b, s, x, y);
  };
  new TKeyPressHook(umPerPixEdit, [this](char k) { return umPerPixEditKeyPress(k); });
  // Typed and pasted text only: the program's own settings of the text run the change step themselves.
  connect(umPerPixEdit, &QLineEdit::textEdited, this,
          [this](const QString& t) { umPerPixEditChange(t.toUtf8().toStdString()); });
}

// Repaints and cursor changes go to the full-screen canvas while one is set and that mode is on,
// otherwise to the detail box.
QWidget* TForm1::DetailSurface() const {
  if (FFullScreen && FFullScreenCanvas) return static_cast<QWidget*>(FFullScreenCanvas);
  return PaintBoxLarge;
}

void TForm1::UiSetMeasuredText(const std::string& utf8) { MeasuredGaugeLabel->setText(qs(utf8)); }
void TForm1::UiSetScaleText(const std::string& utf8) { umPerPixEdit->setText(qs(utf8)); }
void TForm1::UiSetDetailCursorHidden(bool hidden) {
  DetailSurface()->setCursor(hidden ? Qt::BlankCursor : Qt::ArrowCursor);
}
void TForm1::UiReleaseDetailMouse() {
  // Qt releases the implicit grab with the button; only the cursor is ours to restore.
  DetailSurface()->setCursor(Qt::ArrowCursor);
}

bool TForm1::UiRunCalibrateDialog() {
  // Made for this one calibration, owned by the application rather than the window.
  auto dlg = std::make_unique<TCalibrateDlg>();
  return dlg->exec() == QDialog::Accepted;
}

bool TForm1::UiRunOptionDialog() { return OptionDlg && OptionDlg->exec() == QDialog::Accepted; }

// ---- end of measuring line, full screen, export, options ----
