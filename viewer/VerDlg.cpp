/*
 * Builds the version dialog: a sunken frame with an icon, a name, a version and a web address,
 * above a centred OK button. The icon is drawn in code, pixel by pixel. The address is a plain
 * label, so the constructor puts the dialog's event filter on it, and the filter turns a
 * left-button release there into opening the page. Creating the dialog needs a running
 * QApplication, because it makes widgets and a pixmap.
 */
#include "VerDlg.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/user/shell.h"

// Null until main creates the dialog; the main window is its parent and deletes it.
TVersionDlg* VersionDlg = nullptr;

namespace {
// The product's 32 x 32 icon in the 16 standard colours: a lens over a slide.
QPixmap productIcon() {
  QImage img(32, 32, QImage::Format_Indexed8);
  static const QRgb vga[16] = {0xFF000000, 0xFF800000, 0xFF008000, 0xFF808000, 0xFF000080, 0xFF800080,
                               0xFF008080, 0xFFC0C0C0, 0xFF808080, 0xFFFF0000, 0xFF00FF00, 0xFFFFFF00,
                               0xFF0000FF, 0xFFFF00FF, 0xFF00FFFF, 0xFFFFFFFF};
  img.setColorCount(16);
  // The colour table has to be filled before the pixel loop, since setPixel rejects an index
  // beyond it.
  for (int i = 0; i < 16; ++i) img.setColor(i, vga[i]);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      int c = 15;                                      // white
      // Later tests overwrite earlier ones, so the order decides what lies on top: pixel (15,22)
      // is first slide, then lens, and ends as rim because r2 is 100.
      if (y >= 22 && y <= 27 && x >= 2 && x <= 29) c = 7;  // the slide
      const int dx = x - 15, dy = y - 12, r2 = dx * dx + dy * dy;
      if (r2 <= 100) c = 14;   // the lens
      // With squared distances no root is needed: 9 pixels right of the centre gives 81, rim; 8
      // gives 64, lens.
      if (r2 <= 100 && r2 > 72) c = 4;  // its rim
      img.setPixel(x, y, static_cast<uint>(c));
    }
  return QPixmap::fromImage(img);
}
}  // namespace

TVersionDlg::TVersionDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("VersionDlg"));
  setWindowTitle(QString::fromUtf8("バージョン情報"));
  // This replaces all window flags, so Qt::Dialog must be repeated to keep a separate window.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  auto* outer = new QVBoxLayout(this);
  auto* bevel = new QFrame(this);
  bevel->setFrameShape(QFrame::Box);
  bevel->setFrameShadow(QFrame::Sunken);
  auto* grid = new QGridLayout(bevel);

  Image1 = new QLabel(bevel);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setPixmap(productIcon());
  Image1->setFixedSize(32, 32);
  grid->addWidget(Image1, 0, 0, 3, 1, Qt::AlignTop);

  Label7 = new QLabel(QString::fromUtf8(" ゼルモーラ(Zelmora) "), bevel);
  Label7->setObjectName(QStringLiteral("Label7"));
  QFont bold = Label7->font();
  bold.setBold(true);
  Label7->setFont(bold);
  // Without this the label would not paint the white Window colour set below.
  Label7->setAutoFillBackground(true);
  QPalette p7 = Label7->palette();
  p7.setColor(QPalette::WindowText, QColor(0, 0, 255));
  p7.setColor(QPalette::Window, QColor(255, 255, 255));
  Label7->setPalette(p7);
  grid->addWidget(Label7, 0, 1);

  Label2 = new QLabel(QStringLiteral("Version 2.41"), bevel);
  Label2->setObjectName(QStringLiteral("Label2"));
  QFont mono(QString::fromUtf8("ＭＳ ゴシック"));
  mono.setStyleHint(QFont::Monospace);
  // Replaces the family given above with a list tried in order.
  mono.setFamilies({QString::fromUtf8("ＭＳ ゴシック"), QStringLiteral("Noto Sans Mono CJK JP"),
                    QStringLiteral("monospace")});
  Label2->setFont(mono);
  grid->addWidget(Label2, 1, 1);

  Label6 = new QLabel(QString::fromLatin1(kMakerWebAddress), bevel);
  Label6->setObjectName(QStringLiteral("Label6"));
  QFont link = Label6->font();
  link.setUnderline(true);
  Label6->setFont(link);
  QPalette p6 = Label6->palette();
  p6.setColor(QPalette::WindowText, QColor(0, 0, 255));
  Label6->setPalette(p6);
  Label6->setCursor(Qt::PointingHandCursor);
  Label6->installEventFilter(this);
  grid->addWidget(Label6, 2, 1);
  outer->addWidget(bevel);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  OKBtn = new QPushButton(QStringLiteral("OK"), this);
  OKBtn->setObjectName(QStringLiteral("OKBtn"));
  OKBtn->setDefault(true);
  buttons->addWidget(OKBtn);
  buttons->addStretch(1);
  outer->addLayout(buttons);
  // accept only hides the dialog, so the same object can be shown again.
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
}

void TVersionDlg::Label6Click() { (void)plat::Shell().Open(kMakerWebAddress); }

bool TVersionDlg::eventFilter(QObject* watched, QEvent* e) {
  // The type test must precede the cast, which is valid only for mouse events.
  if (watched == Label6 && e->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
    Label6Click();
    return true;
  }
  return QDialog::eventFilter(watched, e);
}
