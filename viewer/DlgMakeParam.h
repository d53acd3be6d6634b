// Unit DlgMakeParam: the parameter-set dialog: builds and edits the record of a stack.
// TMakeParamDlgCore holds the dialog's fields, lists and handlers and reaches its widgets only through
// the Ui* operations, so that tests drive it without a window; TMakeParamDlg is the Qt dialog.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "DlgMark.h"
#include "Fileio.h"

enum { pmNew = 0, pmImages = 1, pmText = 2 };

// True when the name contains ".JPG", ".TIF", ".BMP" or ".PNG" in any case (CP932; a match never starts
// inside a double-byte character, and double-byte characters are never changed by the case folding).
bool IsImageFileName(const char* nameCp932);

class TMakeParamDlgCore {
 public:
  TMakeParamDlgCore();
  virtual ~TMakeParamDlgCore();
  TMakeParamDlgCore(const TMakeParamDlgCore&) = delete;
  TMakeParamDlgCore& operator=(const TMakeParamDlgCore&) = delete;

  static constexpr int kMaxImages = 16;
  static constexpr int kTitleLimit = 30;     // bytes of the CP932 text
  static constexpr int kCommentLimit = 1000;

  int FImgCount = 0;
  int FMarkCount = 0;
  PrmRecord FEditPrm{};  // the caller writes it before the show and reads it after OK
  // The working folder. It has the record's Folder's 260 bytes, so that any folder the browser, a record
  // or the settings give is held whole.
  char FFolder[PrmPathSize] = {};
  int FMode = pmNew;
  int ModalResult = mrNone;

  // What the lists hold (CP932), as the widgets show them.
  std::vector<std::string> FileList;         // ListBox1, kept sorted
  std::string ImageNames[kMaxImages + 1];    // StringGridImg column 1 by row; row 0 unused
  std::string FolderText;                    // EditFolder

  // Shows the dialog modally: mrOk or mrCancel.
  virtual int ShowModal() = 0;

  void FormCreate();
  void FormShow();
  void ButtonNewPrmClick();
  void ButtonFolderRefClick();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click();
  void Button7Click();
  void Button8Click();
  void MemoTitleKeyPress(char* key);
  void OKBtnClick();  // on success ModalResult becomes mrOk
  void PageControl1Changing(bool* allowChange) const { *allowChange = FMode == pmNew; }
  void FillMarkGrid();

 protected:
  virtual void UiSetCaption(const std::string& utf8) = 0;
  virtual void UiSetTabCaptions(const std::string& images, const std::string& text) = 0;
  virtual void UiSetPagesVisible(bool images, bool text) = 0;
  virtual void UiShowPage(int page) = 0;  // 0 images, 1 text
  virtual void UiSetMarksGroupVisible(bool visible) = 0;
  virtual void UiSetFolderText(const std::string& utf8) = 0;
  virtual void UiSetFileList(const std::vector<std::string>& utf8) = 0;
  virtual int UiFileListSelected() = 0;  // -1 for none
  virtual void UiSetFileListSelected(int index) = 0;
  virtual void UiSetImgCell(int row, int col, const std::string& utf8) = 0;
  virtual int UiImgCurrentRow() = 0;  // 1 to 16
  virtual void UiSetImgCurrentRow(int row) = 0;
  virtual void UiScrollImgTop() = 0;
  virtual void UiSetMarkCell(int row, int col, const std::string& utf8) = 0;
  virtual int UiMarkCurrentRow() = 0;  // 1 to 10
  virtual void UiSetMarkCurrentRow(int row) = 0;
  // Texts are UTF-8 with the record's "\r\n" line ends.
  virtual void UiSetTitle(const std::string& utf8) = 0;
  virtual std::string UiTitle() = 0;
  virtual void UiSetComment(const std::string& utf8) = 0;
  virtual std::string UiComment() = 0;
  virtual void UiSetProgressVisible(bool visible) = 0;
  virtual void UiSetProgress(int position) = 0;
  virtual void UiProcessMessages() = 0;
  virtual const void* UiOwner() = 0;  // owner of the folder browser

 private:
  void SetImageName(int row, const std::string& nameCp932);
  void ClearImageRows();
  void ShowFileList();
  void AddToFileList(const std::string& nameCp932);
  void WriteMarkRow(int slot);
  void Message(const char* utf8);
};

// The instance the main window shows (the last one created).
extern TMakeParamDlgCore* MakeParamDlgCore;

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableWidget;

class TMakeParamDlg : public QDialog, public TMakeParamDlgCore {
  Q_OBJECT
 public:
  explicit TMakeParamDlg(QWidget* owner = nullptr);

  QPushButton* OKBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;
  QWidget* TabSheet2 = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* EditFolder = nullptr;
  QPushButton* ButtonFolderRef = nullptr;
  QListWidget* ListBox1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QTableWidget* StringGridImg = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;
  QLabel* Label4 = nullptr;
  QPushButton* ButtonNewPrm = nullptr;
  QLabel* Label1 = nullptr;
  QPlainTextEdit* MemoTitle = nullptr;
  QLabel* Label2 = nullptr;
  QPlainTextEdit* MemoCmt = nullptr;
  QGroupBox* GroupBoxMark = nullptr;
  QTableWidget* StringGridMark = nullptr;
  QPushButton* Button5 = nullptr;
  QPushButton* Button6 = nullptr;
  QPushButton* Button7 = nullptr;
  QPushButton* Button8 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;

  int ShowModal() override;

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

  void UiSetCaption(const std::string& utf8) override;
  void UiSetTabCaptions(const std::string& images, const std::string& text) override;
  void UiSetPagesVisible(bool images, bool text) override;
  void UiShowPage(int page) override;
  void UiSetMarksGroupVisible(bool visible) override;
  void UiSetFolderText(const std::string& utf8) override;
  void UiSetFileList(const std::vector<std::string>& utf8) override;
  int UiFileListSelected() override;
  void UiSetFileListSelected(int index) override;
  void UiSetImgCell(int row, int col, const std::string& utf8) override;
  int UiImgCurrentRow() override;
  void UiSetImgCurrentRow(int row) override;
  void UiScrollImgTop() override;
  void UiSetMarkCell(int row, int col, const std::string& utf8) override;
  int UiMarkCurrentRow() override;
  void UiSetMarkCurrentRow(int row) override;
  void UiSetTitle(const std::string& utf8) override;
  std::string UiTitle() override;
  void UiSetComment(const std::string& utf8) override;
  std::string UiComment() override;
  void UiSetProgressVisible(bool visible) override;
  void UiSetProgress(int position) override;
  void UiProcessMessages() override;
  const void* UiOwner() override { return static_cast<const QWidget*>(this); }

 private:
  void LimitMemo(QPlainTextEdit* memo, int limit, QString* lastGood);
  QString lastTitle_, lastComment_;
  int lastPage_ = 0;
  bool settingTexts_ = false;
};

extern TMakeParamDlg* MakeParamDlg;
