// Real forms offscreen: start-up, opening from the command line, wheel and keys, drop, the close's
// save question, the abort button, and the Qt message box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <cstring>

#include "AppTitle.h"
#include "Env.h"
#include "Main.h"
#include "fixture.h"
#include "platform/user/qt/qtservices.h"

namespace {
using namespace zeltest;

// Drives the real Qt window with events and compares its captions, action states and painted
// pixels with what the window's logic holds. One application object is made before the first test
// and outlives the forms, since widgets cannot exist without it. The fixture builds a form on the
// private folder and the fake services, and its helper waits by running the event loop, because a
// load started by showing the window or by a drop happens while events are handled. Painted detail
// views are checked against a fresh render through the shared ImgMng.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // QApplication keeps references to argc and argv for as long as it lives, so they are static
    // and outlast this function.
    static int argc = 1;
    static char name[] = "mainwindow_gui_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }
  QApplication* app_ = nullptr;
};
// Registered while globals are initialised, so the environment is known before the tests start and
// its SetUp runs ahead of the first one. GoogleTest takes ownership and deletes it; the variable
// is there to make the call happen.
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Tests the condition first, so one that already holds runs no events. Otherwise it handles events
// in slices of up to 20 ms until the condition holds or the limit has passed. One long event, such
// as a whole load, can overrun the limit, and its result still counts.
template <class F>
bool WaitFor(F done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class Gui : public ViewerFixture {
 protected:
  void SetUp() override {
    ViewerFixture::SetUp();
    form_ = std::make_unique<TForm1>(ExePath());
  }
  void TearDown() override {
    if (form_ && form_->FLoaded) form_->CloseImageSet();
    form_.reset();
    FreeImageDuz();
    ViewerFixture::TearDown();
  }
  // The path is set before show because the first activation is what reads it. Waiting for FBusy
  // as well as FLoaded lets the test begin after the load has ended.
  void ShowWithStack() {
    form_->CommandLineFile = StackFile();
    form_->show();
    ASSERT_TRUE(WaitFor([&] { return form_->FLoaded == 1 && form_->FBusy == 0; }));
  }
  // What the detail paint box shows, pixel for pixel, against a fresh render of the same view.
  void ExpectDetailShowsTheRender() {
    CImg ref;
    ASSERT_EQ(ref.Create(form_->FViewWidth, form_->FViewHeight, 24), 0);
    ImgMng.SetSrcOrigin(form_->FSrcLeft, form_->FSrcTop);
    ImgMng.SetSrcExtent(form_->FSrcWidth, form_->FSrcHeight);
    ImgMng.SetZoom(form_->FZoom);
    ImgMng.SetFocus(form_->FFocus);
    ImgMng.MakeViewImage(&ref);
    const QImage shown = form_->PaintBoxLarge->grab().toImage();
    // grab gives device pixels, so this also requires a pixel ratio of 1; the loops below rely on
    // exactly 640 x 480.
    ASSERT_EQ(shown.width(), 640);
    ASSERT_EQ(shown.height(), 480);
    // Counts the wrong pixels and checks once, as a check inside the loops could print up to
    // 307200 failures.
    int wrong = 0;
    for (int y = 0; y < 480; ++y) {
      // The render is stored bottom row first and the grabbed picture top row first, so y = 0 is
      // compared with row 479. The three bytes of a pixel are blue, green and red, hence the
      // offsets 2, 1 and 0 below.
      const std::uint8_t* row = ref.Bits + std::size_t(ref.Stride) * (479 - y);
      for (int x = 0; x < 640; ++x) {
        const QRgb p = shown.pixel(x, y);
        if (qRed(p) != row[3 * x + 2] || qGreen(p) != row[3 * x + 1] || qBlue(p) != row[3 * x]) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  std::unique_ptr<TForm1> form_;
};

TEST_F(Gui, StartUpState) {
  TForm1& f = *form_;
  // This call brings the actions' enabled states up to date, so the checks below do not depend on
  // the event loop.
  f.ActionUpdate();
  EXPECT_EQ(f.windowTitle().toStdString(), "ゼルモーラ");
  EXPECT_EQ(AppTitle(), "ゼルモーラ");
  EXPECT_TRUE(boxes_.shown.empty()) << "the detail paint box is not 640 x 480";
  EXPECT_EQ(f.PaintBoxLarge->size(), QSize(640, 480));
  EXPECT_EQ(f.PaintBoxSmall->size(), QSize(230, 184));
  QAction* enabled[] = {f.ActionNew, f.ActionOpen, f.ActionExit, f.ActionOption, f.ActionHelp, f.ActionAbout};
  QAction* disabled[] = {f.ActionClose,     f.ActionSavePrm,   f.ActionSaveAs,         f.ActionCmtEdit,
                         f.ActionMakeParam, f.ActionRegMark,   f.ActionFullScreen,     f.ActionStartCalibrate,
                         f.ActionFinishCalibrate};
  for (QAction* a : enabled) EXPECT_TRUE(a->isEnabled()) << a->objectName().toStdString();
  for (QAction* a : disabled) EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
  EXPECT_EQ(f.StatusText(0).toStdString(),
            "マウス操作　拡大率：左右ボタン 　焦点：ホイール    ウインドウ切替：ホイールボタン");
  for (int p = 1; p < 5; ++p) EXPECT_TRUE(f.StatusText(p).isEmpty());
  const char* header[6] = {" No.", " X", " Y", "焦点", "倍率", " 注釈"};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(f.StringGrid1->item(0, c)->text().toStdString(), header[c]);
  EXPECT_FALSE(f.separator->isVisible());
  // The form is not shown in this test. A QAction's visibility is a property of its own, unlike a
  // widget's, so it can be read without a window on the screen.
  for (QAction* h : f.HistFile) EXPECT_FALSE(h->isVisible());
  EXPECT_TRUE(f.PanelMarkAction->isVisible());
  EXPECT_EQ(f.ActionOpen->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
  EXPECT_EQ(f.ActionRegMark->shortcut(), QKeySequence(Qt::Key_F5));
}

TEST_F(Gui, OpensTheCommandLineStack) {
  ShowWithStack();
  TForm1& f = *form_;
  EXPECT_EQ(f.windowTitle().toStdString(), "sample.mic - ゼルモーラ");
  EXPECT_EQ(AppTitle(), "sample.mic - ゼルモーラ");
  EXPECT_EQ(f.StatusText(1).toStdString(), " 焦点：1/8");
  EXPECT_EQ(f.StatusText(2).toStdString(), " x1/2");
  EXPECT_EQ(f.StatusText(3).toStdString(), " 中心 X: 805 Y: 644");
  EXPECT_FALSE(f.Panel2->isVisible());
  EXPECT_TRUE(f.separator->isVisible());
  EXPECT_TRUE(f.HistFile[0]->isVisible());
  // One stack has been opened, so the history has a single entry and its second menu item stays
  // hidden.
  EXPECT_FALSE(f.HistFile[1]->isVisible());
  EXPECT_FALSE(f.LabelTitle->text().isEmpty());
  f.ActionUpdate();
  EXPECT_TRUE(f.ActionClose->isEnabled());
  EXPECT_FALSE(f.ActionSavePrm->isEnabled());
  ExpectDetailShowsTheRender();
}

TEST_F(Gui, WheelAndKeysStepTheFocusAndRepaint) {
  ShowWithStack();
  TForm1& f = *form_;
  // Sends one wheel event straight to the detail paint box, and the form has handled it when the
  // call returns. The vertical angle carries the step; 120 is one notch of an ordinary wheel, away
  // from the user.
  auto wheel = [&](int delta) {
    const QPointF at(10, 10);
    QWheelEvent e(at, f.PaintBoxLarge->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.PaintBoxLarge, &e);
  };
  wheel(-120);  // at the first image already
  EXPECT_EQ(f.FFocus, 0);
  wheel(120);
  wheel(120);
  EXPECT_EQ(f.FFocus, 2);
  EXPECT_EQ(f.StatusText(1).toStdString(), " 焦点：3/8");
  ExpectDetailShowsTheRender();
  // The key goes to the memo, which would use arrows to move its own cursor, so this proves that
  // the form takes them first.
  QTest::keyClick(f.Memo1, Qt::Key_Down);
  EXPECT_EQ(f.FFocus, 1);
  // Starting at focus 1, six presses reach the last image and the other three have no effect.
  for (int i = 0; i < 9; ++i) QTest::keyClick(f.Memo1, Qt::Key_Up);
  EXPECT_EQ(f.FFocus, 7);
  EXPECT_EQ(f.StatusText(1).toStdString(), " 焦点：8/8");
  ExpectDetailShowsTheRender();
  // A left click in the detail view zooms in, keeping the centre.
  QTest::mouseClick(f.PaintBoxLarge, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
  EXPECT_EQ(f.FZoom, 1000);
  EXPECT_EQ(f.StatusText(2).toStdString(), " x1");
  ExpectDetailShowsTheRender();
}

TEST_F(Gui, DropOpensTheFirstFile) {
  form_->show();
  TForm1& f = *form_;
  QMimeData data;
  // The second path names a file that the sample folder does not hold, so an attempt to open it as
  // well would not go unnoticed.
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(StackFile())),
                QUrl::fromLocalFile(QString::fromStdString(dir_ + "/stack/other.mic"))});
  // A drop reaches only the widget that accepted the drag's entry.
  QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&f, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&f, &drop);
  EXPECT_EQ(f.FLoaded, 0);  // opened once the drop has finished
  ASSERT_TRUE(WaitFor([&] { return f.FLoaded == 1 && f.FBusy == 0; }));
  EXPECT_EQ(f.FPrmFileName, StackFile());
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(Gui, SaveQuestionCancelKeepsTheWindow) {
  ShowWithStack();
  TForm1& f = *form_;
  f.FModified = 1;
  boxes_.answers = {plat::MsgResult::Cancel};
  EXPECT_FALSE(f.close());
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(f.FLoaded, 1);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  // The question takes the window title of that moment as its caption, file name included.
  EXPECT_EQ(boxes_.shown[0].caption, "sample.mic - ゼルモーラ");
  f.FModified = 0;
  EXPECT_TRUE(f.close());
}

TEST_F(Gui, AbortButtonDuringALoad) {
  form_->show();
  TForm1& f = *form_;
  ASSERT_TRUE(WaitFor([&] { return f.isVisible(); }));
  bool panelShown = false, abortEnabled = false, openEnabled = true;
  int shownAt = -1;
  // Clicked from the load's own message pump once an image is in, while the rest are still to come.
  QTimer poll;
  // With interval 0 the timer fires whenever events are handled. OpenParamFile blocks below, so
  // the handler can run only from the load's own pumping. The states are copied into locals
  // because the panel is hidden again by the time the call returns.
  poll.setInterval(0);
  QObject::connect(&poll, &QTimer::timeout, &f, [&] {
    if (f.FBusy == 0 || f.ProgressBar1->value() < 1) return;
    // Stopped before the click, so that further pumping cannot press the button a second time.
    poll.stop();
    panelShown = f.Panel2->isVisible();
    abortEnabled = f.ButtonAbort->isEnabled();
    openEnabled = f.ActionOpen->isEnabled();
    shownAt = f.ProgressBar1->value();
    QTest::mouseClick(f.ButtonAbort, Qt::LeftButton);
  });
  poll.start();
  EXPECT_EQ(f.OpenParamFile(StackFile().c_str()), -1);
  EXPECT_TRUE(panelShown);
  EXPECT_TRUE(abortEnabled);
  EXPECT_FALSE(openEnabled);
  EXPECT_GE(shownAt, 1);
  EXPECT_LT(shownAt, 8);
  EXPECT_LT(f.ProgressBar1->value(), 8);  // stopped before the last image
  EXPECT_EQ(f.FLoaded, 0);
  EXPECT_FALSE(f.Panel2->isVisible());
  EXPECT_EQ(f.windowTitle().toStdString(), "ゼルモーラ");
}

TEST_F(Gui, QtMessageBoxHasJapaneseButtons) {
  plat::QtMessageBoxes qt;
  QStringList texts;
  // Show blocks in the box's own event loop, so the answer must be queued beforehand. The timer
  // fires inside that loop, finds the visible box among the top-level windows, notes its button
  // texts and clicks one, which lets Show return.
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        for (QAbstractButton* b : box->buttons()) texts << b->text();
        EXPECT_EQ(box->windowTitle().toStdString(), "題");
        for (QAbstractButton* b : box->buttons())
          if (b->text() == QString::fromUtf8("いいえ")) b->click();
      }
  });
  plat::MsgBoxRequest r;
  r.caption = "題";
  r.text = "データが変更されています。保存しますか？";
  r.buttons = plat::MsgButtons::YesNoCancel;
  EXPECT_EQ(qt.Show(r), plat::MsgResult::No);
  texts.sort();  // the style orders the buttons
  QStringList want{QString::fromUtf8("はい"), QString::fromUtf8("いいえ"), QString::fromUtf8("キャンセル")};
  want.sort();
  EXPECT_EQ(texts, want);
  // Closing the box answers Cancel.
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) box->reject();
  });
  EXPECT_EQ(qt.Show(r), plat::MsgResult::Cancel);
  r.buttons = plat::MsgButtons::Ok;
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        ASSERT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->buttons()[0]->text(), QStringLiteral("OK"));
        box->buttons()[0]->click();
      }
  });
  EXPECT_EQ(qt.Show(r), plat::MsgResult::Ok);
}

