// The parameter-set dialog's logic: the three modes, the folder listing, the image list, the marks page
// and what OK builds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "Env.h"
#include "fakes.h"
#include "fixture.h"
#include "platform/user/cp932.h"
#include "platform/user/folderdlg.h"
#include "platform/user/msgbox.h"

namespace {
using namespace zeltest;
namespace fs = std::filesystem;

// Turns a UTF-8 literal into the CP932 bytes that the program's records and name checks work on.
// The conversion result is dereferenced unchecked, so pass only text that CP932 can represent.
std::string cp(const char* utf8) { return *plat::Utf8ToCp932(utf8); }

// The match ignores case and needs the dot: "x.Bmp" passes, while a bare "JPG" does not. Because
// it may sit anywhere, "d.jpg.txt" passes, but "c.jpeg" contains no ".jpg" and fails. In CP932 the
// second byte of ソ and of 表 is 0x5C, the backslash, so those rows also check that such a byte does
// not upset the scan.
TEST(ImageFileName, ContainsOneOfTheFourExtensionsAnywhere) {
  const struct {
    const char* utf8;
    bool image;
  } table[] = {{"A.JPG", true},    {"b.png", true},     {"c.jpeg", false},  {"d.jpg.txt", true}, {"a.tiff", true},
               {"a.jpg.bak", true}, {"x.Bmp", true},    {"x.gif", false},   {"JPG", false},      {"画像.jpg", true},
               {"ソ.png", true},    {"表.txt", false},  {"", false}};
  for (const auto& row : table) EXPECT_EQ(IsImageFileName(cp(row.utf8).c_str()), row.image) << row.utf8;
  // A match never starts on the second byte of a double-byte character.
  EXPECT_FALSE(IsImageFileName("a\x83.JPG"));
  // 0x83 is a lead byte. In the line above it takes the dot as its second byte, leaving only
  // "JPG"; here 0x40 completes the pair, so the dot starts a character of its own and the name
  // matches.
  EXPECT_TRUE(IsImageFileName("a\x83\x40.JPG"));
  EXPECT_FALSE(IsImageFileName(nullptr));
}

// Drives the dialog core through its fake widgets, inside a temporary folder of its own. The
// environment pointer, the working directory and the two dialog services are process-wide, so
// SetUp replaces them and TearDown must put them back for the tests that follow.
class Builder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("zelbuild");
    ASSERT_FALSE(dir_.empty());
    // Saved because choosing a folder in the dialog also makes it the process's working directory.
    old_cwd_ = fs::current_path();
    env_ = new CEnv(dir_ + "/bin/ZelmoraViewer");
    saved_env_ = pEnv;
    // The environment and both services are in place before FormCreate, so no dialog code runs
    // against the real ones.
    pEnv = env_;
    plat::SetMessageBoxService(&boxes_);
    plat::SetFolderDialogService(&folders_);
    dlg_.FormCreate();
  }
  void TearDown() override {
    // The services point at members of this fixture, so they are detached before those members are
    // destroyed.
    plat::SetMessageBoxService(nullptr);
    plat::SetFolderDialogService(nullptr);
    // Restored before the delete, so that the global does not point at a freed object.
    pEnv = saved_env_;
    delete env_;
    // The process may be standing in the images folder below dir_; it steps out before that tree
    // is removed.
    fs::current_path(old_cwd_);
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  // Replaces the file with exactly the given number of equal bytes. The temporary stream closes at
  // the end of the statement, so the size on disk is right for the next call.
  void Write(const std::string& path, std::size_t bytes, char fill = 'x') {
    std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
  }
  // A folder of images chosen through the browser.
  std::string ChooseFolder(const std::vector<std::string>& names, std::size_t bytes = 5000) {
    const std::string f = dir_ + "/images";
    fs::create_directories(f);
    // Length and fill both change with the index: the first file is 5000 bytes of 'a', the second
    // 5001 bytes of 'b'. Their fingerprints can therefore differ, and with the default size each
    // is above the 4096 bytes that OK asks for.
    for (std::size_t i = 0; i < names.size(); ++i) Write(f + "/" + names[i], bytes + i, char('a' + i % 26));
    // The answer has to be queued before the click, which shows the scripted browser and takes it.
    folders_.answers.push_back({plat::FolderDialogStatus::Chosen, f});
    dlg_.ButtonFolderRefClick();
    return f;
  }
  // Grid rows count from 1 but the vector from 0, so element 14 is the name in row 15.
  std::vector<std::string> Column1() {
    std::vector<std::string> v;
    for (int r = 1; r <= 16; ++r) v.push_back(dlg_.Img(r, 1));
    return v;
  }
  // Takes the list's first entry until the list is empty or the 16 rows are full, so names arrive
  // in list order. It ends because each click below the limit removes one entry.
  void AddAll() {
    while (!dlg_.list.empty() && dlg_.FImgCount < 16) {
      dlg_.listSel = 0;
      dlg_.Button1Click();
    }
  }

  std::string dir_;
  fs::path old_cwd_;
  // Owned by the fixture and deleted in TearDown; saved_env_ is only borrowed.
  CEnv* env_ = nullptr;
  CEnv* saved_env_ = nullptr;
  plat::RecordingMessageBoxes boxes_;
  plat::ScriptedFolderDialogs folders_;
  FakeParamDlg dlg_;
};

