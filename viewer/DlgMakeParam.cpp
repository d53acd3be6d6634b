/*
 * Edits a stack's parameter record through a working copy, FEditPrm: FormShow unpacks it into
 * lists and widgets, the button handlers change those, and OKBtnClick packs the result back. The
 * core half decides everything and calls the Ui* operations; the Qt half implements them and
 * forwards clicks and key presses to the core. Text is CP932 in the record and the core's lists,
 * and UTF-8 at the Ui* boundary. Core rows count from 1, with row 0 as the grid header, while
 * record slots count from 0. The caller sets FMode and FEditPrm first, then calls ShowModal.
 */
#include "DlgMakeParam.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "AppTitle.h"
#include "Cimgmng.h"
#include "Env.h"
#include "Main.h"
#include "platform/user/cp932.h"
#include "platform/user/cursor.h"
#include "platform/user/msgbox.h"

TMakeParamDlgCore* MakeParamDlgCore = nullptr;
TMakeParamDlg* MakeParamDlg = nullptr;

namespace {
// Yields an empty string when the conversion fails, so a damaged name shows as a blank cell rather
// than stopping the display.
std::string utf8Of(const std::string& cp932) {
  auto u = plat::Cp932ToUtf8(cp932);
  return u ? *u : std::string();
}
// strnlen bounds the read, so a field filled to its last byte with no NUL still gives at most size
// bytes.
std::string fieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }
// Copies text into a fixed field, cut on a character boundary so that its terminating NUL fits.
void putField(char* field, std::size_t size, const std::string& cp932) {
  // One byte is held back for the NUL: a 260-byte field takes at most 259 bytes, or 258 if byte
  // 259 would be the first half of a double-byte character.
  const std::string cut = plat::Cp932Cut(cp932, size - 1);
  // Clearing the whole field first supplies the NUL and leaves no remains of a longer earlier text
  // behind the new one.
  std::memset(field, 0, size);
  std::memcpy(field, cut.data(), cut.size());
}

// The list box's order: letters compared without case, double-byte characters by their bytes.
std::string sortKey(const std::string& cp932) {
  std::string k = cp932;
  for (std::size_t i = 0; i < k.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(k[i]);
    // The second byte of a double-byte character can have the same value as a lower-case letter,
    // for example 0x61. Folding it would turn the character into another one, so both bytes are
    // stepped over. A lone lead byte at the end just ends the loop.
    if (plat::IsCp932LeadByte(c)) {
      ++i;
    } else if (c >= 'a' && c <= 'z') {
      k[i] = static_cast<char>(c - 'a' + 'A');
    }
  }
  return k;
}
}  // namespace

bool IsImageFileName(const char* nameCp932) {
  if (!nameCp932) return false;
  // The folding replaces bytes in place and never changes the length, so positions in upper are
  // also positions in the name.
  const std::string upper = sortKey(nameCp932);
  // Where characters start: a match may begin only there.
  std::vector<bool> start(upper.size(), false);
  for (std::size_t i = 0; i < upper.size(); ++i) {
    start[i] = true;
    if (plat::IsCp932LeadByte(static_cast<unsigned char>(upper[i]))) ++i;
  }
  for (const char* ext : {".JPG", ".TIF", ".BMP", ".PNG"}) {
    // The search goes on one byte after a rejected hit, since a later one may be valid. The
    // extension may stand anywhere: "a.jpg.txt" passes as well as "a.jpg".
    for (std::size_t pos = upper.find(ext); pos != std::string::npos; pos = upper.find(ext, pos + 1))
      if (start[pos]) return true;
  }
  return false;
}

// Registers the instance as soon as the core part exists, so a later instance takes over the
// pointer. FormCreate can't run here, because the Ui* operations are still pure virtual at this
// point.
TMakeParamDlgCore::TMakeParamDlgCore() { MakeParamDlgCore = this; }
TMakeParamDlgCore::~TMakeParamDlgCore() {
  // Clears the pointer only if it still names this object; a newer instance may have replaced it
  // and must stay reachable.
  if (MakeParamDlgCore == this) MakeParamDlgCore = nullptr;
}

void TMakeParamDlgCore::Message(const char* utf8) {
  plat::MsgBoxRequest r;
  r.caption = AppTitle();
  r.text = utf8;
  plat::MessageBoxes().Show(r);
}

// Writes the fixed texts of both grids, so the widgets must exist before the call. Row 0 goes to
// the header, and image rows 1 to 16 get their numbers in column 0.
void TMakeParamDlgCore::FormCreate() {
  UiSetImgCell(0, 0, "焦点");
  UiSetImgCell(0, 1, "画像ファイル");
  for (int row = 1; row <= kMaxImages; ++row) UiSetImgCell(row, 0, "  " + std::to_string(row));
  static const char* const kMarkHeader[6] = {" No.", " X", " Y", "焦点", "倍率", " 注釈"};
  for (int c = 0; c < 6; ++c) UiSetMarkCell(0, c, kMarkHeader[c]);
  std::memset(FFolder, 0, sizeof FFolder);
}

