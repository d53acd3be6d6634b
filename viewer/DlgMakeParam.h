// Unit DlgMakeParam: the parameter-set dialog: builds and edits the record of a stack.
#pragma once

#include <QDialog>
#include "Fileio.h"

enum { pmNew = 0, pmImages = 1, pmText = 2 };

class TMakeParamDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TMakeParamDlg(QWidget* owner = nullptr);
  int FMode = pmNew;
  PrmRecord FEditPrm{};
};

extern TMakeParamDlg* MakeParamDlg;