// Row 0 holds the column titles and column 0 the row numbers. The numbers get two leading spaces
// whatever their length, so 16 is four characters wide. FormCreate has already run in SetUp.
TEST_F(Builder, CreateWritesHeadersAndRowNumbers) {
  EXPECT_EQ(dlg_.Img(0, 0), "焦点");
  EXPECT_EQ(dlg_.Img(0, 1), "画像ファイル");
  EXPECT_EQ(dlg_.Img(1, 0), "  1");
  EXPECT_EQ(dlg_.Img(16, 0), "  16");
  EXPECT_EQ(dlg_.Mark(0, 5), " 注釈");
}

// The folder named sub.jpg has a matching name and must still be left out, as must c.jpeg. "A.JPG"
// sorts before "b.png" with or without regard to case, so this order does not settle how case is
// compared.
TEST_F(Builder, FolderListsImageFilesSortedAndSkipsFolders) {
  fs::create_directories(dir_ + "/images/sub.jpg");
  const std::string f = ChooseFolder({"d.jpg.txt", "c.jpeg", "b.png", "A.JPG"});
  EXPECT_EQ(dlg_.list, (std::vector<std::string>{"A.JPG", "b.png", "d.jpg.txt"}));
  EXPECT_EQ(dlg_.listSel, 0);
  EXPECT_EQ(dlg_.imgRow, 1);
  EXPECT_EQ(dlg_.folder, f);
  EXPECT_EQ(env_->PrmPath, f);
  EXPECT_EQ(fs::current_path(), fs::path(f));
  ASSERT_EQ(folders_.shown.size(), 1u);

  // A cancelled browser changes nothing.
  dlg_.Button1Click();
  // The selection stayed at index 0 after the first click, so this one takes "b.png" and leaves
  // only "d.jpg.txt".
  dlg_.Button1Click();
  folders_.answers.push_back({plat::FolderDialogStatus::Cancelled, {}});
  dlg_.ButtonFolderRefClick();
  EXPECT_EQ(dlg_.list, (std::vector<std::string>{"d.jpg.txt"}));
  EXPECT_EQ(dlg_.FImgCount, 2);
  EXPECT_EQ(folders_.shown.back().initialFolder, f);  // starts at the setting
}