// Keeps ImageNames and the visible cell in step. Changes to a name go through here, because
// OKBtnClick stores what ImageNames holds and not what the grid shows.
void TMakeParamDlgCore::SetImageName(int row, const std::string& nameCp932) {
  ImageNames[row] = nameCp932;
  UiSetImgCell(row, 1, utf8Of(nameCp932));
}

// Leaves FImgCount alone; the callers set it right afterwards.
void TMakeParamDlgCore::ClearImageRows() {
  for (int row = 1; row <= kMaxImages; ++row) SetImageName(row, std::string());
}

// Passes on one entry for each name, even if its conversion came out empty, so that an index
// selected in the widget is also an index into FileList.
void TMakeParamDlgCore::ShowFileList() {
  std::vector<std::string> shown;
  shown.reserve(FileList.size());
  for (const std::string& n : FileList) shown.push_back(utf8Of(n));
  UiSetFileList(shown);
}

void TMakeParamDlgCore::AddToFileList(const std::string& nameCp932) {
  const std::string key = sortKey(nameCp932);
  // Needs FileList already sorted by the same key. upper_bound puts a name after those with an
  // equal key: "b.jpg" added to "A.JPG", "c.jpg" lands at index 1, whatever the case of its
  // letters.
  auto at = std::upper_bound(FileList.begin(), FileList.end(), key,
                             [](const std::string& k, const std::string& n) { return k < sortKey(n); });
  FileList.insert(at, nameCp932);
}

// Loads the dialog from FEditPrm according to FMode. A new set starts from a zeroed record and
// returns early; the two edit modes share the loading below and differ in which page they show.
void TMakeParamDlgCore::FormShow() {
  ModalResult = mrNone;
  if (FMode == pmNew) {
    std::memset(&FEditPrm, 0, sizeof FEditPrm);
    UiSetTitle(std::string());
    UiSetComment(std::string());
    // Both pages, whatever an edit before hid: a new set needs its images and its texts.
    UiSetPagesVisible(true, true);
    UiShowPage(0);
    UiSetMarksGroupVisible(false);
    UiSetTabCaptions("画像", "テキスト");
    // Empties the folder, the file list and the image rows. The title, comment and marks it
    // preserves were zeroed just above.
    ButtonNewPrmClick();
    UiSetCaption("新規作成");
    return;
  }
  if (FMode == pmImages) {
    UiSetPagesVisible(true, false);
    UiShowPage(0);
    UiSetTabCaptions("画像", "");
  } else {
    UiSetPagesVisible(false, true);
    UiShowPage(1);
    UiSetMarksGroupVisible(true);
    UiSetTabCaptions("", "テキスト");
  }
  UiSetCaption("編集");

  const std::string folder = fieldText(FEditPrm.Folder, PrmPathSize - 1);
  FolderText = folder;
  UiSetFolderText(utf8Of(folder));
  // FFolder and FolderText start out equal. FolderText remains the accepted folder, while FFolder
  // also serves as the browser's buffer.
  putField(FFolder, sizeof FFolder, folder);
  // Files of the folder are not listed until it is chosen with the browse button; until then the
  // list holds only images taken out of the set.
  FileList.clear();
  ShowFileList();
  ClearImageRows();
  // The count comes from the record and indexes both FileName and the grid rows, so it is brought
  // into range first: 20 becomes 16 and -3 becomes 0.
  FImgCount = std::clamp<int>(FEditPrm.ImageCount, 0, kMaxImages);
  for (int k = 0; k < FImgCount; ++k) SetImageName(k + 1, fieldText(FEditPrm.FileName[k], PrmPathSize));
  UiSetTitle(utf8Of(fieldText(FEditPrm.Title, PrmTitleSize)));
  UiSetComment(utf8Of(fieldText(FEditPrm.Comment, PrmCommentSize)));
  FillMarkGrid();
  UiScrollImgTop();
}

// Starts the image side of the record afresh. Only the title, comment and marks are carried over,
// through a zeroed record; the other fields go to zero, and OKBtnClick fills in the header values
// and image data again.
void TMakeParamDlgCore::ButtonNewPrmClick() {
  PrmRecord kept{};
  std::memcpy(kept.Title, FEditPrm.Title, sizeof kept.Title);
  std::memcpy(kept.Comment, FEditPrm.Comment, sizeof kept.Comment);
  std::memcpy(kept.Mark, FEditPrm.Mark, sizeof kept.Mark);
  FEditPrm = kept;
  FolderText.clear();
  UiSetFolderText(std::string());
  FileList.clear();
  ShowFileList();
  ClearImageRows();
  FImgCount = 0;
}

