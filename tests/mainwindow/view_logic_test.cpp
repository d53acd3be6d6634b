// The arithmetic behind the main window: zoom table, source rectangles, overview step and painting,
// captions, the enable table and the mark list's rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "Env.h"
#include "Main.h"

namespace {

// Factors are in thousandths, so 1000 is x1. Stepping stops before the ends of the table: 250
// zooms out to itself, so 125 is never reached by a step, and 4000 zooms in to itself, so neither
// is 8000. A factor outside the table, such as 300, comes back unchanged with an empty label.
TEST(ZoomTable, LabelsAndSteps) {
  struct Row {
    int zoom;
    const char* label;
    int in, out;
  } rows[] = {{125, " x1/8", 250, 125},  {250, " x1/4", 500, 250},   {500, " x1/2", 1000, 250},
              {1000, " x1", 2000, 500},  {2000, " x2", 4000, 1000},  {4000, " x4", 4000, 2000},
              {8000, " x8", 8000, 8000}, {300, "", 300, 300},        {0, "", 0, 0}};
  for (const Row& r : rows) {
    EXPECT_STREQ(ZoomLabel(r.zoom), r.label) << r.zoom;
    EXPECT_EQ(ZoomInStep(r.zoom), r.in) << r.zoom;
    EXPECT_EQ(ZoomOutStep(r.zoom), r.out) << r.zoom;
  }
}

// 1600 / 230 is 6.96 and rounds to 7, 2400 / 230 is 10.4 and rounds to 10, and 345 / 230 is
// exactly 1.5 and rounds up to 2. Small and empty images give 1, so the step can always be used as
// a divisor.
TEST(OverviewStep, NearestWholeRatioOfTheLargerSide) {
  struct Row {
    int w, h, step;
  } rows[] = {{1600, 1200, 7}, {2400, 1000, 10}, {100, 80, 1}, {0, 0, 1}, {230, 184, 1}, {345, 100, 2}};
  for (const Row& r : rows) EXPECT_EQ(CalcOverviewStep(r.w, r.h, 230, 184), r.step) << r.w << "x" << r.h;
}

// The view on a 1600 x 1200 image centred at (800, 600), through the zoom chain and back.
TEST(ApplyZoom, ChainKeepsTheCentreOn1600x1200) {
  TViewGeometry g;
  // The hover puts the origin so that the centre of the current extent is (800, 600).
  g.SrcLeft = 800 - g.SrcWidth / 2;
  g.SrcTop = 600 - g.SrcHeight / 2;
  struct Step {
    int zoom;
    const char* label;
    int left, top, w, h;
  } chain[] = {{500, " x1/2", 160, 120, 1280, 960}, {1000, " x1", 480, 360, 640, 480},
               {2000, " x2", 640, 480, 320, 240},   {4000, " x4", 720, 540, 160, 120},
               {2000, " x2", 640, 480, 320, 240},   {250, " x1/4", -480, -360, 2560, 1920},
               {500, " x1/2", 160, 120, 1280, 960}};
  // The same geometry runs through the whole chain, so each row starts from the result of the row
  // before and a drifting centre would show up later. The extent is 640 * 1000 / zoom: at 250 that
  // is 2560, and 800 - 2560 / 2 gives the origin -480, which is allowed to lie outside the image.
  for (const Step& s : chain) {
    EXPECT_STREQ(ApplyZoom(s.zoom, &g), s.label);
    EXPECT_EQ(g.SrcLeft, s.left) << s.zoom;
    EXPECT_EQ(g.SrcTop, s.top) << s.zoom;
    EXPECT_EQ(g.SrcWidth, s.w) << s.zoom;
    EXPECT_EQ(g.SrcHeight, s.h) << s.zoom;
    EXPECT_EQ(g.ViewWidth, 640);
    EXPECT_EQ(g.ViewHeight, 480);
  }
}

TEST(ApplyZoom, OddPaintBoxReducesTheViewToAMultiple) {
  // The fields are source left, top, width and height, then view width and height. At x2 the
  // extent is cut to whole source pixels, 643 / 2 = 321 and 481 / 2 = 240, and the view becomes
  // exactly twice that, 642 x 480.
  TViewGeometry g{0, 0, 643, 481, 643, 481};
  EXPECT_STREQ(ApplyZoom(2000, &g), " x2");
  EXPECT_EQ(g.SrcWidth, 321);
  EXPECT_EQ(g.SrcHeight, 240);
  EXPECT_EQ(g.ViewWidth, 642);
  EXPECT_EQ(g.ViewHeight, 480);
  // This call starts from the view already reduced to 642 x 480, and the lost column and row do
  // not come back at x1.
  EXPECT_STREQ(ApplyZoom(1000, &g), " x1");
  EXPECT_EQ(g.SrcWidth, 642);
  EXPECT_EQ(g.SrcHeight, 480);
  // Starting again from the full box, 643 / 8 is 80 and 481 / 8 is 60, so the view shrinks to 640
  // x 480.
  TViewGeometry g8{0, 0, 643, 481, 643, 481};
  EXPECT_STREQ(ApplyZoom(8000, &g8), " x8");
  EXPECT_EQ(g8.SrcWidth, 80);
  EXPECT_EQ(g8.SrcHeight, 60);
  EXPECT_EQ(g8.ViewWidth, 640);
  EXPECT_EQ(g8.ViewHeight, 480);
}

TEST(ApplyZoom, UnknownFactorKeepsTheExtentAndHasNoLabel) {
  TViewGeometry g{100, 50, 320, 240, 640, 480};
  EXPECT_STREQ(ApplyZoom(300, &g), "");
  EXPECT_EQ(g.SrcWidth, 320);
  EXPECT_EQ(g.SrcHeight, 240);
  EXPECT_EQ(g.SrcLeft, 100);
  EXPECT_EQ(g.SrcTop, 50);
}

TEST(ActionEnables, TableInEveryState) {
  // Busy outranks the other flags and leaves only Help. Save needs a changed stack, and FinishC
  // needs both calibrating and an open stack, as the last two rows show.
  struct Row {
    int loaded, busy, modified, calibrating;
    TActionEnables e;
  } rows[] = {
      // New Open Close Save SaveAs Exit Cmt MakeP Opt RegMark Full StartC FinishC Help About
      {0, 0, 0, 0, {1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1}},  // empty
      {0, 1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},  // loading
      {0, 1, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},  // loading a new stack
      {1, 0, 0, 0, {1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1}},  // open
      {1, 0, 1, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1}},  // open and changed
      {1, 0, 0, 1, {1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1}},  // calibrating
      {0, 0, 0, 1, {1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1}},  // calibrating, nothing open
  };
  for (const Row& r : rows) {
    const TActionEnables a = ComputeActionEnables(r.loaded, r.busy, r.modified, r.calibrating);
    // The digits name the failing row, for example 1010 for open and changed.
    const std::string state = std::to_string(r.loaded) + std::to_string(r.busy) + std::to_string(r.modified) +
                              std::to_string(r.calibrating);
    // Whole objects are compared byte by byte, so this relies on TActionEnables having no padding.
    EXPECT_EQ(std::memcmp(&a, &r.e, sizeof a), 0) << state;
  }
}