// Seventeen names are one more than the grid's 16 rows. The numbers are padded to two digits so
// that sorted order equals numeric order.
TEST_F(Builder, AddRemoveAndReorderKeepTheNamesWithoutGaps) {
  std::vector<std::string> names;
  for (int i = 0; i < 17; ++i) names.push_back("img" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jpg");
  ChooseFolder(names);
  // → takes the selected entry and selects the one now at its index.
  dlg_.listSel = 1;
  dlg_.Button1Click();
  EXPECT_EQ(dlg_.Img(1, 1), "img01.jpg");
  EXPECT_EQ(dlg_.listSel, 1);
  EXPECT_EQ(dlg_.imgRow, 1);
  // img01 already holds row 1, so this adds img00 and img02 to img15. Row 2 is then img00, row 3
  // is img02, and img16 is left over in the list.
  AddAll();
  EXPECT_EQ(dlg_.FImgCount, 16);
  // The seventeenth does nothing; the list keeps its entry.
  ASSERT_EQ(dlg_.list.size(), 1u);
  dlg_.listSel = 0;
  dlg_.Button1Click();
  EXPECT_EQ(dlg_.list.size(), 1u);
  EXPECT_EQ(dlg_.FImgCount, 16);

  // ← puts the name back at its sorted place and closes the gap.
  dlg_.imgRow = 3;
  const std::string third = dlg_.Img(3, 1);
  dlg_.Button2Click();
  // img02 sorts before img16 and pushes it from index 0 to 1; the selection must follow the entry,
  // not the index.
  EXPECT_EQ(dlg_.list, (std::vector<std::string>{third, "img16.jpg"}));
  EXPECT_EQ(dlg_.listSel, 1);  // the selected entry stays selected
  EXPECT_EQ(dlg_.FImgCount, 15);
  // Rows 4 to 16 have each moved up by one, which empties the last row and keeps the names
  // contiguous.
  EXPECT_EQ(dlg_.Img(16, 1), "");
  EXPECT_NE(dlg_.Img(15, 1), "");
  EXPECT_EQ(dlg_.imgRow, 3);

  // ↑ on the empty row below the last name and ↓ on the last name do nothing.
  const std::vector<std::string> before = Column1();
  dlg_.imgRow = 16;
  dlg_.Button3Click();
  dlg_.imgRow = 15;
  dlg_.Button4Click();
  // The first name has nothing above it to change places with.
  dlg_.imgRow = 1;
  dlg_.Button3Click();
  EXPECT_EQ(Column1(), before);
  dlg_.imgRow = 15;
  dlg_.Button3Click();
  // The current row follows the moved name from 15 to 14, which is why the ↓ click below undoes
  // the swap without setting the row again.
  EXPECT_EQ(dlg_.imgRow, 14);
  // before[14] is the old row 15 and before[13] the old row 14, so the two names have changed
  // places.
  EXPECT_EQ(dlg_.Img(14, 1), before[14]);
  EXPECT_EQ(dlg_.Img(15, 1), before[13]);
  dlg_.Button4Click();
  EXPECT_EQ(Column1(), before);
  EXPECT_EQ(dlg_.imgRow, 15);
}

// With an empty list there is no selected entry to preserve, so the returned name becomes the
// selection and listSel goes from -1 to 0.
TEST_F(Builder, RemovingIntoAnEmptyListSelectsTheName) {
  ChooseFolder({"only.png"});
  dlg_.Button1Click();
  EXPECT_TRUE(dlg_.list.empty());
  EXPECT_EQ(dlg_.listSel, -1);
  dlg_.imgRow = 1;
  dlg_.Button2Click();
  EXPECT_EQ(dlg_.list, (std::vector<std::string>{"only.png"}));
  EXPECT_EQ(dlg_.listSel, 0);
  EXPECT_EQ(dlg_.FImgCount, 0);
  dlg_.Button2Click();  // an empty row
  EXPECT_EQ(dlg_.list.size(), 1u);
}

// Names are stored in the order they were added, not sorted: c is taken first, then a and b. The
// fingerprints must follow that same order.
TEST_F(Builder, OkBuildsHeaderNamesAndFingerprints) {
  dlg_.FMode = pmNew;
  dlg_.FormShow();
  dlg_.OKBtnClick();
  // mrNone keeps the dialog open, so the user can choose images and press OK again, as the rest of
  // this test does.
  EXPECT_EQ(dlg_.ModalResult, mrNone);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "画像をひとつ以上指定して下さい。");

  // Comes after FormShow, which in pmNew mode would empty the images page again.
  const std::string f = ChooseFolder({"a.jpg", "b.jpg", "c.jpg"});
  dlg_.listSel = 2;
  dlg_.Button1Click();  // c
  AddAll();             // a, b
  dlg_.title = "題名";
  dlg_.comment = "一行目\r\n二行目";
  dlg_.OKBtnClick();
  ASSERT_EQ(dlg_.ModalResult, mrOk);
  // Still the one box from the refused OK; success shows no message.
  EXPECT_EQ(boxes_.shown.size(), 1u);
  const PrmRecord& p = dlg_.FEditPrm;
  EXPECT_EQ(p.Magic, 323);
  EXPECT_EQ(p.Version, 200);
  EXPECT_EQ(p.ImageCount, 3);
  EXPECT_EQ(p.Reserved1, 1);
  EXPECT_EQ(std::string(p.Folder), f);
  EXPECT_STREQ(p.FileName[0], "c.jpg");
  EXPECT_STREQ(p.FileName[1], "a.jpg");
  EXPECT_STREQ(p.FileName[2], "b.jpg");
  // The slot after the last name stays an empty string.
  EXPECT_EQ(p.FileName[3][0], 0);
  for (int i = 0; i < 3; ++i) {
    char want[16] = {};
    // Calculated afresh from the file's full path, so a name paired with another image's
    // fingerprint would show.
    ASSERT_EQ(MakeImageFingerprint((f + "/" + p.FileName[i]).c_str(), want), 0);
    EXPECT_STREQ(p.Fingerprint[i], want);
  }
  EXPECT_STRNE(p.Fingerprint[0], p.Fingerprint[1]);
  EXPECT_EQ(*plat::Cp932ToUtf8(p.Title), "題名");
  EXPECT_EQ(*plat::Cp932ToUtf8(p.Comment), "一行目\r\n二行目");
  EXPECT_EQ(dlg_.progress, 3);
  EXPECT_FALSE(dlg_.progressVisible);
  // Messages are pumped once for each image, and the progress display is hidden again at the end.
  EXPECT_EQ(dlg_.pumps, 3);
}