void TMakeParamDlgCore::ButtonFolderRefClick() {
  // Offers the last used folder as the starting point. This overwrites FFolder even if the user
  // then cancels, which is why OKBtnClick takes the folder from FolderText.
  putField(FFolder, sizeof FFolder, pEnv ? pEnv->PrmPath : std::string());
  // A nonzero result leaves the folder text, the file list and the chosen images as they were.
  if (BrowseFolder(UiOwner(), FFolder) != 0) return;
  const std::string folder = fieldText(FFolder, sizeof FFolder);
  const std::string folderUtf8 = utf8Of(folder);
  std::error_code ec;
  // Moves the working directory of the whole process. A failure is ignored here, as ec is set anew
  // when the directory is opened below.
  std::filesystem::current_path(folderUtf8, ec);
  if (pEnv) pEnv->PrmPath = folder;
  FolderText = folder;
  UiSetFolderText(folderUtf8);

  // The record holds a single folder for all its images, so names chosen from the previous folder
  // can't be kept.
  FileList.clear();
  ClearImageRows();
  FImgCount = 0;
  std::filesystem::directory_iterator it(folderUtf8, ec);
  if (ec) {
    ShowFileList();
    return;
  }
  for (const auto& entry : it) {
    // With an error code the check doesn't throw; an entry whose type can't be read counts as a
    // file and is judged by its name.
    std::error_code dirEc;
    if (entry.is_directory(dirEc)) continue;
    // A name without a CP932 form cannot be stored in the record, so it is not offered.
    auto name = plat::Utf8ToCp932(entry.path().filename().string());
    if (name && IsImageFileName(name->c_str())) AddToFileList(*name);
  }
  ShowFileList();
  UiSetImgCurrentRow(1);
  UiSetFileListSelected(FileList.empty() ? -1 : 0);
}

// Moves the selected file to the end of the chosen images. It leaves the list, so one entry can't
// be chosen twice.
void TMakeParamDlgCore::Button1Click() {
  if (FileList.empty() || FImgCount >= kMaxImages) return;
  const int sel = UiFileListSelected();
  if (sel < 0 || sel >= static_cast<int>(FileList.size())) return;
  const std::string name = FileList[static_cast<std::size_t>(sel)];
  FileList.erase(FileList.begin() + sel);
  ShowFileList();
  const int n = static_cast<int>(FileList.size());
  // The same index now holds the next file, so repeated clicks take files in order. After the last
  // entry the selection steps back: with 3 files and index 2, two remain and index 1 is selected.
  UiSetFileListSelected(n == 0 ? -1 : std::min(sel, n - 1));
  // Counted up before the call because rows start at 1: the first image goes to row 1.
  ++FImgCount;
  SetImageName(FImgCount, name);
  UiSetImgCurrentRow(FImgCount);
}

// Returns an image to the file list and closes the gap. A filled row implies FImgCount is at least
// 1, so the decrement below can't go under zero.
void TMakeParamDlgCore::Button2Click() {
  const int r = UiImgCurrentRow();
  if (r < 1 || r > kMaxImages || ImageNames[r].empty()) return;
  // The entry that was selected stays selected where the new name moves it.
  const int sel = UiFileListSelected();
  const std::string selName =
      (sel >= 0 && sel < static_cast<int>(FileList.size())) ? FileList[static_cast<std::size_t>(sel)] : std::string();
  // Must come before the rows are shifted, which overwrites this name.
  AddToFileList(ImageNames[r]);
  ShowFileList();
  if (FileList.size() == 1) {
    UiSetFileListSelected(0);
  } else if (!selName.empty()) {
    const auto at = std::find(FileList.begin(), FileList.end(), selName);
    UiSetFileListSelected(static_cast<int>(at - FileList.begin()));
  }
  // Row 16 is the last one read, so the index stays inside ImageNames. With four images and r = 2,
  // rows 3 and 4 move to 2 and 3, and row 4 takes the blank of row 5.
  for (int row = r; row < kMaxImages; ++row) SetImageName(row, ImageNames[row + 1]);
  SetImageName(kMaxImages, std::string());
  --FImgCount;
  UiSetImgCurrentRow(r);
}

// Swaps the image with the one above. Row 1 has nothing above it, and rows past FImgCount are
// empty, so both are refused. The selection follows the image, so repeated clicks carry it
// further.
void TMakeParamDlgCore::Button3Click() {
  const int r = UiImgCurrentRow();
  if (r < 2 || r > FImgCount) return;
  const std::string above = ImageNames[r - 1];
  SetImageName(r - 1, ImageNames[r]);
  SetImageName(r, above);
  UiSetImgCurrentRow(r - 1);
}

// The counterpart of Button3Click: the last filled row is refused, since a swap with an empty row
// would leave a gap in the names.
void TMakeParamDlgCore::Button4Click() {
  const int r = UiImgCurrentRow();
  if (r < 1 || r >= FImgCount) return;
  const std::string below = ImageNames[r + 1];
  SetImageName(r + 1, ImageNames[r]);
  SetImageName(r, below);
  UiSetImgCurrentRow(r + 1);
}

