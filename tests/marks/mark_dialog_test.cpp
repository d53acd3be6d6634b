// The mark edit dialog's logic: what it shows, what OK stores, the colour list and the note's limit.
#include <gtest/gtest.h>

#include <cstring>

#include "Env.h"
#include "fakes.h"
#include "platform/user/cp932.h"
#include "platform/user/msgbox.h"

namespace {
using namespace zeltest;

// Value-initialising the record zeroes the whole note, and the copy stops one byte short of the
// field, so even an overlong note stays terminated. The text must already be CP932, because it is
// copied byte for byte.
MarkRecord markAt(int x, int y, int focus, int zoom, const char* noteCp932, int color) {
  MarkRecord m{};
  m.Used = 1, m.X = x, m.Y = y, m.Focus = focus, m.Zoom = zoom, m.Color = color;
  std::strncpy(m.Note, noteCp932, MarkNoteSize - 1);
  return m;
}

// Zoom is held in thousandths, so 250 reads x1/4 and 4000 reads x4. A zoom outside the five listed
// steps leaves the prefix with no factor after it.
TEST(MarkDialog, ShowsTheMarkAndEveryZoomLabel) {
  FakeMarkDlg dlg;
  const struct {
    int zoom;
    const char* label;
  } table[] = {{250, "倍率:  x1/4"}, {500, "倍率:  x1/2"}, {1000, "倍率:  x1"}, {2000, "倍率:  x2"},
               {4000, "倍率:  x4"}, {300, "倍率: "},      {125, "倍率: "},    {8000, "倍率: "}};
  for (const auto& row : table) {
    dlg.FMark = markAt(7, 123456, 0, row.zoom, "abc", 5);
    dlg.FormShow();
    EXPECT_EQ(dlg.labels[3], row.label) << row.zoom;
  }
  EXPECT_EQ(dlg.labels[0], "X: 7");
  EXPECT_EQ(dlg.labels[1], "Y: 123456");
  // Focus counts from zero in the record and from one on screen.
  EXPECT_EQ(dlg.labels[2], "焦点: 1");
  EXPECT_EQ(dlg.note, "abc");
  EXPECT_EQ(dlg.color, 5);
  EXPECT_EQ(dlg.noteLimit, 30);
}

TEST(MarkDialog, OkStoresTheNoteWithinItsFieldAndTheColour) {
  plat::RecordingMessageBoxes boxes;
  plat::SetMessageBoxService(&boxes);
  FakeMarkDlg dlg;
  dlg.FMark = markAt(1, 2, 3, 1000, "old", 0);
  dlg.FormShow();
  // 16 two-byte characters: 32 bytes do not fit the 31 a note keeps, so the last character goes whole.
  dlg.note = "あいうえおかきくけこさしすせそた";
  dlg.color = 7;
  dlg.OKBtnClick();
  EXPECT_EQ(dlg.ModalResult, mrOk);
  EXPECT_EQ(*plat::Cp932ToUtf8(dlg.FMark.Note), "あいうえおかきくけこさしすせそ");
  // Fifteen characters of two bytes fill indexes 0 to 29, which puts the terminator at 30.
  EXPECT_EQ(dlg.FMark.Note[30], '\0');
  EXPECT_EQ(dlg.FMark.Color, 7);
  // OK changes the record in place, so the position set before FormShow has to survive.
  EXPECT_EQ(dlg.FMark.X, 1);
  EXPECT_TRUE(boxes.shown.empty());

  // A note without a CP932 form is not cut to pieces: OK is refused with a message.
  dlg.FMark = markAt(1, 2, 3, 1000, "old", 0);
  dlg.FormShow();
  dlg.note = "emoji \xF0\x9F\x98\x80";
  dlg.OKBtnClick();
  // The first OK left mrOk behind, so this also proves that an old result does not carry over to a
  // refused note.
  EXPECT_EQ(dlg.ModalResult, mrNone);
  EXPECT_STREQ(dlg.FMark.Note, "old");
  ASSERT_EQ(boxes.shown.size(), 1u);
  // The recorder is a local, so the global service pointer must not outlive it.
  plat::SetMessageBoxService(nullptr);
}

TEST(MarkDialog, ColourListShowsTheMarksNumberInEveryPair) {
  CEnv* saved = pEnv;
  CEnv env("/nonexistent/bin/ZelmoraViewer");
  // Drawing reads the colours through pEnv, so the test puts its own settings there and restores
  // the earlier pointer at the end.
  pEnv = &env;
  FakeMarkDlg dlg;
  dlg.FMarkIndex = 2;
  for (int i = 0; i < 8; ++i) {
    const TMarkColorItem item = dlg.ComboBox1DrawItem(i);
    EXPECT_EQ(item.Text, "3");
    EXPECT_EQ(item.BackColor, env.MarkColor[i]);
    EXPECT_EQ(item.TextColor, env.MarkTextColor[i]);
  }
  EXPECT_EQ(dlg.ComboBox1DrawItem(7).BackColor, 0xFFFFFFu);  // blue on white
  // Red sits in the low byte, which makes 0xFF0000 blue.
  EXPECT_EQ(dlg.ComboBox1DrawItem(7).TextColor, 0xFF0000u);
  // A colour changed after the dialog was built shows at the next draw, so the list must not cache
  // the pairs.
  env.MarkColor[4] = 0x123456;
  EXPECT_EQ(dlg.ComboBox1DrawItem(4).BackColor, 0x123456u);
  pEnv = saved;
}

// The limit counts encoded bytes, not characters: fifteen kana plus one ASCII letter are only 16
// characters but 31 bytes, while 30 ASCII letters just fit.
TEST(MarkDialog, NoteLimitCountsCp932Bytes) {
  TCp932LimitValidator v(30);
  int pos = 0;
  QString fifteen = QString::fromUtf8("あいうえおかきくけこさしすせそ");  // 30 bytes
  EXPECT_EQ(v.validate(fifteen, pos), QValidator::Acceptable);
  QString more = fifteen + QStringLiteral("a");
  EXPECT_EQ(v.validate(more, pos), QValidator::Invalid);
  QString ascii(30, QLatin1Char('x'));
  EXPECT_EQ(v.validate(ascii, pos), QValidator::Acceptable);
  // This is far below the limit in length and is refused only because it has no CP932 form.
  QString none = QString::fromUtf8("\xF0\x9F\x98\x80");
  EXPECT_EQ(v.validate(none, pos), QValidator::Invalid);
}

}  // namespace