// One dialog is pressed three times while b.jpg changes underneath it: missing, 4095 bytes, then
// 4096 bytes. A refused OK must leave the chosen names usable for the next try.
TEST_F(Builder, OkRefusesMissingAndShortImages) {
  const std::string f = ChooseFolder({"a.jpg", "b.jpg"});
  AddAll();
  fs::remove(f + "/b.jpg");
  dlg_.OKBtnClick();
  EXPECT_EQ(dlg_.ModalResult, mrNone);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "画像フォルダにファイルがありません。");
  // The progress display has to be hidden on the failure path too.
  EXPECT_FALSE(dlg_.progressVisible);
  EXPECT_STREQ(dlg_.FEditPrm.FileName[1], "b.jpg");  // what was written so far stays

  // One byte below the smallest accepted size. It gets a different message from a missing file.
  Write(f + "/b.jpg", 4095);
  dlg_.OKBtnClick();
  EXPECT_EQ(dlg_.ModalResult, mrNone);
  ASSERT_EQ(boxes_.shown.size(), 2u);
  EXPECT_EQ(boxes_.shown[1].text, "画像ファイルを読み込めません。");

  Write(f + "/b.jpg", 4096);
  dlg_.OKBtnClick();
  EXPECT_EQ(dlg_.ModalResult, mrOk);
}

