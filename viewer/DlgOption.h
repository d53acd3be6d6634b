// Unit DlgOption: the option dialog (monitor output switch and the output board's state).
#pragma once

#include <QDialog>
#include <cstdint>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// Board status texts of LabelBoardSts and their colours (0x00BBGGRR).
constexpr char kBoardRunningText[] = "出力ボードは動作中です。";
constexpr char kNoBoardText[] = "出力ボードがありません。";
constexpr std::uint32_t kBoardRunningColor = 0xFF0000;
constexpr std::uint32_t kNoBoardColor = 0x0000FF;

class TOptionDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TOptionDlg(QWidget* owner = nullptr);

  QGroupBox* GroupBox1 = nullptr;
  QCheckBox* CheckBoxNtscOut = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QLabel* LabelBoardSts = nullptr;
  QPushButton* OKBtn = nullptr;
  QPushButton* CancelBtn = nullptr;

  // The settings' state into the controls; run each time the dialog is shown.
  void FormShow();
  // The box into NtscOut, then the dialog closes with OK.
  void OKBtnClick();

  std::uint32_t BoardStsColor() const { return boardStsColor_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  std::uint32_t boardStsColor_ = 0;
};

extern TOptionDlg* OptionDlg;
