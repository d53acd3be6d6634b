#include "VerDlg.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

TVersionDlg* VersionDlg = nullptr;

TVersionDlg::TVersionDlg(QWidget* owner) : QDialog(owner) {
  setWindowTitle(QString::fromUtf8("バージョン情報"));
  // Until its content is built the dialog can only be closed; it never answers OK.
  auto* layout = new QVBoxLayout(this);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QString::fromUtf8("キャンセル"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}