// One record is shown in text mode, images mode and new mode by the same dialog object, so
// anything left over from the mode before would show. The record is assigned again before the
// images mode because OK has changed its title.
TEST_F(Builder, ModesSetPagesCaptionsAndContents) {
  PrmRecord rec = NewPrmRecord();
  std::strcpy(rec.Folder, "/some/folder");
  rec.ImageCount = 2;
  std::strcpy(rec.FileName[0], "x.jpg");
  std::strcpy(rec.FileName[1], "y.jpg");
  // Records hold CP932 while the widgets take UTF-8, so the title is converted on FormShow and
  // back on OK.
  std::strcpy(rec.Title, cp("標題").c_str());
  std::strcpy(rec.Comment, "c");
  rec.Mark[0] = MarkRecord{1, 7, 8, 0, 250, "n1", 0, {}};
  rec.Mark[1] = MarkRecord{1, 9, 10, 1, 300, "n2", 1, {}};
  rec.Mark[3] = MarkRecord{1, 1, 1, 1, 1000, "beyond a gap", 1, {}};

  dlg_.FMode = pmText;
  dlg_.FEditPrm = rec;
  dlg_.FormShow();
  EXPECT_EQ(dlg_.caption, "編集");
  EXPECT_EQ(dlg_.tabs[0], "");
  EXPECT_EQ(dlg_.tabs[1], "テキスト");
  EXPECT_FALSE(dlg_.pageVisible[0]);
  EXPECT_TRUE(dlg_.pageVisible[1]);
  EXPECT_TRUE(dlg_.marksVisible);
  EXPECT_EQ(dlg_.page, 1);
  EXPECT_EQ(dlg_.title, "標題");
  EXPECT_EQ(dlg_.FImgCount, 2);
  EXPECT_EQ(dlg_.Img(2, 1), "y.jpg");
  EXPECT_STREQ(dlg_.FFolder, "/some/folder");
  // The marks page stops at the first free slot; column 0 carries a space before the number.
  EXPECT_EQ(dlg_.FMarkCount, 2);
  const std::vector<std::string> row1 = {dlg_.Mark(1, 0), dlg_.Mark(1, 1), dlg_.Mark(1, 2),
                                         dlg_.Mark(1, 3), dlg_.Mark(1, 4), dlg_.Mark(1, 5)};
  // The third number is stored from 0 and shown from 1, so 0 reads " 1". A zoom is in thousandths:
  // 250 of 1000 reads " x1/4".
  EXPECT_EQ(row1, (std::vector<std::string>{" 1", "    7", "    8", " 1", " x1/4", "n1"}));
  // 300 matches no zoom step, so the cell stays empty.
  EXPECT_EQ(dlg_.Mark(2, 4), "");
  // The mark in slot 3 is in use, but slot 2 before it is free, so it is neither counted nor
  // shown.
  EXPECT_EQ(dlg_.Mark(4, 0), "");
  bool allow = true;
  // Text mode has only one page to offer, so the change is refused through the flag; the new mode
  // further down allows it.
  dlg_.PageControl1Changing(&allow);
  EXPECT_FALSE(allow);
  // Text mode closes on OK with only the texts taken.
  dlg_.title = "新しい";
  dlg_.OKBtnClick();
  EXPECT_EQ(dlg_.ModalResult, mrOk);
  EXPECT_EQ(*plat::Cp932ToUtf8(dlg_.FEditPrm.Title), "新しい");
  EXPECT_EQ(dlg_.FEditPrm.ImageCount, 2);

  dlg_.FMode = pmImages;
  dlg_.FEditPrm = rec;
  dlg_.FormShow();
  EXPECT_EQ(dlg_.tabs[0], "画像");
  EXPECT_EQ(dlg_.tabs[1], "");
  EXPECT_TRUE(dlg_.pageVisible[0]);
  EXPECT_FALSE(dlg_.pageVisible[1]);
  EXPECT_EQ(dlg_.page, 0);

  // 初期化 keeps title, comment and marks and empties the images page.
  dlg_.ButtonNewPrmClick();
  EXPECT_EQ(dlg_.FImgCount, 0);
  EXPECT_EQ(dlg_.folder, "");
  EXPECT_EQ(dlg_.Img(1, 1), "");
  // The whole header goes to zero here; the magic number comes back when OK builds the record.
  EXPECT_EQ(dlg_.FEditPrm.Magic, 0);
  EXPECT_EQ(dlg_.FEditPrm.Folder[0], 0);
  EXPECT_EQ(dlg_.FEditPrm.FileName[0][0], 0);
  EXPECT_EQ(std::memcmp(dlg_.FEditPrm.Title, rec.Title, PrmTitleSize), 0);
  EXPECT_EQ(std::memcmp(dlg_.FEditPrm.Comment, rec.Comment, PrmCommentSize), 0);
  EXPECT_EQ(std::memcmp(dlg_.FEditPrm.Mark, rec.Mark, sizeof rec.Mark), 0);

  // A new set starts empty, with both pages reachable.
  dlg_.FMode = pmNew;
  dlg_.FormShow();
  EXPECT_EQ(dlg_.caption, "新規作成");
  EXPECT_EQ(dlg_.tabs[0], "画像");
  EXPECT_EQ(dlg_.tabs[1], "テキスト");
  EXPECT_TRUE(dlg_.pageVisible[0] && dlg_.pageVisible[1]);
  EXPECT_FALSE(dlg_.marksVisible);
  EXPECT_EQ(dlg_.title, "");
  EXPECT_EQ(dlg_.comment, "");
  EXPECT_TRUE(dlg_.list.empty());
  const PrmRecord zero{};
  // A new set is zero in every byte until OK fills it.
  EXPECT_EQ(std::memcmp(&dlg_.FEditPrm, &zero, sizeof zero), 0);
  dlg_.PageControl1Changing(&allow);
  EXPECT_TRUE(allow);

  // Enter is swallowed by setting the key to 0, which keeps line breaks out of the title; other
  // characters pass unchanged.
  char key = '\r';
  dlg_.MemoTitleKeyPress(&key);
  EXPECT_EQ(key, 0);
  key = 'a';
  dlg_.MemoTitleKeyPress(&key);
  EXPECT_EQ(key, 'a');
}

