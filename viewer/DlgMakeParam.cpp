#include "DlgMakeParam.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

TMakeParamDlg* MakeParamDlg = nullptr;

TMakeParamDlg::TMakeParamDlg(QWidget* owner) : QDialog(owner) {
  setWindowTitle(QString::fromUtf8("新規作成"));
  // Until its content is built the dialog can only be closed; it never answers OK.
  auto* layout = new QVBoxLayout(this);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QString::fromUtf8("キャンセル"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}