void TMakeParamDlgCore::Button5Click() {
  const int r = UiMarkCurrentRow();
  if (r < 1 || r > PrmMarkCount) return;
  // A reference into the record, so the assignment after the modal edit stores the result
  // directly. The editor works on its own copy, and cancelling it changes nothing here.
  MarkRecord& mark = FEditPrm.Mark[r - 1];
  if (mark.Used == 0 || MarkEditDlgCore == nullptr) return;
  MarkEditDlgCore->FMark = mark;
  MarkEditDlgCore->FMarkIndex = r - 1;
  if (MarkEditDlgCore->ShowModal() != mrOk) return;
  mark = MarkEditDlgCore->FMark;
  // Only the note's cell is written again; the grid isn't rebuilt, so the current row stays.
  UiSetMarkCell(r, 5, utf8Of(fieldText(mark.Note, MarkNoteSize)));
}

void TMakeParamDlgCore::Button6Click() {
  const int r = UiMarkCurrentRow();
  if (r < 1 || r > FMarkCount) return;
  // Closes the gap, because FillMarkGrid stops at the first unused slot and would hide the marks
  // behind it. With 4 marks and r = 2, slots 2 and 3 move to 1 and 2, and slot 3 is zeroed.
  for (int slot = r; slot < FMarkCount; ++slot) FEditPrm.Mark[slot - 1] = FEditPrm.Mark[slot];
  std::memset(&FEditPrm.Mark[FMarkCount - 1], 0, sizeof(MarkRecord));
  // Also recounts FMarkCount, so it has to follow the change to the slots.
  FillMarkGrid();
  UiSetMarkCurrentRow(r);
}

// Moves a mark down: row r is slot r - 1, so its lower neighbour is slot r. The last used row is
// refused, which keeps an unused slot from being swapped in among the used ones.
void TMakeParamDlgCore::Button7Click() {
  const int r = UiMarkCurrentRow();
  if (r < 1 || r > FMarkCount - 1) return;
  std::swap(FEditPrm.Mark[r - 1], FEditPrm.Mark[r]);
  FillMarkGrid();
  UiSetMarkCurrentRow(r + 1);
}

// Moves a mark up: rows r - 1 and r are slots r - 2 and r - 1, hence the lower bound of 2.
void TMakeParamDlgCore::Button8Click() {
  const int r = UiMarkCurrentRow();
  if (r < 2 || r > FMarkCount) return;
  std::swap(FEditPrm.Mark[r - 2], FEditPrm.Mark[r - 1]);
  FillMarkGrid();
  UiSetMarkCurrentRow(r - 1);
}

// A key set to 0 counts as swallowed; the event filter reads it back. This keeps Enter from adding
// a second line to the title.
void TMakeParamDlgCore::MemoTitleKeyPress(char* key) {
  if (*key == '\r') *key = 0;
}

// Slot 0 appears in grid row 1. The number gets a leading blank, as its column header has.
void TMakeParamDlgCore::WriteMarkRow(int slot) {
  std::vector<std::string> cells = MarkGridRow(slot, FEditPrm.Mark[slot]);
  cells[0] = " " + cells[0];
  for (int c = 0; c < 6; ++c) UiSetMarkCell(slot + 1, c, cells[static_cast<std::size_t>(c)]);
}

void TMakeParamDlgCore::FillMarkGrid() {
  // Blanks all rows first, because after a deletion fewer rows are written than before.
  for (int row = 1; row <= PrmMarkCount; ++row)
    for (int c = 0; c < 6; ++c) UiSetMarkCell(row, c, std::string());
  FMarkCount = 0;
  // The used marks form one run from slot 0, and the first unused slot ends it. FMarkCount is
  // therefore both the number of marks and the last filled row.
  for (int slot = 0; slot < PrmMarkCount && FEditPrm.Mark[slot].Used != 0; ++slot) {
    WriteMarkRow(slot);
    ++FMarkCount;
  }
}

