// Unit DlgMark: the mark edit dialog.
// TMarkEditDlgCore holds the dialog's fields and handlers and reaches its widgets only through the Ui*
// operations, so that tests drive it without a window; TMarkEditDlg is the Qt dialog.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QValidator>
#include <cstdint>
#include <functional>
#include <string>

#include "Fileio.h"

// Modal results.
enum { mrNone = 0, mrOk = 1, mrCancel = 2 };

// The zoom label of the mark list and the dialog: " x1/4" to " x4" for the five factors a mark is taken
// at, "" for any other value.
const char* MarkZoomLabel(int zoom);

// Bytes of the text's CP932 form; -1 when it has none.
long Cp932ByteCount(const std::string& utf8);

// The look of item i (0 to 7) of the colour list for mark index markIndex: the mark's own number in
// colour pair i of the settings (the defaults when there are none, or for an index outside the tables).
struct TMarkColorItem {
  std::string Text;
  std::uint32_t BackColor = 0, TextColor = 0;  // 0x00BBGGRR
};
TMarkColorItem MarkColorItem(int index, int markIndex);

class TMarkEditDlgCore {
 public:
  TMarkEditDlgCore();
  virtual ~TMarkEditDlgCore();
  TMarkEditDlgCore(const TMarkEditDlgCore&) = delete;
  TMarkEditDlgCore& operator=(const TMarkEditDlgCore&) = delete;

  MarkRecord FMark{};  // the mark being edited; read it back only after OK
  int FMarkIndex = 0;  // its slot, 0 to 9
  int ModalResult = mrNone;

  // Shows the dialog modally: mrOk or mrCancel.
  virtual int ShowModal() = 0;

  void FormShow();
  void OKBtnClick();  // on success ModalResult becomes mrOk
  TMarkColorItem ComboBox1DrawItem(int index) const { return MarkColorItem(index, FMarkIndex); }

  static constexpr int kNoteLimit = 30;  // bytes of the stored CP932 note

 protected:
  virtual void UiSetNoteLimit(int bytes) = 0;
  virtual void UiSetLabels(const std::string& x, const std::string& y, const std::string& z,
                           const std::string& zoom) = 0;  // UTF-8
  virtual void UiSetNote(const std::string& utf8) = 0;
  virtual std::string UiNote() = 0;
  virtual void UiFocusNote() = 0;
  virtual void UiSelectColor(int index) = 0;
  virtual int UiSelectedColor() = 0;  // -1 for none
};

// The instance the main window and the parameter-set dialog show (the last one created).
extern TMarkEditDlgCore* MarkEditDlgCore;

// Refuses an edit whose CP932 form is longer than the limit or that has no CP932 form.
class TCp932LimitValidator : public QValidator {
 public:
  explicit TCp932LimitValidator(int limit, QObject* parent = nullptr) : QValidator(parent), limit_(limit) {}
  void SetLimit(int limit) { limit_ = limit; }
  State validate(QString& input, int& pos) const override;

 private:
  int limit_;
};

// The colour list: every item, and the closed box, drawn by the dialog.
class TMarkColorCombo : public QComboBox {
 public:
  explicit TMarkColorCombo(QWidget* parent = nullptr);
  std::function<TMarkColorItem(int)> Look;

 protected:
  void paintEvent(QPaintEvent*) override;
};

class QLabel;
class QLineEdit;
class QPushButton;

class TMarkEditDlg : public QDialog, public TMarkEditDlgCore {
  Q_OBJECT
 public:
  explicit TMarkEditDlg(QWidget* owner = nullptr);

  QLabel* LabelX = nullptr;
  QLabel* LabelY = nullptr;
  QLabel* LabelZ = nullptr;
  QLabel* LabelZoom = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* EditNote = nullptr;
  QLabel* Label2 = nullptr;
  TMarkColorCombo* ComboBox1 = nullptr;
  QPushButton* OKBtn = nullptr;
  QPushButton* CancelBtn = nullptr;

  int ShowModal() override;

 protected:
  void showEvent(QShowEvent* e) override;
  void UiSetNoteLimit(int bytes) override;
  void UiSetLabels(const std::string& x, const std::string& y, const std::string& z, const std::string& zoom) override;
  void UiSetNote(const std::string& utf8) override;
  std::string UiNote() override;
  void UiFocusNote() override;
  void UiSelectColor(int index) override;
  int UiSelectedColor() override;

 private:
  TCp932LimitValidator* noteValidator_ = nullptr;
};

extern TMarkEditDlg* MarkEditDlg;
