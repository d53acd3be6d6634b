// The option, version, calibration and full-screen dialogs: their handlers called directly, and the
// real dialogs and window driven offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include "DlgCalibrate.h"
#include "DlgFullScreen.h"
#include "DlgOption.h"
#include "VerDlg.h"
#include "measure_fixture.h"

namespace {
using namespace zeltest;

class Dialogs : public MeasureFixture {};

// The dialogs that need no stack: settings of their own and the recording services.
class SmallDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("zeldlg");
    ASSERT_FALSE(dir_.empty());
    plat::SetMessageBoxService(&boxes_);
    plat::SetShellService(&shell_);
    pEnv = new CEnv(dir_ + "/ZelmoraViewer");
  }
  void TearDown() override {
    delete pEnv;
    pEnv = nullptr;
    plat::SetMessageBoxService(nullptr);
    plat::SetShellService(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  plat::RecordingMessageBoxes boxes_;
  plat::RecordingShell shell_;
};

TEST_F(SmallDialogs, OptionDialogShowsTheBoardAndStoresTheBox) {
  TOptionDlg dlg;
  struct Row {
    int opened, ntsc;
    const char* text;
    std::uint32_t color;
  } rows[] = {{1, 1, "出力ボードは動作中です。", 0xFF0000}, {0, 1, "出力ボードがありません。", 0x0000FF},
              {0, 0, "出力ボードがありません。", 0x0000FF}, {1, 0, "出力ボードは動作中です。", 0xFF0000}};
  for (const Row& r : rows) {
    pEnv->BoardOpened = r.opened;
    pEnv->NtscOut = r.ntsc;
    dlg.FormShow();
    EXPECT_EQ(dlg.CheckBoxNtscOut->isChecked(), r.ntsc != 0);
    EXPECT_EQ(dlg.LabelBoardSts->text().toStdString(), r.text);
    EXPECT_EQ(dlg.BoardStsColor(), r.color);
    EXPECT_EQ(dlg.LabelBoardSts->palette().color(QPalette::WindowText),
              QColor(r.color & 0xFF, (r.color >> 8) & 0xFF, r.color >> 16));
    // Cancel changes nothing; OK takes the box.
    dlg.CheckBoxNtscOut->setChecked(!r.ntsc);
    dlg.CancelBtn->click();
    EXPECT_EQ(pEnv->NtscOut, r.ntsc);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    dlg.OKBtnClick();
    EXPECT_EQ(pEnv->NtscOut, r.ntsc ? 0 : 1);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
  }
  EXPECT_EQ(dlg.windowTitle().toStdString(), "オプション");
  EXPECT_EQ(dlg.GroupBox1->title().toStdString(), "ＮＴＳＣモニター　(VDX4270ボード装着時)");
  EXPECT_EQ(dlg.CheckBoxNtscOut->text().toStdString(), "NTSCモニターに出力する");
  EXPECT_EQ(dlg.OKBtn->text().toStdString(), "OK");
  EXPECT_EQ(dlg.CancelBtn->text().toStdString(), "キャンセル");
  EXPECT_TRUE(dlg.OKBtn->isDefault());
}

TEST_F(Dialogs, OptionActionResizesTheViewOnlyAfterOk) {
  OpenSample(/*withBoard=*/true);
  auto& f = *form_;
  pEnv->NtscOut = 1;
  f.PanelImg2Resize();
  EXPECT_EQ(f.FViewWidth, 640);
  // Output switched off and OK: the paint box's size again.
  pEnv->NtscOut = 0;
  f.optionAnswer = true;
  f.ActionOptionExecute();
  EXPECT_EQ(f.optionRuns, 1);
  EXPECT_EQ(f.FViewWidth, 800);
  EXPECT_EQ(f.FViewHeight, 600);
  // Cancel: nothing more happens, whatever the setting says.
  pEnv->NtscOut = 1;
  f.optionAnswer = false;
  const int renders = f.RenderCount;
  f.ActionOptionExecute();
  EXPECT_EQ(f.FViewWidth, 800);
  EXPECT_EQ(f.RenderCount, renders);
  // Without a board, output on keeps the paint box's size and sends nothing.
  BoardClose();
  const int sent = FramesSent();
  f.optionAnswer = true;
  f.ActionOptionExecute();
  EXPECT_EQ(f.FViewWidth, 800);
  EXPECT_EQ(FramesSent(), sent);
}

TEST_F(SmallDialogs, VersionDialogTextsAndTheWebLink) {
  TVersionDlg dlg;
  EXPECT_EQ(dlg.windowTitle().toStdString(), "バージョン情報");
  EXPECT_EQ(dlg.Label7->text().toStdString(), " ゼルモーラ(Zelmora) ");
  EXPECT_TRUE(dlg.Label7->font().bold());
  EXPECT_EQ(dlg.Label2->text().toStdString(), "Version 2.41");
  EXPECT_EQ(dlg.Label6->text().toStdString(), kMakerWebAddress);
  EXPECT_TRUE(dlg.Label6->font().underline());
  EXPECT_EQ(dlg.Label6->cursor().shape(), Qt::PointingHandCursor);
  ASSERT_NE(dlg.Image1->pixmap().toImage().size(), QSize());
  EXPECT_EQ(dlg.Image1->pixmap().size(), QSize(32, 32));
  dlg.show();
  QTest::mouseClick(dlg.Label6, Qt::LeftButton);
  ASSERT_EQ(shell_.opened.size(), 1u);  // the shell's failure is not reported
  EXPECT_EQ(shell_.opened[0], kMakerWebAddress);
  EXPECT_TRUE(boxes_.shown.empty());
  dlg.OKBtn->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(SmallDialogs, CalibrationDialogTakesANumberOrStaysOpen) {
  pEnv->umGaugeLen = 12.5;
  TCalibrateDlg dlg;
  EXPECT_EQ(dlg.windowTitle().toStdString(), "キャリブレーション");
  EXPECT_EQ(dlg.size(), QSize(290, 164));
  EXPECT_EQ(dlg.umEdit->text().toStdString(), "12.5");
  dlg.show();
  for (const char* bad : {"", ".", "1.2.3"}) {
    dlg.umEdit->setText(QString::fromLatin1(bad));
    dlg.OKButtonClick();
    EXPECT_TRUE(dlg.isVisible()) << bad;
    EXPECT_DOUBLE_EQ(pEnv->umGaugeLen, 12.5);
  }
  ASSERT_EQ(boxes_.shown.size(), 3u);
  EXPECT_EQ(boxes_.shown[0].caption, "キャリブレーション");
  EXPECT_EQ(boxes_.shown[0].text, "正しい数値を入力してください");
  EXPECT_EQ(boxes_.shown[0].buttons, plat::MsgButtons::Ok);
  // Typing through the filter: letters, minus signs and commas do nothing.
  dlg.umEdit->clear();
  dlg.umEdit->setFocus();
  QTest::keyClicks(dlg.umEdit, QStringLiteral("2a-,5.e7"));
  EXPECT_EQ(dlg.umEdit->text().toStdString(), "25.7");
  dlg.OKButton->click();
  EXPECT_DOUBLE_EQ(pEnv->umGaugeLen, 25.7);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // Cancel keeps the value.
  TCalibrateDlg again;
  EXPECT_EQ(again.umEdit->text().toStdString(), "25.7");
  again.umEdit->setText(QStringLiteral("3"));
  again.CancelButton->click();
  EXPECT_EQ(again.result(), QDialog::Rejected);
  EXPECT_DOUBLE_EQ(pEnv->umGaugeLen, 25.7);
}

TEST_F(Dialogs, FullScreenSuspendsMonitorOutputAndLeavesOnCtrlFOrEsc) {
  OpenSample(/*withBoard=*/true);
  auto& f = *form_;
  for (int ntsc : {1, 0}) {
    pEnv->NtscOut = ntsc;
    f.PanelImg2Resize();
    TFullScreenDlg dlg;
    dlg.Main = &f;
    dlg.ScreenSize = QSize(1280, 1024);
    const int sent = FramesSent();
    dlg.FormShow();
    EXPECT_EQ(pEnv->NtscOut, 0);
    EXPECT_EQ(dlg.FSavedNtscOut, ntsc);
    EXPECT_EQ(f.FFullScreen, 1);
    EXPECT_EQ(f.FFullScreenCanvas, static_cast<void*>(static_cast<QWidget*>(&dlg)));
    EXPECT_EQ(f.FViewWidth, 1280);
    EXPECT_EQ(f.FViewHeight, 1024);
    // Keys: Up and Down reach the main window; F alone, Tab and other letters do nothing.
    const int focus = f.FFocus;
    dlg.FormKeyDown(VK_UP, 0);
    EXPECT_EQ(f.FFocus, focus + 1);
    dlg.FormKeyDown(VK_DOWN, 0);
    EXPECT_EQ(f.FFocus, focus);
    const int renders = f.RenderCount;
    dlg.FormKeyDown(VK_F, 0);
    dlg.FormKeyDown(VK_TAB, 0);
    dlg.FormKeyDown('A', ssCtrl);
    dlg.FormKeyDown(VK_C, 0);  // C without Ctrl: ignored by the main window
    EXPECT_EQ(f.FCalibrating, 0);
    dlg.FormKeyDown(VK_C, ssCtrl);
    EXPECT_EQ(f.FCalibrating, 1);
    dlg.FormKeyDown(VK_C, ssCtrl);
    EXPECT_EQ(f.RenderCount, renders);
    EXPECT_EQ(f.FFullScreen, 1);
    // The wheel steps the focus and is handled in any case.
    bool handled = false;
    dlg.FormMouseWheel(120, &handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(f.FFocus, focus + 1);
    // The mouse draws the measuring line in view coordinates of the screen-sized view.
    dlg.FormMouseDown(mbLeft, ssShift, 1000, 900);
    dlg.FormMouseMove(0, 1100, 900);
    dlg.FormMouseUp(mbLeft, 0, 1100, 900);
    EXPECT_DOUBLE_EQ(f.FLineLenPix, 100);
    f.FLineShown = 0;
    EXPECT_EQ(FramesSent(), sent);  // nothing went to the monitor while shown
    if (ntsc)
      dlg.FormKeyDown(VK_F, ssCtrl);
    else
      dlg.FormKeyDown(27, 0);
    EXPECT_EQ(pEnv->NtscOut, ntsc);
    EXPECT_EQ(f.FFullScreen, 0);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(f.FViewWidth, ntsc ? 640 : 800);
    EXPECT_EQ(f.FViewHeight, ntsc ? 480 : 600);
    EXPECT_EQ(FramesSent(), sent + ntsc);  // the first picture after leaving goes to the monitor
  }
}

TEST_F(Dialogs, MiddleButtonInFullScreenThrowsThePointerToTheOverview) {
  OpenSample();
  TFullScreenDlg dlg;
  dlg.Main = form_.get();
  dlg.ScreenSize = QSize(800, 600);
  dlg.FormShow();
  dlg.FormMouseDown(mbMiddle, 0, 400, 300);
  int x = 0, y = 0;
  pointer_.GetPos(&x, &y);
  EXPECT_EQ(x, 100 + form_->FOverviewX);
  EXPECT_EQ(y, 200 + form_->FOverviewY);
  // Moving there without a drag changes nothing.
  const int renders = form_->RenderCount;
  dlg.FormMouseMove(0, x, y);
  EXPECT_EQ(form_->RenderCount, renders);
  dlg.Leave();
}

// The real window offscreen: the scale field's filter and change step, and the full-screen dialog run
// modally and left with Esc.
TEST_F(Dialogs, RealWindowScaleFieldAndFullScreen) {
  form_.reset();  // one main window at a time: the settings object is the window's
  TForm1 w(ExePath());
  FullScreenDlg = new TFullScreenDlg(&w);
  OptionDlg = new TOptionDlg(&w);
  boxes_.shown.clear();
  ASSERT_EQ(w.OpenParamFile(StackFile().c_str()), 0);
  w.umPerPixEdit->clear();
  w.umPerPixEdit->setFocus();
  QTest::keyClicks(w.umPerPixEdit, QStringLiteral("0.5x-,"));
  EXPECT_EQ(w.umPerPixEdit->text().toStdString(), "0.5");
  EXPECT_DOUBLE_EQ(pEnv->umPerPix, 0.5);
  EXPECT_EQ(w.MeasuredGaugeLabel->text().toStdString(), "距離 = 0 um");

  // Shift and the left button on the detail view draw the line; its length reaches the tool bar.
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  const int zoom = w.FZoom;
  QTest::mousePress(w.PaintBoxLarge, Qt::LeftButton, Qt::ShiftModifier, QPoint(100, 100));
  EXPECT_EQ(w.PaintBoxLarge->cursor().shape(), Qt::BlankCursor);
  QMouseEvent move(QEvent::MouseMove, QPointF(103, 104), w.PaintBoxLarge->mapToGlobal(QPointF(103, 104)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w.PaintBoxLarge, &move);
  QTest::mouseRelease(w.PaintBoxLarge, Qt::LeftButton, Qt::NoModifier, QPoint(103, 104));
  EXPECT_EQ(w.PaintBoxLarge->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(w.FZoom, zoom);
  EXPECT_EQ(w.FLineShown, 1);
  EXPECT_DOUBLE_EQ(w.FLineLenPix, 5);
  EXPECT_EQ(w.MeasuredGaugeLabel->text().toStdString(),
            "距離 = " + FormatLength(5.0 * 1000 / zoom * 0.5) + " um");

  pEnv->NtscOut = 1;
  int seenWidth = 0, fullScreen = 0;
  QTimer::singleShot(0, [&] {
    seenWidth = w.FViewWidth;
    fullScreen = w.FFullScreen;
    QTest::keyClick(FullScreenDlg, Qt::Key_Escape);
  });
  w.ActionFullScreenExecute();
  EXPECT_EQ(fullScreen, 1);
  EXPECT_GT(seenWidth, 0);
  EXPECT_EQ(w.FFullScreen, 0);
  EXPECT_EQ(pEnv->NtscOut, 1);
  // The option dialog accepted with the box cleared.
  QTimer::singleShot(0, [&] {
    OptionDlg->CheckBoxNtscOut->setChecked(false);
    OptionDlg->OKBtn->click();
  });
  w.ActionOptionExecute();
  EXPECT_EQ(pEnv->NtscOut, 0);
  w.CloseImageSet();
  FullScreenDlg = nullptr;  // owned by the window
  OptionDlg = nullptr;
}

}  // namespace