// ModalResult becomes mrOk only at a successful end; each early return with a message leaves
// mrNone, which keeps the dialog open.
void TMakeParamDlgCore::OKBtnClick() {
  ModalResult = mrNone;
  auto title = plat::Utf8ToCp932(UiTitle());
  auto comment = plat::Utf8ToCp932(UiComment());
  if (!title || !comment) {
    // The editors refuse such text; this keeps a text that cannot be stored from being cut silently.
    Message("タイトルまたはコメントに使えない文字が含まれています。");
    return;
  }
  putField(FEditPrm.Title, PrmTitleSize, *title);
  putField(FEditPrm.Comment, PrmCommentSize, *comment);
  // Text mode ends here, so the folder, file names and fingerprints in the record stay untouched
  // and no image file is read.
  if (FMode == pmText) {
    ModalResult = mrOk;
    return;
  }

  if (FImgCount < 1) {
    Message("画像をひとつ以上指定して下さい。");
    return;
  }
  // FFolder may still hold the start folder of a cancelled browse; the accepted one is in
  // FolderText.
  putField(FFolder, sizeof FFolder, FolderText);
  plat::Cursor().Set(plat::CursorShape::Wait);
  FEditPrm.Magic = PrmMagic;
  FEditPrm.Version = PrmVersion;
  FEditPrm.ImageCount = FImgCount;
  FEditPrm.Reserved1 = 1;
  putField(FEditPrm.Folder, PrmPathSize, fieldText(FFolder, sizeof FFolder));
  UiSetProgress(0);
  UiSetProgressVisible(true);
  // Clears all slots, so a set reduced from 5 images to 3 keeps no names or fingerprints in the
  // last two.
  std::memset(FEditPrm.FileName, 0, sizeof FEditPrm.FileName);
  std::memset(FEditPrm.Fingerprint, 0, sizeof FEditPrm.Fingerprint);
  // Restores the pointer before the message box opens, so that the user doesn't face it with the
  // wait cursor.
  auto fail = [this](const char* text) {
    plat::Cursor().Set(plat::CursorShape::Default);
    Message(text);
    UiSetProgressVisible(false);
  };
  for (int i = 0; i < FImgCount; ++i) {
    putField(FEditPrm.FileName[i], PrmPathSize, ImageNames[i + 1]);
    // Built from the name as stored in the record, so the file checked is the one the record will
    // refer to.
    const std::string path = StackImagePath(FFolder, FEditPrm.FileName[i]);
    if (!IsFileFound(path.c_str())) return fail("画像フォルダにファイルがありません。");
    char fingerprint[PrmFingerprintSize] = {};
    if (MakeImageFingerprint(path.c_str(), fingerprint) != 0) return fail("画像ファイルを読み込めません。");
    putField(FEditPrm.Fingerprint[i], PrmFingerprintSize, fingerprint);
    // The bar runs to 16 and not to FImgCount: with 4 images it ends at a quarter.
    UiSetProgress(i + 1);
    // The loop holds the interface thread, so without this the bar wouldn't be repainted until the
    // end.
    UiProcessMessages();
  }
  plat::Cursor().Set(plat::CursorShape::Default);
  UiSetProgressVisible(false);
  ModalResult = mrOk;
}

// ---- The Qt dialog ----

#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {
// The explicit length keeps the conversion from depending on a terminating NUL.
QString qs(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }
std::string toStd(const QString& s) { return s.toUtf8().toStdString(); }
// The record's line ends and the editor's.
QString fromRecordText(const std::string& utf8) { return qs(utf8).replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }
// Takes its argument by value because replace works in place. Each line break grows from one byte
// to two, which counts towards the limits in LimitMemo.
std::string toRecordText(QString s) { return toStd(s.replace(QStringLiteral("\n"), QStringLiteral("\r\n"))); }

// Builds a grid that is read-only and has one selection at a time. widths must hold at least cols
// entries.
QTableWidget* makeGrid(QWidget* parent, int rows, int cols, const int* widths, bool rowSelect) {
  auto* g = new QTableWidget(rows, cols, parent);
  g->verticalHeader()->hide();
  g->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  g->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setSelectionBehavior(rowSelect ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
  for (int c = 0; c < cols; ++c) {
    g->setColumnWidth(c, widths[c]);
    g->setHorizontalHeaderItem(c, new QTableWidgetItem());
  }
  for (int r = 0; r < rows; ++r) {
    g->setRowHeight(r, 20);
    // Every cell gets an item now, since UiSetImgCell and UiSetMarkCell use the item without
    // checking it; a new QTableWidget has none.
    for (int c = 0; c < cols; ++c) g->setItem(r, c, new QTableWidgetItem());
  }
  return g;
}
}  // namespace