TEST_F(Gui, OverviewPaintsThePictureMarksAndFrame) {
  ShowWithStack();
  TForm1& f = *form_;
  const QImage shown = f.PaintBoxSmall->grab().toImage();
  const TOverviewPaint op = f.OverviewPaint(16);
  ASSERT_TRUE(op.HasPixels);
  // Marks[0] is read further down, so an empty list has to end the test here.
  ASSERT_FALSE(op.Marks.empty());
  // The frame's top edge is red, in the middle of its run.
  const QRgb edge = shown.pixel((op.Frame.Left + op.Frame.Right) / 2, op.Frame.Top);
  EXPECT_EQ(qRed(edge), 255);
  EXPECT_EQ(qGreen(edge), 0);
  EXPECT_EQ(qBlue(edge), 0);
  // A mark's number sits on its background colour.
  const TOverviewMark& m = op.Marks[0];
  const QRgb back = shown.pixel(m.X + 1, m.Y + 1);
  // Colours are stored with red in the lowest byte, then green, then blue, so 0x0000FF is pure
  // red. The pixel one step in from the mark's corner is taken to miss the digits.
  EXPECT_EQ(QColor(back), QColor(m.BackColor & 0xFF, (m.BackColor >> 8) & 0xFF, (m.BackColor >> 16) & 0xFF));
  // Inside the frame and away from marks the picture is the overview's, row for row (bottom-up stored).
  const CImg& ov = *f.FOverviewImg;
  // Five pixels in from the frame's lower left corner, clear of its red line. The stored rows
  // start at the bottom, so screen row y is row Height - 1 - y of the image.
  const int x = op.Frame.Left + 5, y = op.Frame.Bottom - 5;
  const std::uint8_t* px = ov.Bits + std::size_t(ov.Stride) * (ov.Height - 1 - y) + 3 * x;
  const QRgb p = shown.pixel(x, y);
  EXPECT_EQ(qRed(p), px[2]);
  EXPECT_EQ(qGreen(p), px[1]);
  EXPECT_EQ(qBlue(p), px[0]);
}

