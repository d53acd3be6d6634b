#include "DlgMark.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QStylePainter>
#include <QVBoxLayout>
#include <cstring>

#include "AppTitle.h"
#include "Env.h"
#include "platform/user/cp932.h"
#include "platform/user/cp932_qt.h"
#include "platform/user/msgbox.h"

TMarkEditDlgCore* MarkEditDlgCore = nullptr;
TMarkEditDlg* MarkEditDlg = nullptr;

const char* MarkZoomLabel(int zoom) {
  switch (zoom) {
    case 250: return " x1/4";
    case 500: return " x1/2";
    case 1000: return " x1";
    case 2000: return " x2";
    case 4000: return " x4";
    default: return "";
  }
}

long Cp932ByteCount(const std::string& utf8) {
  auto cp = plat::Utf8ToCp932(utf8);
  return cp ? static_cast<long>(cp->size()) : -1;
}

TMarkColorItem MarkColorItem(int index, int markIndex) {
  // The settings' defaults, for a dialog shown without a settings object.
  static constexpr std::uint32_t kBack[8] = {0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000,
                                             0xFF00FF, 0xFFFF00, 0xC0C0C0, 0xFFFFFF};
  static constexpr std::uint32_t kText[8] = {0xFFFFFF, 0x000000, 0x000000, 0xFFFFFF,
                                             0xFFFFFF, 0x000000, 0x000000, 0xFF0000};
  const int i = (index >= 0 && index < 8) ? index : 0;
  TMarkColorItem item;
  item.Text = std::to_string(markIndex + 1);
  item.BackColor = pEnv ? pEnv->MarkColor[i] : kBack[i];
  item.TextColor = pEnv ? pEnv->MarkTextColor[i] : kText[i];
  return item;
}

TMarkEditDlgCore::TMarkEditDlgCore() { MarkEditDlgCore = this; }
TMarkEditDlgCore::~TMarkEditDlgCore() {
  if (MarkEditDlgCore == this) MarkEditDlgCore = nullptr;
}

namespace {
std::string fieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}
std::string utf8Of(const std::string& cp932) {
  auto u = plat::Cp932ToUtf8(cp932);
  return u ? *u : std::string();
}
}  // namespace

void TMarkEditDlgCore::FormShow() {
  ModalResult = mrNone;
  UiSetNoteLimit(kNoteLimit);
  UiSetLabels("X: " + std::to_string(FMark.X), "Y: " + std::to_string(FMark.Y),
              "焦点: " + std::to_string(FMark.Focus + 1), std::string("倍率: ") + MarkZoomLabel(FMark.Zoom));
  UiSetNote(utf8Of(fieldText(FMark.Note, MarkNoteSize)));
  UiFocusNote();
  UiSelectColor(FMark.Color);
}

void TMarkEditDlgCore::OKBtnClick() {
  auto note = plat::Utf8ToCp932(UiNote());
  if (!note) {
    // The editor refuses such text; this keeps a note that cannot be stored from being cut silently.
    plat::MsgBoxRequest r;
    r.caption = AppTitle();
    r.text = "注釈に使えない文字が含まれています。";
    plat::MessageBoxes().Show(r);
    ModalResult = mrNone;
    return;
  }
  const std::string cut = plat::Cp932Cut(*note, MarkNoteSize - 1);
  std::memset(FMark.Note, 0, MarkNoteSize);
  std::memcpy(FMark.Note, cut.data(), cut.size());
  FMark.Color = UiSelectedColor();
  ModalResult = mrOk;
}

// ---- The Qt dialog ----

QValidator::State TCp932LimitValidator::validate(QString& input, int&) const {
  const QByteArray u = input.toUtf8();
  const long n = Cp932ByteCount(std::string(u.constData(), static_cast<std::size_t>(u.size())));
  return (n >= 0 && n <= limit_) ? Acceptable : Invalid;
}