// Builds the widgets, then connects them, and calls FormCreate last. The core part was constructed
// before and has already registered this instance.
TMakeParamDlg::TMakeParamDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("MakeParamDlg"));
  setWindowTitle(QString::fromUtf8("パラメータ設定"));
  auto* top = new QVBoxLayout(this);
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  top->addWidget(PageControl1);

  TabSheet1 = new QWidget();
  TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
  auto* imagesBox = new QGroupBox(QString::fromUtf8("画像"), TabSheet1);
  auto* p1 = new QVBoxLayout(TabSheet1);
  p1->addWidget(imagesBox);
  auto* g1 = new QGridLayout(imagesBox);
  Label3 = new QLabel(QString::fromUtf8("フォルダ"), imagesBox);
  EditFolder = new QLineEdit(imagesBox);
  EditFolder->setObjectName(QStringLiteral("EditFolder"));
  EditFolder->setReadOnly(true);
  ButtonFolderRef = new QPushButton(QString::fromUtf8("参照(&F)..."), imagesBox);
  ButtonFolderRef->setObjectName(QStringLiteral("ButtonFolderRef"));
  ListBox1 = new QListWidget(imagesBox);
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->setMinimumWidth(160);
  Button1 = new QPushButton(QString::fromUtf8("→"), imagesBox);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button2 = new QPushButton(QString::fromUtf8("←"), imagesBox);
  Button2->setObjectName(QStringLiteral("Button2"));
  static const int imgWidths[2] = {47, 199};
  StringGridImg = makeGrid(imagesBox, kMaxImages, 2, imgWidths, false);
  StringGridImg->setObjectName(QStringLiteral("StringGridImg"));
  StringGridImg->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  StringGridImg->setMinimumWidth(47 + 199 + 24);
  Button3 = new QPushButton(QString::fromUtf8("↑"), imagesBox);
  Button3->setObjectName(QStringLiteral("Button3"));
  Button4 = new QPushButton(QString::fromUtf8("↓"), imagesBox);
  Button4->setObjectName(QStringLiteral("Button4"));
  Label4 = new QLabel(QString::fromUtf8("画像数：１～１６枚"), imagesBox);
  {
    QPalette pal = Label4->palette();
    pal.setColor(QPalette::WindowText, QColor(0, 128, 0));
    Label4->setPalette(pal);
  }
  ButtonNewPrm = new QPushButton(QString::fromUtf8("初期化(&E)"), imagesBox);
  ButtonNewPrm->setObjectName(QStringLiteral("ButtonNewPrm"));
  auto* addRemove = new QVBoxLayout();
  addRemove->addStretch(1);
  addRemove->addWidget(Button1);
  addRemove->addWidget(Button2);
  addRemove->addStretch(1);
  auto* order = new QVBoxLayout();
  order->addStretch(1);
  order->addWidget(Button3);
  order->addWidget(Button4);
  order->addStretch(1);
  g1->addWidget(Label3, 0, 0);
  g1->addWidget(EditFolder, 0, 1, 1, 3);
  g1->addWidget(ButtonFolderRef, 0, 4);
  g1->addWidget(ListBox1, 1, 0, 1, 2);
  g1->addLayout(addRemove, 1, 2);
  g1->addWidget(StringGridImg, 1, 3);
  g1->addLayout(order, 1, 4);
  g1->addWidget(Label4, 2, 3);
  g1->addWidget(ButtonNewPrm, 2, 4);
  PageControl1->addTab(TabSheet1, QString::fromUtf8("画像"));

  TabSheet2 = new QWidget();
  TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
  auto* p2 = new QVBoxLayout(TabSheet2);
  Label1 = new QLabel(QString::fromUtf8("タイトル"), TabSheet2);
  MemoTitle = new QPlainTextEdit(TabSheet2);
  MemoTitle->setObjectName(QStringLiteral("MemoTitle"));
  MemoTitle->setFixedHeight(28);
  MemoTitle->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoTitle->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Lets eventFilter see the title's key presses before the editor handles them.
  MemoTitle->installEventFilter(this);
  Label2 = new QLabel(QString::fromUtf8("コメント"), TabSheet2);
  MemoCmt = new QPlainTextEdit(TabSheet2);
  MemoCmt->setObjectName(QStringLiteral("MemoCmt"));
  MemoCmt->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoCmt->setTabChangesFocus(false);
  GroupBoxMark = new QGroupBox(QString::fromUtf8("マーク"), TabSheet2);
  GroupBoxMark->setObjectName(QStringLiteral("GroupBoxMark"));
  auto* gm = new QHBoxLayout(GroupBoxMark);
  static const int markWidths[6] = {31, 39, 38, 31, 32, 249};
  StringGridMark = makeGrid(GroupBoxMark, PrmMarkCount, 6, markWidths, true);
  StringGridMark->setObjectName(QStringLiteral("StringGridMark"));
  StringGridMark->setFont(UiMonoFont(12));
  StringGridMark->setMinimumWidth(31 + 39 + 38 + 31 + 32 + 249 + 4);
  Button5 = new QPushButton(QString::fromUtf8("編集..."), GroupBoxMark);
  Button5->setObjectName(QStringLiteral("Button5"));
  Button6 = new QPushButton(QString::fromUtf8("削除"), GroupBoxMark);
  Button6->setObjectName(QStringLiteral("Button6"));
  Button7 = new QPushButton(QString::fromUtf8("↓"), GroupBoxMark);
  Button7->setObjectName(QStringLiteral("Button7"));
  Button8 = new QPushButton(QString::fromUtf8("↑"), GroupBoxMark);
  Button8->setObjectName(QStringLiteral("Button8"));
  auto* markButtons = new QVBoxLayout();
  markButtons->addWidget(Button5);
  markButtons->addWidget(Button6);
  markButtons->addStretch(1);
  markButtons->addWidget(Button8);
  markButtons->addWidget(Button7);
  gm->addWidget(StringGridMark, 1);
  gm->addLayout(markButtons);
  p2->addWidget(Label1);
  p2->addWidget(MemoTitle);
  p2->addWidget(Label2);
  p2->addWidget(MemoCmt, 1);
  p2->addWidget(GroupBoxMark, 2);
  PageControl1->addTab(TabSheet2, QString::fromUtf8("テキスト"));

  auto* bottom = new QHBoxLayout();
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setRange(0, kMaxImages);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setVisible(false);
  OKBtn = new QPushButton(QStringLiteral("OK"), this);
  OKBtn->setObjectName(QStringLiteral("OKBtn"));
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QString::fromUtf8("キャンセル"), this);
  CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
  bottom->addWidget(ProgressBar1, 1);
  bottom->addStretch(0);
  bottom->addWidget(OKBtn);
  bottom->addWidget(CancelBtn);
  top->addLayout(bottom);

  connect(OKBtn, &QPushButton::clicked, this, [this] {
    OKBtnClick();
    // The handler only sets ModalResult; closing is decided here, so a failed check leaves the
    // dialog open with its contents.
    if (ModalResult == mrOk) accept();
  });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(ButtonNewPrm, &QPushButton::clicked, this, [this] { ButtonNewPrmClick(); });
  connect(ButtonFolderRef, &QPushButton::clicked, this, [this] { ButtonFolderRefClick(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
  connect(Button6, &QPushButton::clicked, this, [this] { Button6Click(); });
  connect(Button7, &QPushButton::clicked, this, [this] { Button7Click(); });
  connect(Button8, &QPushButton::clicked, this, [this] { Button8Click(); });
  connect(MemoTitle, &QPlainTextEdit::textChanged, this, [this] { LimitMemo(MemoTitle, kTitleLimit, &lastTitle_); });
  connect(MemoCmt, &QPlainTextEdit::textChanged, this, [this] { LimitMemo(MemoCmt, kCommentLimit, &lastComment_); });
  // Qt reports a page change after it has happened, so a refusal means switching back to
  // lastPage_. Signals are blocked for that step, to keep it from calling this handler again.
  // Changes made by the code itself are let through by settingTexts_.
  connect(PageControl1, &QTabWidget::currentChanged, this, [this](int index) {
    if (settingTexts_ || index == lastPage_) return;
    bool allow = true;
    PageControl1Changing(&allow);
    if (!allow) {
      const QSignalBlocker block(PageControl1);
      PageControl1->setCurrentIndex(lastPage_);
      return;
    }
    lastPage_ = index;
  });

  // Needs the grids built above. Its virtual calls reach this class's overrides, because the base
  // parts are complete by now.
  FormCreate();
}

int TMakeParamDlg::ShowModal() {
  // The size has to be settled before centring, which uses half of it. With the owner's centre at
  // (600, 400) and a 400 by 300 dialog, the corner goes to (401, 251).
  adjustSize();
  if (parentWidget()) move(parentWidget()->geometry().center() - rect().center());
  // Closing the window by any way other than acceptance counts as mrCancel.
  return exec() == QDialog::Accepted ? mrOk : mrCancel;
}

void TMakeParamDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // The loading is tied to the show event, so FMode and FEditPrm must be set before ShowModal.
  FormShow();
}

bool TMakeParamDlg::eventFilter(QObject* watched, QEvent* e) {
  if (watched == MemoTitle && e->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    // Both Enter keys are passed to the core as '\r'. Returning true when the core clears it stops
    // the event before the editor sees it.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      char c = '\r';
      MemoTitleKeyPress(&c);
      if (c == 0) return true;
    }
  }
  return QDialog::eventFilter(watched, e);
}

