/*
 * Pins down how ini files are read and changed through the private profile calls. Each case works
 * on a t.ini in its own temporary folder: it writes raw bytes or makes profile calls, then
 * compares the values read back or the whole file. Whole-file comparison also shows that untouched
 * lines, stored spelling and line ends survive a write. The file is the only state that passes
 * from one call to the next.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/user/profile.h"

namespace fs = std::filesystem;

namespace {

// The folder holds nothing but the ini file, which lets entries() reveal a temporary file left
// behind by a write.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelprofXXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = (dir / "t.ini").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // The default "DEF" tells a missing key from a key that is present with an empty value.
  std::string read(const char* sec, const char* key, std::size_t size = 256, const char* def = "DEF") {
    return plat::ProfileString(sec, key, def, size, path);
  }
  // Null pointers are passed straight on, because a null value or key asks for a deletion.
  bool write(const char* sec, const char* key, const char* value) {
    return plat::WritePrivateProfileString(sec, key, value, path.c_str());
  }
  // A missing file reads as an empty string here, so cases that care about existence ask
  // fs::exists.
  std::string file() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void setFile(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::size_t entries() const {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
    return n;
  }

  fs::path dir;
  std::string path;
};

TEST_F(Profile, MissingFileSectionOrKeyGivesTheDefault) {
  EXPECT_EQ(read("Sys", "A"), "DEF");
  EXPECT_FALSE(fs::exists(path));  // reading creates nothing
  setFile("[Sys]\nA=1\n");
  EXPECT_EQ(read("Other", "A"), "DEF");
  EXPECT_EQ(read("Sys", "B"), "DEF");
  EXPECT_EQ(read("Sys", "A"), "1");
  // A null default acts as an empty string.
  EXPECT_EQ(read("Sys", "B", 256, nullptr), "");
  EXPECT_EQ(read(nullptr, "A"), "DEF");
  EXPECT_EQ(plat::GetPrivateProfileInt("Sys", "B", 42, path.c_str()), 42);
  EXPECT_EQ(plat::GetPrivateProfileInt("Sys", "A", 42, "/nonexistent/dir/x.ini"), 42);
}

TEST_F(Profile, WriteCreatesFileSectionAndKeyAndEveryReadSeesIt) {
  ASSERT_TRUE(write("Sys", "NtscOut", "0"));
  EXPECT_EQ(file(), "[Sys]\nNtscOut=0\n");
  ASSERT_TRUE(write("Sys", "PrmPath", "/home/u/"));
  ASSERT_TRUE(write("History", "File0", "/a.mic"));
  ASSERT_TRUE(write("Sys", "NtscOut", "1"));  // replaced in place
  // A section added to a file with content is set off by a blank line; the first section of a new
  // file gets none.
  EXPECT_EQ(file(), "[Sys]\nNtscOut=1\nPrmPath=/home/u/\n\n[History]\nFile0=/a.mic\n");
  EXPECT_EQ(read("Sys", "NtscOut"), "1");
  EXPECT_EQ(read("History", "File0"), "/a.mic");
  // A change made behind the service's back is seen at once: nothing is cached.
  setFile("[Sys]\nNtscOut=7\n");
  EXPECT_EQ(plat::GetPrivateProfileInt("Sys", "NtscOut", 0, path.c_str()), 7);
}

TEST_F(Profile, NullValueDeletesKeyAndNullKeyDeletesSection) {
  setFile("; kept\n[Sys]\nA=1\nB=2\n\n[History]\nFile0=x\n");
  // The lower-case names must find [Sys] and A, so deletion matches names the same way as reading
  // does.
  ASSERT_TRUE(write("sys", "a", nullptr));
  EXPECT_EQ(read("Sys", "A"), "DEF");
  EXPECT_EQ(file(), "; kept\n[Sys]\nB=2\n\n[History]\nFile0=x\n");
  ASSERT_TRUE(write("Sys", "Missing", nullptr));  // nothing to delete is no error
  ASSERT_TRUE(write("HISTORY", nullptr, nullptr));
  // The section goes from its header to its last key. The blank line in front of it stays, since
  // it comes before the header.
  EXPECT_EQ(file(), "; kept\n[Sys]\nB=2\n\n");
  fs::remove(path);
  ASSERT_TRUE(write("Sys", "A", nullptr));
  EXPECT_FALSE(fs::exists(path));  // deleting from no file creates none
}

TEST_F(Profile, NamesCompareCaseInsensitivelyButDoubleByteCharactersExactly) {
  setFile("[sYs]\nnTsCoUt = 5 \n[\x83\x41]\nk=katakana-a\n");
  struct Case {
    const char* sec;
    const char* key;
    const char* want;
  } cases[] = {
      {"SYS", "NTSCOUT", "5"},
      {"sys", "ntscout", "5"},
      {"\x83\x41", "K", "katakana-a"},
      {"\x83\x61", "k", "DEF"},  // second byte 'a' is not the letter: a different character
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.sec, c.key), c.want) << c.sec << "/" << c.key;
  ASSERT_TRUE(write("SYS", "NTSCOUT", "6"));
  // The changed line is written anew without the spaces around the equals sign and after the
  // value; the other lines stay byte for byte.
  EXPECT_EQ(file(), "[sYs]\nnTsCoUt=6\n[\x83\x41]\nk=katakana-a\n");  // stored spelling kept
}

TEST_F(Profile, StringReadIsCutToBufferSizeLessOneOnCharacterBoundary) {
  // "表" is 0x95 0x5C: a cut must never split it (nor take 0x5C for a backslash).
  setFile("[S]\nascii=abcdef\nkanji=ab\x95\x5c\x83\x5c\n");
  // The size includes the terminating zero. The kanji value has six bytes, so size 7 holds it all.
  // Size 6 leaves room for five, but the fifth is the lead byte 0x83, so the result is cut to
  // four. Size 4 leaves room for three and gives just "ab".
  struct Case {
    const char* key;
    std::size_t size;
    std::string want;
    std::size_t ret;
  } cases[] = {
      {"ascii", 256, "abcdef", 6}, {"ascii", 7, "abcdef", 6}, {"ascii", 6, "abcde", 5},
      {"ascii", 1, "", 0},         {"kanji", 7, "ab\x95\x5c\x83\x5c", 6},
      {"kanji", 6, "ab\x95\x5c", 4}, {"kanji", 4, "ab", 2}, {"kanji", 5, "ab\x95\x5c", 4},
  };
  for (const auto& c : cases) {
    char buf[300];
    // The filler makes a write past the given size visible. The largest size tried is 256, so
    // buf[c.size] stays inside the array.
    std::memset(buf, 'X', sizeof buf);
    std::size_t n = plat::GetPrivateProfileString("S", c.key, "", buf, c.size, path.c_str());
    EXPECT_EQ(n, c.ret) << c.key << " " << c.size;
    EXPECT_EQ(std::string(buf), c.want) << c.key << " " << c.size;
    EXPECT_EQ(buf[c.size], 'X') << "wrote beyond the buffer";
  }
  char buf[4] = {'X', 'X', 'X', 'X'};
  // With size 0 there is no room even for the terminating zero, so the buffer must stay untouched.
  EXPECT_EQ(plat::GetPrivateProfileString("S", "ascii", "", buf, 0, path.c_str()), 0u);
  EXPECT_EQ(buf[0], 'X');
  EXPECT_EQ(plat::GetPrivateProfileString("S", "none", "defaultlong", buf, 4, path.c_str()), 3u);
  EXPECT_STREQ(buf, "def");  // the default is cut the same way
}

TEST_F(Profile, ValuesAreTrimmedAndUnquotedAndCp932BytesPassThrough) {
  setFile("[S]\r\n  a  =  x y  \r\nq=\"quoted \"\r\nempty=\r\nsj=\x95\x5c\x5c\r\n");
  EXPECT_EQ(read("S", "a"), "x y");
  // Spaces are trimmed outside the quotes only, so the one before the closing quote belongs to the
  // value.
  EXPECT_EQ(read("S", "q"), "quoted ");
  EXPECT_EQ(read("S", "empty"), "");
  EXPECT_EQ(read("S", "sj"), "\x95\x5c\x5c");
  ASSERT_TRUE(write("S", "new", "\x83\x5c"));
  // The added line takes over the file's CR LF line ends, and the old lines keep their spaces and
  // quotes.
  EXPECT_EQ(file(), "[S]\r\n  a  =  x y  \r\nq=\"quoted \"\r\nempty=\r\nsj=\x95\x5c\x5c\r\nnew=\x83\x5c\r\n");
}

TEST_F(Profile, IntegerRead) {
  // Leading digits count, so "15abc" gives 15, and 0x1F is read as hexadecimal 31. Text without
  // digits gives 0, not the default; the default 9 is for an empty value or a missing key. A
  // number too large for an int stops at 2147483647.
  setFile("[S]\na=12\nb=-7\nc=0x1F\nd=15abc\ne=abc\nf=\ng=99999999999\nh=+3\n");
  struct Case {
    const char* key;
    int want;
  } cases[] = {{"a", 12}, {"b", -7}, {"c", 31}, {"d", 15}, {"e", 0}, {"f", 9}, {"g", 2147483647}, {"h", 3}, {"z", 9}};
  for (const auto& c : cases) EXPECT_EQ(plat::GetPrivateProfileInt("S", c.key, 9, path.c_str()), c.want) << c.key;
}

TEST_F(Profile, WritesReplaceTheFileAtomicallyAndKeepItsMode) {
  ASSERT_TRUE(write("S", "a", "1"));
  // The mode is set by hand so that the check below can tell a kept mode from one given to a newly
  // created file.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(write("S", "a", "2"));
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), 1u);  // no temporary left behind
  EXPECT_EQ(read("S", "a"), "2");
}

TEST_F(Profile, RefusedWritesLeaveTheFileAsItWas) {
  ASSERT_TRUE(write("S", "a", "1"));
  const std::string was = file();
  // Each refused text would break the format: a line break would start another line, an equals
  // sign would end the key early, and a closing bracket would end the section name early.
  EXPECT_FALSE(write("S", "a", "line\nbreak"));
  EXPECT_FALSE(write("S", "k=v", "1"));
  EXPECT_FALSE(write("S]x", "a", "1"));
  EXPECT_FALSE(write("S", "", "1"));
  EXPECT_FALSE(plat::WritePrivateProfileString("S", "a", "1", (dir / "no" / "x.ini").c_str()));
  EXPECT_EQ(file(), was);
  // A refused write leaves no temporary file either.
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