TEST(Caption, NameNewAndEmpty) {
  // With nothing open the path is ignored, while an open stack with an empty path is shown as a
  // new one. The extension keeps its case.
  const std::string base = "ゼルモーラ";
  EXPECT_EQ(MakeCaption(false, "/a/b/x.mic", base), base);
  EXPECT_EQ(MakeCaption(true, "/a/b/sample.mic", base), "sample.mic - ゼルモーラ");
  EXPECT_EQ(MakeCaption(true, "", base), "(新規作成) - ゼルモーラ");
  EXPECT_EQ(MakeCaption(true, "plain.MIC", base), "plain.MIC - ゼルモーラ");
  // CP932 "試験.mic" in the record's encoding shows as UTF-8.
  EXPECT_EQ(MakeCaption(true, "/d/\x8E\x8E\x8C\xB1.mic", base), "試験.mic - ゼルモーラ");
}

class OverviewPaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder.
    dir_ = (std::filesystem::temp_directory_path() / ("zelov" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir_);
    pEnv = new CEnv(dir_ + "/ZelmoraViewer");
  }
  void TearDown() override {
    delete pEnv;
    pEnv = nullptr;
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(OverviewPaintTest, MarksStopAtTheFirstFreeSlotAndTruncateTowardZero) {
  // Slot 2 is left free on purpose: slot 3 is in use but must not be painted, because the scan
  // ends at the first free slot.
  MarkRecord marks[PrmMarkCount] = {};
  marks[0] = {1, 800, 600, 0, 500, "", 0, {}};
  marks[1] = {1, 3, 10, 0, 500, "", 7, {}};
  marks[3] = {1, 100, 100, 0, 500, "", 2, {}};
  const TOverviewPaint p = BuildOverviewPaint(true, marks, 7, -13, -20, 1280, 960, 16);
  ASSERT_EQ(p.Marks.size(), 2u);
  EXPECT_EQ(p.Marks[0].Text, "1");
  // The position is divided by the step and then moved back by half of the 16 passed last: 114 - 8
  // = 106 across and 85 - 8 = 77 down.
  EXPECT_EQ(p.Marks[0].X, 800 / 7 - 8);
  EXPECT_EQ(p.Marks[0].Y, 600 / 7 - 8);
  EXPECT_EQ(p.Marks[0].BackColor, 0x0000FFu);
  EXPECT_EQ(p.Marks[0].TextColor, 0xFFFFFFu);
  EXPECT_EQ(p.Marks[1].Text, "2");
  EXPECT_EQ(p.Marks[1].X, 0 - 8);  // 3 / 7 is 0
  EXPECT_EQ(p.Marks[1].Y, 1 - 8);
  EXPECT_EQ(p.Marks[1].BackColor, 0xFFFFFFu);
  EXPECT_EQ(p.Marks[1].TextColor, 0xFF0000u);
  // -13 / 7 is -1 (toward zero), not -2.
  EXPECT_EQ(p.Frame.Left, -1);
  EXPECT_EQ(p.Frame.Top, -2);
  // The frame's far edges come from the last pixel inside the extent, hence the - 1: 1266 / 7 is
  // 180 and 939 / 7 is 134.
  EXPECT_EQ(p.Frame.Right, (-13 + 1280 - 1) / 7);
  EXPECT_EQ(p.Frame.Bottom, (-20 + 960 - 1) / 7);
}

TEST_F(OverviewPaintTest, WithoutPixelsMarksAndFrameStay) {
  MarkRecord marks[PrmMarkCount] = {};
  marks[0] = {1, 70, 70, 0, 500, "", 12, {}};  // no colour of that index: the first pair
  // The last argument is negative here, yet the mark still moves by 8, so only its magnitude
  // counts.
  const TOverviewPaint p = BuildOverviewPaint(false, marks, 7, 0, 0, 1280, 960, -16);
  EXPECT_FALSE(p.HasPixels);
  ASSERT_EQ(p.Marks.size(), 1u);
  EXPECT_EQ(p.Marks[0].X, 10 - 8);
  EXPECT_EQ(p.Marks[0].BackColor, pEnv->MarkColor[0]);
  EXPECT_EQ(p.Frame.Right, 1279 / 7);
}

TEST(MarkGrid, RowFormats) {
  MarkRecord m{1, 42, 12345, 2, 2000, "note", 0, {}};
  // Slot 9 is listed as 10 and the stored 2 as 3, since both count from zero in the record. The
  // coordinates are padded to five characters.
  const std::vector<std::string> cells = MarkGridRow(9, m);
  const std::vector<std::string> want = {"10", "   42", "12345", " 3", " x2", "note"};
  EXPECT_EQ(cells, want);
  m.Zoom = 8000;  // the list knows only the factors of the zoom buttons
  EXPECT_EQ(MarkGridRow(0, m)[4], "");
  m.Zoom = 125;
  // ZoomLabel does have a text for 125, so the list cannot simply take its label from there.
  EXPECT_EQ(MarkGridRow(0, m)[4], "");
  std::memset(m.Note, 'A', sizeof m.Note);  // no NUL inside the field
  // The note must be read with the field size as its bound, as a full field has no terminator.
  EXPECT_EQ(MarkGridRow(0, m)[5], std::string(MarkNoteSize, 'A'));
}

}  // namespace

#include "platform/user/filedlg.h"

namespace {
TEST(FileDialog, DefaultExtensionOnlyWhereTheNameHasNone) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"/a/b/stack", "/a/b/stack.mic"}, {"/a/b/stack.mic", "/a/b/stack.mic"},
              {"/a/b.d/stack", "/a/b.d/stack.mic"}, {"/a/b/stack.txt", "/a/b/stack.txt"},
              {"/a/b/.mic", "/a/b/.mic.mic"}, {"", ""}};
  // Only a dot inside the last path component counts, so b.d does not hide a missing extension. A
  // leading dot is part of the name, which is why .mic becomes .mic.mic, and an empty name stays
  // empty.
  for (const Row& r : rows) EXPECT_EQ(plat::WithDefaultExtension(r.in, "mic"), r.out) << r.in;
}
}  // namespace