// Runs after each edit and puts back the last accepted text if the new one is too long or has no
// CP932 form. Sizes are measured as stored: in CP932 and with two bytes for each line break.
void TMakeParamDlg::LimitMemo(QPlainTextEdit* memo, int limit, QString* lastGood) {
  if (settingTexts_) return;
  const QString now = memo->toPlainText();
  // A negative count marks text that can't be stored. With a limit of 30, going from 30 bytes to
  // 31 is refused, while a stored text of 34 may shrink to 33.
  const long bytes = Cp932ByteCount(toRecordText(now));
  const long before = Cp932ByteCount(toRecordText(*lastGood));
  // Shortening a stored text that is over the limit stays possible; growing past it is refused.
  if (bytes >= 0 && (bytes <= limit || bytes < before)) {
    *lastGood = now;
    return;
  }
  // Read before the text is replaced, since setPlainText moves the cursor to the start.
  const int pos = memo->textCursor().position();
  // Without this, putting the text back would raise textChanged and enter this method again.
  const QSignalBlocker block(memo);
  memo->setPlainText(*lastGood);
  QTextCursor c = memo->textCursor();
  // Moves the cursor back by the characters refused: one typed at position 11 of a full 30 leaves
  // it at 12 with 31 characters, and 12 - 1 gives 11. The bounds keep it inside the restored text.
  c.setPosition(std::min<int>(std::max(0, pos - static_cast<int>(now.size() - lastGood->size())),
                              static_cast<int>(lastGood->size())));
  memo->setTextCursor(c);
}