// The three marks have X 10, 20 and 30, so X tells which mark sits in a slot after each move. Grid
// row n shows slot n - 1.
TEST_F(Builder, MarksPageMovesDeletesAndEdits) {
  PrmRecord rec = NewPrmRecord();
  for (int i = 0; i < 3; ++i) rec.Mark[i] = MarkRecord{1, 10 * (i + 1), 5, 0, 1000, {char('A' + i)}, i, {}};
  dlg_.FMode = pmText;
  dlg_.FEditPrm = rec;
  dlg_.FormShow();
  ASSERT_EQ(dlg_.FMarkCount, 3);

  dlg_.markRow = 1;
  dlg_.Button8Click();  // ↑ on the first row does nothing
  EXPECT_EQ(dlg_.FEditPrm.Mark[0].X, 10);
  dlg_.Button7Click();  // ↓
  EXPECT_EQ(dlg_.FEditPrm.Mark[0].X, 20);
  EXPECT_EQ(dlg_.FEditPrm.Mark[1].X, 10);
  EXPECT_EQ(dlg_.markRow, 2);
  // Coordinates are padded on the left to five characters.
  EXPECT_EQ(dlg_.Mark(1, 1), "   20");
  dlg_.Button8Click();  // ↑ back
  EXPECT_EQ(dlg_.FEditPrm.Mark[0].X, 10);
  EXPECT_EQ(dlg_.markRow, 1);
  dlg_.markRow = 3;
  dlg_.Button7Click();  // ↓ on the last does nothing
  EXPECT_EQ(dlg_.markRow, 3);

  // Deleting mark 2 of 3 moves mark 3 to slot 1 and clears slot 2.
  dlg_.markRow = 2;
  dlg_.Button6Click();
  EXPECT_EQ(dlg_.FMarkCount, 2);
  EXPECT_EQ(dlg_.FEditPrm.Mark[1].X, 30);
  const MarkRecord zero{};
  EXPECT_EQ(std::memcmp(&dlg_.FEditPrm.Mark[2], &zero, sizeof zero), 0);
  EXPECT_EQ(dlg_.Mark(3, 0), "");
  // The current row stays at 2, which now shows the former third mark.
  EXPECT_EQ(dlg_.markRow, 2);
  dlg_.markRow = 3;
  dlg_.Button6Click();  // beyond the count
  EXPECT_EQ(dlg_.FMarkCount, 2);

  // 編集... hands the mark and its index to the mark dialog; OK stores it and rewrites the note.
  FakeMarkDlg markDlg;
  // Plays the user inside ShowModal. It has to press OK itself, since a set onShow replaces the
  // default press. Creating the fake is enough for the parameter-set dialog to find it; it is not
  // passed in here. Slot 1 holds X 30 because of the deletion above.
  markDlg.onShow = [](FakeMarkDlg& d) {
    EXPECT_EQ(d.FMarkIndex, 1);
    EXPECT_EQ(d.FMark.X, 30);
    d.note = "edited";
    d.color = 6;
    d.OKBtnClick();
    return mrOk;
  };
  dlg_.markRow = 2;
  dlg_.Button5Click();
  EXPECT_EQ(markDlg.shows, 1);
  EXPECT_STREQ(dlg_.FEditPrm.Mark[1].Note, "edited");
  EXPECT_EQ(dlg_.FEditPrm.Mark[1].Color, 6);
  EXPECT_EQ(dlg_.Mark(2, 5), "edited");
  // Only the widget's text changes, so after cancelling the stored note must still be "edited".
  markDlg.onShow = [](FakeMarkDlg& d) {
    d.note = "dropped";
    return mrCancel;
  };
  dlg_.Button5Click();
  EXPECT_STREQ(dlg_.FEditPrm.Mark[1].Note, "edited");
  dlg_.markRow = 3;  // a free slot
  dlg_.Button5Click();
  // Still two: on a free slot the mark dialog is not opened.
  EXPECT_EQ(markDlg.shows, 2);
}

}  // namespace
