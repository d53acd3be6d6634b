#include "DlgOption.h"

#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Env.h"

TOptionDlg* OptionDlg = nullptr;

namespace {
QColor fromBgr(std::uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
}  // namespace

TOptionDlg::TOptionDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("OptionDlg"));
  setWindowTitle(QString::fromUtf8("オプション"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  auto* outer = new QVBoxLayout(this);
  auto* bevel = new QFrame(this);
  bevel->setFrameShape(QFrame::Box);
  bevel->setFrameShadow(QFrame::Sunken);
  auto* inner = new QVBoxLayout(bevel);

  GroupBox1 = new QGroupBox(QString::fromUtf8("ＮＴＳＣモニター　(VDX4270ボード装着時)"), bevel);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  auto* g = new QVBoxLayout(GroupBox1);
  CheckBoxNtscOut = new QCheckBox(QString::fromUtf8("NTSCモニターに出力する"), GroupBox1);
  CheckBoxNtscOut->setObjectName(QStringLiteral("CheckBoxNtscOut"));
  g->addWidget(CheckBoxNtscOut);
  Memo1 = new QPlainTextEdit(GroupBox1);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setPlainText(QString::fromUtf8("モニタに出力すると、PC画面の画像サイズは\nモニタと同じになります。"));
  Memo1->setReadOnly(true);
  Memo1->setFrameShape(QFrame::NoFrame);
  Memo1->setFocusPolicy(Qt::NoFocus);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette mp = Memo1->palette();
  mp.setColor(QPalette::Base, mp.color(QPalette::Button));
  Memo1->setPalette(mp);
  Memo1->setFixedHeight(Memo1->fontMetrics().lineSpacing() * 2 + 8);
  g->addWidget(Memo1);
  LabelBoardSts = new QLabel(GroupBox1);
  LabelBoardSts->setObjectName(QStringLiteral("LabelBoardSts"));
  g->addWidget(LabelBoardSts);
  inner->addWidget(GroupBox1);
  outer->addWidget(bevel);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  OKBtn = new QPushButton(QStringLiteral("OK"), this);
  OKBtn->setObjectName(QStringLiteral("OKBtn"));
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QString::fromUtf8("キャンセル"), this);
  CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  outer->addLayout(buttons);
  connect(OKBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

void TOptionDlg::FormShow() {
  CheckBoxNtscOut->setChecked(pEnv && pEnv->NtscOut != 0);
  const bool open = pEnv && pEnv->BoardOpened != 0;
  LabelBoardSts->setText(QString::fromUtf8(open ? kBoardRunningText : kNoBoardText));
  boardStsColor_ = open ? kBoardRunningColor : kNoBoardColor;
  QPalette p = LabelBoardSts->palette();
  p.setColor(QPalette::WindowText, fromBgr(boardStsColor_));
  LabelBoardSts->setPalette(p);
}

void TOptionDlg::OKBtnClick() {
  if (pEnv) pEnv->NtscOut = CheckBoxNtscOut->isChecked() ? 1 : 0;
  accept();
}

void TOptionDlg::showEvent(QShowEvent* e) {
  FormShow();
  QDialog::showEvent(e);  // a dialog with an owner is placed over the owner's centre
}
