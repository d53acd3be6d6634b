// Unit DlgMark: the mark edit dialog.
#pragma once

#include <QDialog>
#include "Fileio.h"

class TMarkEditDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TMarkEditDlg(QWidget* owner = nullptr);
  MarkRecord FMark{};
  int FMarkIndex = 0;
};

extern TMarkEditDlg* MarkEditDlg;
