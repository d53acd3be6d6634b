// Unit DlgFullScreen: the full-screen view of the detail picture.
#pragma once

#include <QDialog>

class TFullScreenDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TFullScreenDlg(QWidget* owner = nullptr);
};

extern TFullScreenDlg* FullScreenDlg;
