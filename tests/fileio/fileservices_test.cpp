/*
 * Checks the file helpers: image fingerprints, whole-file writes, the existence search and the
 * folder browser. Each test works inside the fixture's folder and looks at the return value, at
 * what is left on disk, and at the message boxes collected in boxes_.shown. Paths that are not
 * plain ASCII go in as CP932, while messages and dialog data are compared as UTF-8. Failures of
 * the disk and answers of the folder dialog are set up in advance, so no real fault or user is
 * needed.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Fileio.h"
#include "platform/user/files.h"
#include "platform/user/folderdlg.h"
#include "testdir.h"

namespace {

const char* const kReadOnly = "書き込み禁止ファイルです。";
const char* const kCannotSave = "ファイルを保存できません。";

// Repeats 0 to mod - 1, so mod may be at most 256 for the values to fit a byte. With 251 or 253
// the sequence does not line up with 512-byte blocks, so blocks at different offsets differ.
std::vector<unsigned char> pattern(std::size_t n, int mod) {
  std::vector<unsigned char> b(n);
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<unsigned char>(k % mod);
  return b;
}

// Sorted because directory iteration has no fixed order. Comparing the full list also reveals
// temporary files left by a write.
std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileioTest, FingerprintWorkedValues) {
  // All-zero files of 4096 and 8192 bytes give different fingerprints, so the size takes part as
  // well as the content. One byte below 4096 is too small and gives -2.
  struct {
    const char* name;
    std::vector<unsigned char> bytes;
    int result;
    const char* text;
  } cases[] = {
      {"z4096", std::vector<unsigned char>(4096, 0), 0, "10000000"},
      {"z8192", std::vector<unsigned char>(8192, 0), 0, "20000000"},
      {"p5000", pattern(5000, 251), 0, "4EDEBABA"},
      {"z4095", std::vector<unsigned char>(4095, 0), -2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path(c.name), c.bytes);
    char out[9];
    // Filler in all nine bytes shows that the function writes the terminator itself, after eight
    // digits on success and at the first byte on failure.
    std::memset(out, 'q', sizeof out);
    EXPECT_EQ(MakeImageFingerprint(Path(c.name).c_str(), out), c.result);
    EXPECT_STREQ(out, c.text);
  }
  char out[9] = "junk";
  // -1 means the file could not be read, as opposed to -2 for one that is too short. In both cases
  // the old text in the buffer is cleared.
  EXPECT_EQ(MakeImageFingerprint(Path("missing").c_str(), out), -1);
  EXPECT_STREQ(out, "");
  std::strcpy(out, "junk");
  EXPECT_EQ(MakeImageFingerprint(dir_.c_str(), out), -1);  // found, but a folder cannot be read
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(FileioTest, FingerprintSeesOnlyItsThreeSamples) {
  const std::size_t size = 9000;  // samples at 3000, 4500 and 6000, 512 bytes each
  const std::vector<unsigned char> base = pattern(size, 253);
  const std::string file = Path("img");
  WriteBytes(file, base);
  char ref[9];
  ASSERT_EQ(MakeImageFingerprint(file.c_str(), ref), 0);
  // Probes the edges of each sample. The first covers 3000 to 3000 + 511 = 3511, so 2999 and 3512
  // have no effect; the others end at 5011 and 6511 in the same way.
  struct {
    std::size_t at;
    bool changes;
  } cases[] = {{0, false}, {2999, false}, {3000, true}, {3511, true}, {3512, false}, {4500, true},
               {5011, true}, {5999, false}, {6000, true}, {6511, true}, {6512, false}, {8999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    std::vector<unsigned char> b = base;
    // Flipping a bit always changes the byte and keeps the size, so a different fingerprint can
    // only come from the content.
    b[c.at] ^= 0x40;
    WriteBytes(file, b);
    char fp[9];
    ASSERT_EQ(MakeImageFingerprint(file.c_str(), fp), 0);
    EXPECT_EQ(std::strcmp(fp, ref) != 0, c.changes);
  }
}

TEST_F(FileioTest, WriteCreatesANewFileWithTheUsualMode) {
  const std::string file = Path("new.bin");
  const std::vector<unsigned char> data = pattern(7128, 256);
  EXPECT_EQ(WriteFileData(file.c_str(), data.data(), data.size()), 0);
  EXPECT_EQ(ReadBytes(file), data);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(Mode(file), 0666u & ~mask);
  EXPECT_EQ(folderEntries(dir_), std::vector<std::string>{"new.bin"});
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(FileioTest, ReadOnlyFileIsLeftUntouched) {
  const std::string file = Path("ro.mic");
  WriteBytes(file, {9, 9, 9});
  ::chmod(file.c_str(), 0444);
  const unsigned char data[4] = {1, 2, 3, 4};
  // Replacing a file by rename needs write permission on the folder, not on the file, so a
  // read-only target is refused only if the writer checks for it.
  EXPECT_EQ(WriteFileData(file.c_str(), data, sizeof data), -1);
  EXPECT_EQ(ReadBytes(file), (std::vector<unsigned char>{9, 9, 9}));
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, kReadOnly);
  EXPECT_EQ(boxes_.shown[0].caption, "ゼルモーラ");
  EXPECT_EQ(boxes_.shown[0].buttons, plat::MsgButtons::Ok);
  EXPECT_EQ(boxes_.shown[0].icon, plat::MsgIcon::Exclamation);
}

TEST_F(FileioTest, MissingFolderGivesCannotSaveWithNameAndSystemText) {
  const std::string file = Path("absent/") + "データ.mic";
  // The writer receives the CP932 form, but the message must show the path as readable UTF-8, as
  // the comparison with file below requires.
  const std::string sjis = Sjis(file);
  const unsigned char data[4] = {1, 2, 3, 4};
  EXPECT_EQ(WriteFileData(sjis.c_str(), data, sizeof data), -1);
  const std::string sys = plat::SystemErrorText(ENOENT);
  // An empty system text would let the comparison pass without proving that the reason is shown.
  ASSERT_FALSE(sys.empty());
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, std::string(kCannotSave) + "\n\n" + file + "\n\n" + sys);
  EXPECT_EQ(boxes_.shown[0].icon, plat::MsgIcon::Exclamation);
  // A failed write must not create the missing folder on the way.
  EXPECT_FALSE(std::filesystem::exists(Path("absent")));
}

TEST_F(FileioTest, ReplacementIsAtomicAndKeepsThePermissionBits) {
  const std::string file = Path("keep.mic");
  WriteBytes(file, {7, 7});
  ::chmod(file.c_str(), 0640);
  const std::vector<unsigned char> data = pattern(100, 256);
  ASSERT_EQ(WriteFileData(file.c_str(), data.data(), data.size()), 0);
  EXPECT_EQ(ReadBytes(file), data);
  // A new file would usually get 0644, so 0640 shows that the bits were taken over from the file
  // being replaced.
  EXPECT_EQ(Mode(file), 0640u);
  EXPECT_EQ(folderEntries(dir_), std::vector<std::string>{"keep.mic"});
}

TEST_F(FileioTest, FailureAtAnyStepLeavesTheOldFileAsItWas) {
  const std::string file = Path("old.mic");
  const std::vector<unsigned char> old = {1, 2, 3};
  const std::vector<unsigned char> data = pattern(7128, 256);
  for (auto step : {plat::test::WriteStep::Create, plat::test::WriteStep::Write, plat::test::WriteStep::Sync,
                    plat::test::WriteStep::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    // Restores the old content in each round, so a step that damaged the file is not hidden by the
    // round before it.
    WriteBytes(file, old);
    boxes_.shown.clear();
    // Arms one failure at the given step with a disk-full error, whose system text must then
    // appear in the message.
    plat::test::FailNextAtomicWrite(step, ENOSPC);
    EXPECT_EQ(WriteFileData(file.c_str(), data.data(), data.size()), -1);
    EXPECT_EQ(ReadBytes(file), old);
    EXPECT_EQ(folderEntries(dir_), std::vector<std::string>{"old.mic"});  // no temporary left behind
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text,
              std::string(kCannotSave) + "\n\n" + file + "\n\n" + plat::SystemErrorText(ENOSPC));
  }
  // The armed failure was used up: the next write goes through.
  EXPECT_EQ(WriteFileData(file.c_str(), data.data(), data.size()), 0);
  EXPECT_EQ(ReadBytes(file), data);
}

TEST_F(FileioTest, WritingOverAFolderFailsWithTheFolderIntact) {
  std::filesystem::create_directory(Path("sub"));
  const unsigned char data[1] = {1};
  EXPECT_EQ(WriteFileData(Path("sub").c_str(), data, 1), -1);
  EXPECT_TRUE(std::filesystem::is_directory(Path("sub")));
  ASSERT_EQ(boxes_.shown.size(), 1u);
  // A position of 0 from rfind means the text starts with this prefix. The system's reason after
  // it is left open.
  EXPECT_EQ(boxes_.shown[0].text.rfind(std::string(kCannotSave) + "\n\n" + Path("sub") + "\n\n", 0), 0u);
}

TEST_F(FileioTest, ExistenceByDirectorySearch) {
  WriteBytes(Path("focus01.jpg"), {1});
  WriteBytes(Path("表.txt"), {1});
  std::filesystem::create_directory(Path("フォルダ"));
  // Names are case-sensitive, folders count as found, and an empty name finds nothing. A question
  // mark stands for one character, not one byte: the name before .txt is a single character of two
  // bytes in CP932, so one mark matches it and two do not.
  struct {
    std::string name;
    int found;
  } cases[] = {
      {Path("focus01.jpg"), 1}, {Path("FOCUS01.JPG"), 0}, {Path("missing"), 0}, {dir_, 1},
      {Path("フォルダ"), 1},     {Path("focus*.jpg"), 1},  {Path("f?cus01.jpg"), 1},
      {Path("*.png"), 0},       {Path("?.txt"), 1},       {Path("??.txt"), 0},
      {Path("*"), 1},           {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsFileFound(Sjis(c.name).c_str()), c.found);
  }
}

// Replaces the folder dialog by a script that hands out prepared answers and records what each
// request asked for.
class BrowseTest : public FileioTest {
 protected:
  void SetUp() override {
    FileioTest::SetUp();
    plat::SetFolderDialogService(&dialogs_);
  }
  void TearDown() override {
    // The service is held by address and dialogs_ goes away with the fixture, so it is
    // unregistered before the base clean-up.
    plat::SetFolderDialogService(nullptr);
    FileioTest::TearDown();
  }
  plat::ScriptedFolderDialogs dialogs_;
};

TEST_F(BrowseTest, ChosenFolderComesBackAsCp932) {
  char path[260] = "";
  dialogs_.answers.push_back({plat::FolderDialogStatus::Chosen, "/data/標本"});
  // Only the address of this variable matters: it must reach the dialog unchanged as the owner.
  int owner = 0;
  EXPECT_EQ(BrowseFolder(&owner, path), 0);
  EXPECT_EQ(std::string(path), Sjis("/data/標本"));
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].initialFolder, "");  // no preselection
  EXPECT_EQ(dialogs_.shown[0].owner, &owner);

  // The next browse starts at the folder in the buffer.
  EXPECT_EQ(BrowseFolder(nullptr, path), -1);  // the script is empty: cancelled
  EXPECT_EQ(dialogs_.shown[1].initialFolder, "/data/標本");
  EXPECT_EQ(std::string(path), Sjis("/data/標本"));
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(BrowseTest, NothingUsableLeavesTheBufferAsItWas) {
  // 259 characters plus the terminator fill the 260-byte buffer exactly. One more character must
  // be refused rather than cut.
  const std::string longest = std::string(1, '/').append(258, 'a');
  // Cancelling or choosing an item without a path is silent, while a missing dialog, an overlong
  // path and a character outside CP932 (here a four-byte UTF-8 sequence) each bring a message. The
  // last row shows that the longest fitting path is still accepted.
  struct {
    plat::FolderDialogResult answer;
    int result;
    const char* message;  // start of the message, null for none
  } cases[] = {
      {{plat::FolderDialogStatus::Cancelled, ""}, -1, nullptr},
      {{plat::FolderDialogStatus::NoPath, ""}, -1, nullptr},
      {{plat::FolderDialogStatus::Unavailable, ""}, -1, "シェルメモリ管理の取得エラーです。"},
      {{plat::FolderDialogStatus::Chosen, longest + "b"}, -1, "フォルダのパスが長すぎます。"},
      {{plat::FolderDialogStatus::Chosen, "/data/\xF0\x9F\x98\x80"}, -1,
       "フォルダのパスに、パラメータファイルに保存できない文字が含まれています。"},
      {{plat::FolderDialogStatus::Chosen, longest}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.folder);
    char path[260] = "/start";
    boxes_.shown.clear();
    dialogs_.answers = {c.answer};
    EXPECT_EQ(BrowseFolder(nullptr, path), c.result);
    // Whatever the reason for the failure, the folder that was in the buffer stays there.
    EXPECT_EQ(std::string(path), c.result == 0 ? c.answer.folder : "/start");
    if (c.message == nullptr) {
      EXPECT_TRUE(boxes_.shown.empty());
    } else {
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text.rfind(c.message, 0), 0u) << boxes_.shown[0].text;
      EXPECT_EQ(boxes_.shown[0].icon, plat::MsgIcon::Exclamation);
    }
  }
}

}  // namespace
