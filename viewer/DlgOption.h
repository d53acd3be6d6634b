// Unit DlgOption: the option dialog.
#pragma once

#include <QDialog>

class TOptionDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TOptionDlg(QWidget* owner = nullptr);
};

extern TOptionDlg* OptionDlg;
