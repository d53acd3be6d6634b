/*
 * Checks the file helpers against real files, then the error text lookup and the folder dialog
 * service, which need none. Each file case gets a fresh temporary folder that is removed
 * afterwards. The fixture writes and reads file contents with standard streams, so the helpers'
 * results are compared with an independent view of the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/user/files.h"
#include "platform/user/folderdlg.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelfiles.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code the removal doesn't throw, so a failed cleanup can't end the case with an
    // exception.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_;
};

TEST_F(FilesTest, ReadFileHeadGivesWhatTheFileHas) {
  Put(Path("f"), "abcdef");
  char buf[16] = {};
  int err = -1;
  EXPECT_EQ(plat::ReadFileHead(Path("f"), buf, 4, &err), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(err, 0);
  // Asking for 16 bytes of a six-byte file gives 6: a short read is a success, and -1 is kept for
  // real errors.
  EXPECT_EQ(plat::ReadFileHead(Path("f"), buf, sizeof buf), 6);
  EXPECT_EQ(plat::ReadFileHead(Path("none"), buf, 4, &err), -1);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(plat::ReadFileHead(dir_, buf, 4, &err), -1);
  EXPECT_EQ(err, EISDIR);
}

TEST_F(FilesTest, ExistenceSizeAndReadOnlyFromTheModeBits) {
  Put(Path("f"), "12345");
  EXPECT_TRUE(plat::PathExists(Path("f")));
  EXPECT_TRUE(plat::PathExists(dir_));
  EXPECT_FALSE(plat::PathExists(Path("none")));
  EXPECT_FALSE(plat::PathExists(""));
  EXPECT_EQ(plat::FileSizeOf(Path("f")), 5);
  EXPECT_EQ(plat::FileSizeOf(Path("none")), -1);
  // The owner's write bit decides. 0200 is writable though nobody may read it, while 0466 counts
  // as read-only although group and others may write.
  struct {
    mode_t mode;
    bool readOnly;
  } cases[] = {{0644, false}, {0444, true}, {0200, false}, {0466, true}, {0000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::chmod(Path("f").c_str(), c.mode);
    EXPECT_EQ(plat::IsReadOnlyFile(Path("f")), c.readOnly);
  }
  EXPECT_FALSE(plat::IsReadOnlyFile(Path("none")));
}

TEST_F(FilesTest, AtomicWriteFollowsALinkAndRefusesAFolder) {
  Put(Path("target"), "old");
  ::chmod(Path("target").c_str(), 0604);
  // A relative link target is resolved from the link's own folder, so the current directory
  // doesn't matter.
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  EXPECT_EQ(plat::WriteFileAtomic(Path("link"), "new!", 4), 0);
  // Renaming a new file over the link's own name would have turned the link into a plain file and
  // left the target old.
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link")));
  EXPECT_EQ(Get(Path("target")), "new!");
  struct stat st;
  ASSERT_EQ(::stat(Path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(plat::WriteFileAtomic(dir_, "x", 1), EISDIR);
  // The error number is the return value, and a missing parent folder is not created.
  EXPECT_EQ(plat::WriteFileAtomic(Path("no/such"), "x", 1), ENOENT);
  EXPECT_EQ(plat::WriteFileAtomic(Path("empty"), "", 0), 0);
  EXPECT_EQ(plat::FileSizeOf(Path("empty")), 0);
}

TEST_F(FilesTest, PositionedReadsAreExact) {
  Put(Path("f"), "0123456789");
  plat::ReadOnlyFile f;
  ASSERT_TRUE(f.Open(Path("f")));
  EXPECT_EQ(f.Size(), 10u);
  char buf[4];
  // 6 + 4 = 10 ends exactly at the file's size. From 7 only three bytes remain, and the read fails
  // instead of giving a partial result.
  EXPECT_TRUE(f.ReadAt(6, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_FALSE(f.ReadAt(7, buf, 4));  // runs past the end
  int err = 0;
  plat::ReadOnlyFile d;
  EXPECT_FALSE(d.Open(dir_, &err));
  EXPECT_EQ(err, EISDIR);
  EXPECT_FALSE(d.ReadAt(0, buf, 1));
}

TEST(SystemErrorText, KnownCodesHaveTextUnknownOnesNone) {
  EXPECT_FALSE(plat::SystemErrorText(ENOENT).empty());
  EXPECT_FALSE(plat::SystemErrorText(ENOSPC).empty());
  EXPECT_NE(plat::SystemErrorText(ENOENT), plat::SystemErrorText(ENOSPC));
  EXPECT_EQ(plat::SystemErrorText(0), "");
  EXPECT_EQ(plat::SystemErrorText(99999), "");
  EXPECT_EQ(plat::SystemErrorText(-5), "");
}

TEST(FolderDialogs, DefaultCancelsAndTheFakeAnswersFromItsScript) {
  EXPECT_EQ(plat::FolderDialogs().Browse({}).status, plat::FolderDialogStatus::Cancelled);
  plat::ScriptedFolderDialogs fake;
  plat::SetFolderDialogService(&fake);
  // One scripted answer for two calls: the second call finds the script empty and gets Cancelled.
  fake.answers = {{plat::FolderDialogStatus::Chosen, "/a"}};
  const auto r = plat::FolderDialogs().Browse({nullptr, "/start"});
  EXPECT_EQ(r.status, plat::FolderDialogStatus::Chosen);
  EXPECT_EQ(r.folder, "/a");
  EXPECT_EQ(plat::FolderDialogs().Browse({}).status, plat::FolderDialogStatus::Cancelled);
  ASSERT_EQ(fake.shown.size(), 2u);
  EXPECT_EQ(fake.shown[0].initialFolder, "/start");
  // Unregister the local fake before it is destroyed.
  plat::SetFolderDialogService(nullptr);
}

}  // namespace