void TMakeParamDlg::UiSetCaption(const std::string& utf8) { setWindowTitle(qs(utf8)); }
void TMakeParamDlg::UiSetTabCaptions(const std::string& images, const std::string& text) {
  PageControl1->setTabText(0, qs(images));
  PageControl1->setTabText(1, qs(text));
}
void TMakeParamDlg::UiSetPagesVisible(bool images, bool text) {
  // Hiding the current tab makes Qt select another one, which the page handler would otherwise
  // treat as the user's own switch.
  settingTexts_ = true;
  PageControl1->setTabVisible(0, images);
  PageControl1->setTabVisible(1, text);
  settingTexts_ = false;
}
void TMakeParamDlg::UiShowPage(int page) {
  settingTexts_ = true;
  PageControl1->setCurrentIndex(page);
  // The handler is silenced here, so lastPage_ is set by hand; a later refusal returns to this
  // page.
  lastPage_ = page;
  settingTexts_ = false;
}
void TMakeParamDlg::UiSetMarksGroupVisible(bool visible) { GroupBoxMark->setVisible(visible); }
void TMakeParamDlg::UiSetFolderText(const std::string& utf8) { EditFolder->setText(qs(utf8)); }
void TMakeParamDlg::UiSetFileList(const std::vector<std::string>& utf8) {
  // Rebuilding the list drops the selection, so callers select an entry after the list is shown,
  // not before.
  ListBox1->clear();
  for (const std::string& n : utf8) ListBox1->addItem(qs(n));
}
int TMakeParamDlg::UiFileListSelected() {
  const int row = ListBox1->currentRow();
  // Qt can keep a current row that isn't selected, so both are checked before a row counts as
  // chosen.
  return (row >= 0 && ListBox1->item(row) && ListBox1->item(row)->isSelected()) ? row : -1;
}
void TMakeParamDlg::UiSetFileListSelected(int index) {
  if (index < 0) {
    ListBox1->setCurrentRow(-1);
    ListBox1->clearSelection();
  } else {
    ListBox1->setCurrentRow(index);
  }
}
void TMakeParamDlg::UiSetImgCell(int row, int col, const std::string& utf8) {
  // Row 0 is the header, which Qt keeps apart from the cells; the others shift by one, so row 1 is
  // Qt's row 0.
  if (row == 0)
    StringGridImg->horizontalHeaderItem(col)->setText(qs(utf8));
  else
    StringGridImg->item(row - 1, col)->setText(qs(utf8));
}
// Qt gives -1 when no cell is current. That is raised to 0 and reported as row 1, so callers get a
// valid row, though it may be an empty one.
int TMakeParamDlg::UiImgCurrentRow() { return std::max(0, StringGridImg->currentRow()) + 1; }
void TMakeParamDlg::UiSetImgCurrentRow(int row) { StringGridImg->setCurrentCell(row - 1, 1); }
void TMakeParamDlg::UiScrollImgTop() { StringGridImg->scrollToTop(); }
void TMakeParamDlg::UiSetMarkCell(int row, int col, const std::string& utf8) {
  if (row == 0)
    StringGridMark->horizontalHeaderItem(col)->setText(qs(utf8));
  else
    StringGridMark->item(row - 1, col)->setText(qs(utf8));
}
// As for the images, no current row gives 1; the mark handlers check against the used marks
// themselves.
int TMakeParamDlg::UiMarkCurrentRow() { return std::max(0, StringGridMark->currentRow()) + 1; }
void TMakeParamDlg::UiSetMarkCurrentRow(int row) { StringGridMark->setCurrentCell(row - 1, 0); }
// The flag keeps LimitMemo out while a stored text is loaded, even one over the limit. lastTitle_
// is read back from the editor, so later comparisons start from exactly what it holds.
void TMakeParamDlg::UiSetTitle(const std::string& utf8) {
  settingTexts_ = true;
  MemoTitle->setPlainText(fromRecordText(utf8));
  lastTitle_ = MemoTitle->toPlainText();
  settingTexts_ = false;
}
std::string TMakeParamDlg::UiTitle() { return toRecordText(MemoTitle->toPlainText()); }
// Loads like the title. lastComment_ must be renewed with it, or the first refused edit would
// bring back the text of an earlier record.
void TMakeParamDlg::UiSetComment(const std::string& utf8) {
  settingTexts_ = true;
  MemoCmt->setPlainText(fromRecordText(utf8));
  lastComment_ = MemoCmt->toPlainText();
  settingTexts_ = false;
}
std::string TMakeParamDlg::UiComment() { return toRecordText(MemoCmt->toPlainText()); }
void TMakeParamDlg::UiSetProgressVisible(bool visible) { ProgressBar1->setVisible(visible); }
void TMakeParamDlg::UiSetProgress(int position) { ProgressBar1->setValue(position); }
void TMakeParamDlg::UiProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
