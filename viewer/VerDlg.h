// Unit VerDlg: the version dialog.
#pragma once

#include <QDialog>

class TVersionDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TVersionDlg(QWidget* owner = nullptr);
};

extern TVersionDlg* VersionDlg;
