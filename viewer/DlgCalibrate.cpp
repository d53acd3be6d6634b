/*
 * Asks for a gauge length in um and stores it in pEnv->umGaugeLen, which also supplies the text
 * first shown. Each typed character passes through TKeyPressHook to the number filter, but text
 * that arrives without key presses, such as a paste from the context menu, is checked only when OK
 * parses the whole field.
 */
#include "DlgCalibrate.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "Env.h"
#include "Main.h"
#include "platform/user/msgbox.h"

// The field is the hook's parent and deletes it, so whoever creates a hook need not keep the
// pointer.
TKeyPressHook::TKeyPressHook(QObject* field, std::function<char(char)> onKeyPress)
    : QObject(field), onKeyPress_(std::move(onKeyPress)) {
  field->installEventFilter(this);
}

bool TKeyPressHook::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() != QEvent::KeyPress || !onKeyPress_) return QObject::eventFilter(watched, e);
  auto* k = static_cast<QKeyEvent*>(e);
  switch (k->key()) {
    // These keys can carry text such as a carriage return; they skip the handler so that a filter
    // cannot block confirming, cancelling or moving the focus.
    case Qt::Key_Return: case Qt::Key_Enter: case Qt::Key_Escape: case Qt::Key_Tab: case Qt::Key_Backtab:
      return QObject::eventFilter(watched, e);
    default: break;
  }
  const QString text = k->text();
  for (const QChar c : text) {
    // A character outside ASCII has no byte below 0x80 in CP932, so as a signed byte it never passes.
    const char key = c.unicode() < 0x80 ? static_cast<char>(c.unicode()) : static_cast<char>(0x80);
    // One refused character swallows the whole key event. Keys without text, such as the arrows,
    // never enter the loop and reach the field.
    if (onKeyPress_(key) == '\0') return true;
  }
  return QObject::eventFilter(watched, e);
}

TCalibrateDlg::TCalibrateDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("CalibrateDlg"));
  setWindowTitle(QString::fromUtf8("キャリブレーション"));
  setFixedSize(290, 164);
  auto* grid = new QGridLayout(this);
  Label1 = new QLabel(QString::fromUtf8("設定したゲージの長さをumで入力してください"), this);
  grid->addWidget(Label1, 0, 0, 1, 2);
  umEdit = new QLineEdit(this);
  umEdit->setObjectName(QStringLiteral("umEdit"));
  // Input method text does not come as key presses and would bypass the hook.
  umEdit->setAttribute(Qt::WA_InputMethodEnabled, false);
  grid->addWidget(umEdit, 1, 0);
  Label2 = new QLabel(QStringLiteral("(um)"), this);
  grid->addWidget(Label2, 1, 1);
  auto* buttons = new QHBoxLayout();
  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setDefault(true);
  CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));
  buttons->addStretch(1);
  buttons->addWidget(OKButton);
  buttons->addWidget(CancelButton);
  grid->addLayout(buttons, 2, 0, 1, 2);
  connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
  new TKeyPressHook(umEdit, [this](char k) { return umEditKeyPress(k); });
  FormCreate();
}

void TCalibrateDlg::FormCreate() {
  // Without an environment the field starts at 1.0.
  umEdit->setText(QString::fromStdString(FormatIniNumber(pEnv ? pEnv->umGaugeLen : 1.0)));
}

char TCalibrateDlg::umEditKeyPress(char key) { return FilterNumericKey(key); }

void TCalibrateDlg::OKButtonClick() {
  double v = 0;
  if (ParseIniNumber(umEdit->text().toStdString(), &v)) {
    // Stored before accept(), so a caller that sees the dialog accepted can already read the new
    // length. Text that does not parse leaves the old one in place.
    if (pEnv) pEnv->umGaugeLen = v;
    accept();
    return;
  }
  plat::MsgBoxRequest r;
  r.caption = "キャリブレーション";
  r.text = "正しい数値を入力してください";
  plat::MessageBoxes().Show(r);
  umEdit->setFocus();
}

void TCalibrateDlg::CancelButtonClick() { reject(); }