TEST_F(Gui, ClipboardTakesBottomUpPicturesTheRightWayUp) {
  plat::QtClipboard clip;
  plat::ClipboardPicture pic;
  pic.width = 2;
  pic.height = 2;
  // Two pixels take 6 bytes and two bytes of padding fill the row to 8, so the two rows need 16
  // bytes in all.
  pic.stride = 8;
  pic.bits = {0, 0, 255, 255, 0, 0, 0, 0,        // bottom row: red, blue (blue, green, red bytes)
              0, 255, 0, 255, 255, 255, 0, 0};  // top row: green, white
  ASSERT_TRUE(clip.SetPicture(pic));
  const QImage got = QGuiApplication::clipboard()->image();
  if (got.isNull()) GTEST_SKIP() << "this platform keeps no clipboard";
  // The top row comes from the second half of the bytes: 0, 255, 0 is green. If the rows were not
  // turned over, red would appear here.
  EXPECT_EQ(QColor(got.pixel(0, 0)), QColor(0, 255, 0));
  EXPECT_EQ(QColor(got.pixel(1, 0)), QColor(255, 255, 255));
  EXPECT_EQ(QColor(got.pixel(0, 1)), QColor(255, 0, 0));
  EXPECT_EQ(QColor(got.pixel(1, 1)), QColor(0, 0, 255));
  pic.bits.resize(4);  // shorter than its rows
  EXPECT_FALSE(clip.SetPicture(pic));
}

}  // namespace

