// Unit DlgCalibrate: the calibration dialog, which asks for the length of the gauge just measured.
#pragma once

#include <QDialog>
#include <QObject>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

// Hands each typed character of a text field to a key handler, which may cancel it by answering the
// null character. Keys that are not characters, and the dialog's own keys, pass untouched.
class TKeyPressHook : public QObject {
 public:
  TKeyPressHook(QObject* field, std::function<char(char)> onKeyPress);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  std::function<char(char)> onKeyPress_;
};

class TCalibrateDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TCalibrateDlg(QWidget* owner = nullptr);

  QLabel* Label1 = nullptr;
  QLineEdit* umEdit = nullptr;
  QLabel* Label2 = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

  void FormCreate();              // the gauge length last entered into umEdit
  char umEditKeyPress(char key);  // the number-entry filter
  void OKButtonClick();           // a number: stored, OK; else the error and the dialog stays
  void CancelButtonClick();
};