namespace {
QColor qcolorOf(std::uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

void drawItem(QPainter& p, const QRect& r, const TMarkColorItem& look) {
  p.fillRect(r, qcolorOf(look.BackColor));
  p.setPen(qcolorOf(look.TextColor));
  p.drawText(r, Qt::AlignLeft | Qt::AlignTop, QString::fromUtf8(look.Text.c_str()));
}

class MarkColorDelegate : public QStyledItemDelegate {
 public:
  explicit MarkColorDelegate(TMarkColorCombo* box) : QStyledItemDelegate(box), box_(box) {}
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (!box_->Look) return QStyledItemDelegate::paint(p, option, index);
    drawItem(*p, option.rect, box_->Look(index.row()));
    if (option.state & QStyle::State_Selected) {
      p->setPen(QPen(option.palette.color(QPalette::Highlight), 2));
      p->drawRect(option.rect.adjusted(1, 1, -1, -1));
    }
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), 16);
  }

 private:
  TMarkColorCombo* box_;
};
}  // namespace

TMarkColorCombo::TMarkColorCombo(QWidget* parent) : QComboBox(parent) {
  setItemDelegate(new MarkColorDelegate(this));
}

void TMarkColorCombo::paintEvent(QPaintEvent*) {
  QStylePainter p(this);
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  opt.currentText.clear();
  p.drawComplexControl(QStyle::CC_ComboBox, opt);
  if (currentIndex() < 0 || !Look) return;
  const QRect r = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  drawItem(p, r, Look(currentIndex()));
}

TMarkEditDlg::TMarkEditDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("MarkEditDlg"));
  setWindowTitle(QString::fromUtf8("マーク"));
  auto* grid = new QGridLayout(this);
  LabelX = new QLabel(this);
  LabelY = new QLabel(this);
  LabelZ = new QLabel(this);
  LabelZoom = new QLabel(this);
  Label1 = new QLabel(QString::fromUtf8("注釈"), this);
  EditNote = new QLineEdit(this);
  EditNote->setObjectName(QStringLiteral("EditNote"));
  EditNote->setMinimumWidth(240);
  noteValidator_ = new TCp932LimitValidator(MarkNoteSize, EditNote);
  EditNote->setValidator(noteValidator_);
  Label2 = new QLabel(QString::fromUtf8("色"), this);
  ComboBox1 = new TMarkColorCombo(this);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  for (int i = 1; i <= 8; ++i) ComboBox1->addItem(QString::number(i));
  ComboBox1->Look = [this](int i) { return ComboBox1DrawItem(i); };
  OKBtn = new QPushButton(QStringLiteral("OK"), this);
  OKBtn->setObjectName(QStringLiteral("OKBtn"));
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QString::fromUtf8("キャンセル"), this);
  CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    OKBtnClick();
    if (ModalResult == mrOk) accept();
  });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

  grid->addWidget(LabelX, 0, 0);
  grid->addWidget(LabelY, 0, 1);
  grid->addWidget(LabelZ, 1, 0);
  grid->addWidget(LabelZoom, 1, 1);
  grid->addWidget(Label1, 2, 0);
  grid->addWidget(EditNote, 3, 0, 1, 2);
  grid->addWidget(Label2, 4, 0);
  grid->addWidget(ComboBox1, 5, 0);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  grid->addLayout(buttons, 6, 0, 1, 2);
}

int TMarkEditDlg::ShowModal() {
  adjustSize();
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
  return exec() == QDialog::Accepted ? mrOk : mrCancel;
}

void TMarkEditDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  FormShow();
}

void TMarkEditDlg::UiSetNoteLimit(int bytes) { noteValidator_->SetLimit(bytes); }
void TMarkEditDlg::UiSetLabels(const std::string& x, const std::string& y, const std::string& z,
                               const std::string& zoom) {
  LabelX->setText(QString::fromUtf8(x.c_str()));
  LabelY->setText(QString::fromUtf8(y.c_str()));
  LabelZ->setText(QString::fromUtf8(z.c_str()));
  LabelZoom->setText(QString::fromUtf8(zoom.c_str()));
}
void TMarkEditDlg::UiSetNote(const std::string& utf8) {
  // A stored note is shown whole even when it is longer than what may be typed.
  EditNote->setValidator(nullptr);
  EditNote->setText(QString::fromUtf8(utf8.c_str()));
  EditNote->setValidator(noteValidator_);
}
std::string TMarkEditDlg::UiNote() { return EditNote->text().toUtf8().toStdString(); }
void TMarkEditDlg::UiFocusNote() { EditNote->setFocus(); }
void TMarkEditDlg::UiSelectColor(int index) { ComboBox1->setCurrentIndex(index >= 0 && index < 8 ? index : -1); }
int TMarkEditDlg::UiSelectedColor() { return ComboBox1->currentIndex(); }