// Every caption, shortcut and hint the user sees on the actions and menus, byte for byte: a half-width
// character slipped in for a full-width one, or a lost "..." or accelerator, shows up here.
TEST_F(Gui, ActionAndMenuTextsAreExact) {
  TForm1& f = *form_;
  struct Row {
    QAction* action;
    const char* caption;
    QKeySequence key;
    const char* hint;
  } rows[] = {
      {f.ActionNew, "新規作成(&N)...", QKeySequence(Qt::CTRL | Qt::Key_N), "新規作成"},
      {f.ActionOpen, "開く(&O)...", QKeySequence(Qt::CTRL | Qt::Key_O), "開く"},
      {f.ActionClose, "閉じる(&C)", {}, ""},
      {f.ActionSavePrm, "上書き保存(&S)", QKeySequence(Qt::CTRL | Qt::Key_S), "上書き保存"},
      {f.ActionSaveAs, "名前を付けて保存(&A)...", {}, "名前を付けて保存"},
      {f.ActionExit, "終了(&X)", {}, ""},
      {f.ActionCmtEdit, "テキスト(&T)...", {}, "タイトル、コメント、マークの編集"},
      {f.ActionMakeParam, "画像(&I)...", {}, "画像ファイル構成の編集"},
      {f.ActionOption, "オプション(&O)...", {}, "オプション設定"},
      {f.ActionRegMark, "マーク登録(F5)", QKeySequence(Qt::Key_F5), "マーク登録"},
      {f.ActionFullScreen, "全画面", {}, "全画面(Ctrl+F)"},  // the tool-bar button's hint
      {f.ActionStartCalibrate, "キャリブレーション開始(&C)", {}, ""},
      {f.ActionFinishCalibrate, "終了(&E)", {}, ""},
      {f.ActionHelp, "ヘルプ(&H)", QKeySequence(Qt::Key_F1), ""},
      {f.ActionAbout, "バージョン情報(&A)", {}, ""},
  };
  for (const Row& r : rows) {
    const std::string name = r.action->objectName().toStdString();
    EXPECT_EQ(r.action->text().toStdString(), r.caption) << name;
    EXPECT_EQ(r.action->shortcut(), r.key) << name;
    // Rows without a hint are left out, because a QAction with no tool tip of its own returns one
    // made from its text, not an empty string.
    if (*r.hint) {
      EXPECT_EQ(r.action->toolTip().toStdString(), r.hint) << name;
    }
  }

  // Menu titles and the items that carry a caption of their own.
  std::vector<std::string> titles, calibration, help;
  for (QAction* m : f.menuBar()->actions()) {
    // The title is added before its items are read, so titles.back() names the menu that the inner
    // loop is in.
    titles.push_back(m->text().toStdString());
    if (!m->menu()) continue;
    for (QAction* item : m->menu()->actions()) {
      if (item->isSeparator()) continue;
      if (titles.back() == "キャリブレーション(&C)") calibration.push_back(item->text().toStdString());
      if (titles.back() == "ヘルプ(&H)") help.push_back(item->text().toStdString());
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"ファイル(&F)", "編集(&E)", "オプション(&O)", "キャリブレーション(&C)",
                                              "ヘルプ(&H)"}));
  // These captions differ from those of the actions above, which say キャリブレーション開始(&C) and lack the
  // dots after バージョン情報(&A), so the menu items are compared on their own.
  EXPECT_EQ(calibration, (std::vector<std::string>{"開始(&C)", "終了(&E)"}));
  EXPECT_EQ(help, (std::vector<std::string>{"ヘルプ(&H)", "バージョン情報(&A)..."}));

  EXPECT_EQ(f.PanelMark->text().toStdString(), "マーク登録： F5");
  EXPECT_EQ(f.ScaleLabel1->text().toStdString(), "計測設定 : ");
  EXPECT_EQ(f.ScaleLabel2->text().toStdString(), " um/ピクセル");
  EXPECT_EQ(f.umPerPixEdit->toolTip().toStdString(), "1ピクセル相当の距離");
  EXPECT_EQ(f.MeasuredGaugeLabel->text().toStdString(), "距離 = 0 um");
  EXPECT_EQ(f.ButtonAbort->text().toStdString(), "中止");
}
