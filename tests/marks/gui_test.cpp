// The two dialogs as real Qt dialogs, offscreen: shown modally, typed into and closed with their buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <memory>

#include "DlgMakeParam.h"
#include "DlgMark.h"
#include "platform/user/cp932.h"

namespace {

int g_argc = 1;
char g_name[] = "marks_gui_tests";
char* g_argv[] = {g_name, nullptr};

// One application per test, gone before the program's statics are torn down.
class MarksGui : public ::testing::Test {
 protected:
  void SetUp() override { app_ = std::make_unique<QApplication>(g_argc, g_argv); }
  void TearDown() override { app_.reset(); }
  std::unique_ptr<QApplication> app_;
};

// Runs f once the modal dialog is up.
void whenShown(QDialog* d, std::function<void()> f) {
  QTimer::singleShot(0, d, [d, f] {
    if (!d->isVisible()) return whenShown(d, f);
    f();
  });
}

TEST_F(MarksGui, MarkDialogTypesANoteWithinThirtyBytesAndPicksAColour) {
  TMarkEditDlg dlg;
  EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("マーク"));
  EXPECT_EQ(MarkEditDlgCore, &dlg);
  dlg.FMark = MarkRecord{1, 7, 9, 0, 4000, "x", 1, {}};
  dlg.FMarkIndex = 2;
  int result = 0;
  whenShown(&dlg, [&] {
    EXPECT_EQ(dlg.LabelX->text(), QStringLiteral("X: 7"));
    EXPECT_EQ(dlg.LabelZ->text(), QString::fromUtf8("焦点: 1"));
    EXPECT_EQ(dlg.LabelZoom->text(), QString::fromUtf8("倍率:  x4"));
    EXPECT_EQ(dlg.ComboBox1->currentIndex(), 1);
    EXPECT_EQ(dlg.ComboBox1->count(), 8);
    dlg.EditNote->clear();
    QTest::keyClicks(dlg.EditNote, QString(40, QLatin1Char('n')));
    EXPECT_EQ(dlg.EditNote->text().size(), 30);
    dlg.ComboBox1->setCurrentIndex(7);
    dlg.grab();  // paints the owner-drawn box
    QTest::mouseClick(dlg.OKBtn, Qt::LeftButton);
  });
  result = dlg.ShowModal();
  EXPECT_EQ(result, mrOk);
  EXPECT_EQ(std::string(dlg.FMark.Note), std::string(30, 'n'));
  EXPECT_EQ(dlg.FMark.Color, 7);

  // Cancel hands nothing back.
  whenShown(&dlg, [&] {
    dlg.EditNote->setText(QStringLiteral("other"));
    QTest::mouseClick(dlg.CancelBtn, Qt::LeftButton);
  });
  EXPECT_EQ(dlg.ShowModal(), mrCancel);
  EXPECT_EQ(std::string(dlg.FMark.Note), std::string(30, 'n'));
}

TEST_F(MarksGui, MakeParamDialogTextModeEditsTheTextsAndKeepsTheTitleOneLine) {
  TMakeParamDlg dlg;
  EXPECT_EQ(MakeParamDlgCore, &dlg);
  EXPECT_EQ(dlg.StringGridImg->item(15, 0)->text(), QStringLiteral("  16"));
  PrmRecord rec = NewPrmRecord();
  std::strcpy(rec.Title, "T");
  std::strcpy(rec.Comment, "a\r\nb");
  rec.Mark[0] = MarkRecord{1, 5, 6, 0, 500, "m", 0, {}};
  dlg.FMode = pmText;
  dlg.FEditPrm = rec;
  whenShown(&dlg, [&] {
    EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("編集"));
    EXPECT_FALSE(dlg.PageControl1->isTabVisible(0));
    EXPECT_TRUE(dlg.PageControl1->isTabVisible(1));
    EXPECT_EQ(dlg.PageControl1->currentIndex(), 1);
    EXPECT_EQ(dlg.MemoCmt->toPlainText(), QStringLiteral("a\nb"));
    EXPECT_EQ(dlg.StringGridMark->item(0, 0)->text(), QStringLiteral(" 1"));
    dlg.MemoTitle->moveCursor(QTextCursor::End);
    QTest::keyClick(dlg.MemoTitle, Qt::Key_Return);
    // Typed one character at a time, as an input method hands them over.
    for (QChar c : QString::fromUtf8("あいうえおかきくけこさしすせそたち")) dlg.MemoTitle->insertPlainText(QString(c));
    dlg.MemoCmt->moveCursor(QTextCursor::End);
    QTest::keyClick(dlg.MemoCmt, Qt::Key_Return);
    QTest::keyClicks(dlg.MemoCmt, QStringLiteral("c"));
    QTest::mouseClick(dlg.OKBtn, Qt::LeftButton);
  });
  EXPECT_EQ(dlg.ShowModal(), mrOk);
  // "T" and 14 two-byte characters fill 29 bytes; the fifteenth would pass 30 and is refused.
  EXPECT_EQ(*plat::Cp932ToUtf8(dlg.FEditPrm.Title), "Tあいうえおかきくけこさしすせ");
  EXPECT_EQ(std::string(dlg.FEditPrm.Comment), "a\r\nb\r\nc");

  // A new set after it has both pages and can switch between them.
  dlg.FMode = pmNew;
  whenShown(&dlg, [&] {
    EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("新規作成"));
    EXPECT_TRUE(dlg.PageControl1->isTabVisible(0));
    EXPECT_TRUE(dlg.PageControl1->isTabVisible(1));
    EXPECT_EQ(dlg.PageControl1->currentIndex(), 0);
    dlg.PageControl1->setCurrentIndex(1);
    EXPECT_EQ(dlg.PageControl1->currentIndex(), 1);
    EXPECT_TRUE(dlg.MemoTitle->toPlainText().isEmpty());
    QTest::mouseClick(dlg.OKBtn, Qt::LeftButton);  // no image: a message, the dialog stays
    EXPECT_TRUE(dlg.isVisible());
    QTest::mouseClick(dlg.CancelBtn, Qt::LeftButton);
  });
  EXPECT_EQ(dlg.ShowModal(), mrCancel);
}

}  // namespace
