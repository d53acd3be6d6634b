#include "DlgFullScreen.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

TFullScreenDlg* FullScreenDlg = nullptr;

TFullScreenDlg::TFullScreenDlg(QWidget* owner) : QDialog(owner) {
  setWindowTitle(QString::fromUtf8("全画面"));
  // Until its content is built the dialog can only be closed; it never answers OK.
  auto* layout = new QVBoxLayout(this);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QString::fromUtf8("キャンセル"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}
