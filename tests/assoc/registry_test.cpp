// The registry stand-in: names, opening, values, the file's form and its damage.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "fixture.h"
#include "platform/user/cp932.h"

namespace zeltest {
namespace {

using plat::Registry;
using plat::RegistryError;
using plat::RegRoot;

using RegistryStandIn = RegistryTest;

TEST_F(RegistryStandIn, NamesCompareWithoutCaseAndKeepTheirFirstForm) {
  put(RegRoot::CurrentUser, "Software\\VDX\\ZelmoraVi", "InstallPath", "C:\\Prog\\");
  Registry reg;
  ASSERT_TRUE(reg.OpenKey("SOFTWARE\\vdx\\zelmoravi", false));
  // The path comes back in its stored spelling, not in the one used to open it.
  EXPECT_EQ(reg.CurrentPath(), "Software\\VDX\\ZelmoraVi");
  EXPECT_EQ(reg.ReadString("installpath"), "C:\\Prog\\");
  // The differently cased name finds the existing value and changes its data; the file text below
  // still shows the name as InstallPath.
  reg.WriteString("INSTALLPATH", "D:\\");
  EXPECT_EQ(reg.ReadString("InstallPath"), "D:\\");
  // The leading '\' restarts from the root although a key is open. The first two names match
  // existing keys, so just Other is added.
  ASSERT_TRUE(reg.OpenKey("\\software\\VDX\\Other", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\VDX\\Other");

  const std::string text = readFile(hive(RegRoot::CurrentUser));
  EXPECT_EQ(text,
            "ZelmoraRegistry 1\n; HKEY_CURRENT_USER\n"
            "[\"Software\"]\n[\"Software\" \"VDX\"]\n"
            "[\"Software\" \"VDX\" \"ZelmoraVi\"]\n\"InstallPath\" = \"D:\\\\\"\n"
            "[\"Software\" \"VDX\" \"Other\"]\n");
}

TEST_F(RegistryStandIn, OpeningWithoutCreateLeavesEverythingAsItWas) {
  Registry reg;
  EXPECT_FALSE(reg.OpenKey("Software\\VDX\\ZelmoraVi", false));
  EXPECT_FALSE(reg.HasCurrentKey());
  // Looking up a key must not create anything on disk, so a program that merely reads leaves no
  // trace.
  EXPECT_FALSE(fs::exists(folder));  // no file, not even the folder
  EXPECT_EQ(reg.ReadString("InstallPath"), "");
  // Reading without an open key gives an empty string, but writing throws, since the data would
  // otherwise be lost silently.
  EXPECT_THROW(reg.WriteString("InstallPath", "x"), RegistryError);

  put(RegRoot::CurrentUser, "Software", "", "kept");
  ASSERT_TRUE(reg.OpenKey("Software", false));
  const std::string before = readFile(hive(RegRoot::CurrentUser));
  // Resolved below the open key Software. The failed lookup must keep that key open for the reads
  // that follow.
  EXPECT_FALSE(reg.OpenKey("Missing", false));
  EXPECT_EQ(reg.CurrentPath(), "Software");  // still open
  EXPECT_EQ(reg.ReadString(""), "kept");
  EXPECT_EQ(readFile(hive(RegRoot::CurrentUser)), before);
  EXPECT_EQ(reg.ReadString("missing value"), "");
}

TEST_F(RegistryStandIn, PathsAreRelativeToTheOpenKeyUnlessRooted) {
  Registry reg;
  reg.SetRootKey(RegRoot::ClassesRoot);
  ASSERT_TRUE(reg.OpenKey("Vdx.Zelmora", true));
  // Without a leading '\' the names are added below Vdx.Zelmora, and two missing levels are
  // created by one call.
  ASSERT_TRUE(reg.OpenKey("shell\\open", true));
  EXPECT_EQ(reg.CurrentPath(), "Vdx.Zelmora\\shell\\open");
  ASSERT_TRUE(reg.OpenKey("\\.mic", true));
  EXPECT_EQ(reg.CurrentPath(), ".mic");
  ASSERT_TRUE(reg.OpenKey("", false));  // the open key itself
  EXPECT_EQ(reg.CurrentPath(), ".mic");
  // Each path holds an empty name: in the middle, at the end, and straight after the root
  // separator. Such a path is refused even when creating is allowed, and the open key stays.
  for (const char* bad : {"a\\\\b", "a\\", "\\\\a"}) {
    EXPECT_FALSE(reg.OpenKey(bad, true)) << bad;
    EXPECT_EQ(reg.CurrentPath(), ".mic");
  }
  // .mic is open at this point, yet KeyExists starts from the root with or without the leading
  // '\'.
  EXPECT_TRUE(reg.KeyExists("\\VDX.ZELMORA\\Shell\\Open"));
  EXPECT_FALSE(reg.KeyExists("Vdx.Zelmora\\shell\\open\\command"));

  // The roots are separate files, and changing the root closes the key.
  reg.SetRootKey(RegRoot::CurrentUser);
  EXPECT_FALSE(reg.HasCurrentKey());
  EXPECT_FALSE(reg.KeyExists(".mic"));
  // The failed lookup just above must not have created the user hive.
  EXPECT_FALSE(fs::exists(hive(RegRoot::CurrentUser)));
}

TEST_F(RegistryStandIn, DoubleByteNamesSplitOnlyAtRealSeparators) {
  // The second byte of this katakana is '\'.
  const std::string soft = *plat::Utf8ToCp932("ソフト");
  // Guards the sample itself: if this byte were not '\', the test would prove nothing about
  // splitting.
  ASSERT_EQ(soft[1], '\\');
  // The path holds two 5C bytes that matter: the first follows the lead byte 83 and belongs to the
  // name, the second stands alone and separates VDX.
  put(RegRoot::CurrentUser, soft + "\\VDX", "", "v");
  Registry reg;
  ASSERT_TRUE(reg.OpenKey(soft, false));
  EXPECT_EQ(reg.CurrentPath(), soft);
  ASSERT_TRUE(reg.OpenKey("VDX", false));
  EXPECT_EQ(reg.ReadString(""), "v");
  // The file stays plain CP932 text.
  EXPECT_TRUE(plat::Cp932ToUtf8(readFile(hive(RegRoot::CurrentUser))).has_value());
}

TEST_F(RegistryStandIn, OddBytesInNamesAndValuesSurviveTheFile) {
  std::string every;
  // Holds each byte value once, including NUL, control characters, quotes, '\' and the CP932 lead
  // bytes.
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  const std::string lead = "\x83";  // a lead byte with nothing after it
  // No separator, else anything is a name (a lead byte before '\\' would make a character of it).
  const std::string key = "[k] \"q\" = ;@#\t\x83 \x85\x40 end";
  // Value names, unlike key names, may contain '\' because they are not split as paths. The last
  // name leaves out NUL by dropping the first byte of the full set.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"", every},
      {"@", "@"},
      {"\"quoted\" = x", "line1\r\nline2\n"},
      {"back\\slash", "\\\\server\\share\\"},
      {" blank ", "  "},
      {"; not a comment", "[\"not a key\"]"},
      {*plat::Utf8ToCp932("ゼルモーラ パラメータファイル"), "\x83\x5C\x81" + lead},
      {every.substr(1), ""},
  };
  {
    Registry reg;
    // The same odd name is used on two levels, so a wrong split or escape would show in either
    // one. The joining '\' follows a plain letter and is a real separator.
    ASSERT_TRUE(reg.OpenKey(key + "\\" + key, true));
    for (const auto& [n, v] : values) reg.WriteString(n, v);
  }
  // Stray lead bytes and the like are not valid CP932 as they stand, so they must be escaped for
  // the whole file to decode.
  EXPECT_TRUE(plat::Cp932ToUtf8(readFile(hive(RegRoot::CurrentUser))).has_value());
  Registry reg;
  ASSERT_TRUE(reg.OpenKey(key, false));
  EXPECT_EQ(reg.CurrentPath(), key);
  ASSERT_TRUE(reg.OpenKey(key, false));
  for (const auto& [n, v] : values) EXPECT_EQ(reg.ReadString(n), v) << n;
}

TEST_F(RegistryStandIn, HandWrittenFilesAreRead) {
  fs::create_directories(folder);
  // Covers freedoms that the writer does not use itself: CRLF line ends, blank lines, blanks and
  // tabs around tokens, and no blanks around '='. The section [] stands for the root key, which
  // can hold values too.
  writeFile(hive(RegRoot::ClassesRoot),
            "ZelmoraRegistry 1\r\n"
            "; written by hand\r\n"
            "\r\n"
            "[]\r\n"
            "@ = \"root\"\r\n"
            "  [ \".mic\" ]  \r\n"
            "\t@=\"Vdx.Zelmora\"\r\n"
            "\"Content Type\" = \"x\\x41\\x5c\\\"\"\r\n");
  // With no key open, the empty path opens the root itself.
  EXPECT_EQ(get(RegRoot::ClassesRoot, "", ""), "root");
  EXPECT_EQ(get(RegRoot::ClassesRoot, ".MIC", ""), "Vdx.Zelmora");
  EXPECT_EQ(get(RegRoot::ClassesRoot, ".mic", "content type"), "xA\\\"");
}

TEST_F(RegistryStandIn, DamagedFilesAreErrorsAndAreNotOverwritten) {
  // An empty file counts as damage, whereas a file that does not exist is an empty registry. The v
  // and V case is a duplicate because names compare without case. The last text contains a NUL, so
  // its length of 38 is given explicitly; otherwise the string would stop there.
  const std::vector<std::string> damaged = {
      "",
      "garbage\n",
      "ZelmoraRegistry 2\n",
      "ZelmoraRegistry 1\n\"v\" = \"before any key\"\n",
      "ZelmoraRegistry 1\n[\"a\"\n",
      "ZelmoraRegistry 1\n[a]\n",
      "ZelmoraRegistry 1\n[\"\"]\n",
      "ZelmoraRegistry 1\n[\"a\\\\b\"]\n",
      "ZelmoraRegistry 1\n[\"a\"] junk\n",
      "ZelmoraRegistry 1\n[\"a\"]\n\"v\" = \"unterminated\n",
      "ZelmoraRegistry 1\n[\"a\"]\n\"v\" \"no equals\"\n",
      "ZelmoraRegistry 1\n[\"a\"]\n\"v\" = \"x\" junk\n",
      "ZelmoraRegistry 1\n[\"a\"]\n\"v\" = \"bad \\q escape\"\n",
      "ZelmoraRegistry 1\n[\"a\"]\n\"v\" = \"short \\x4\"\n",
      "ZelmoraRegistry 1\n[\"a\"]\n\"v\" = \"ends in \\\n",
      "ZelmoraRegistry 1\n[\"a\"]\n\"v\" = \"raw \x01 control\"\n",
      "ZelmoraRegistry 1\n[\"a\"]\n\"v\" = \"lead \x83\x20 bad trail\"\n",
      "ZelmoraRegistry 1\n[\"a\"]\n\"v\" = \"lead at end \x83\"\n",
      "ZelmoraRegistry 1\n[\"a\"]\n\"v\" = \"1\"\n\"V\" = \"2\"\n",
      std::string("ZelmoraRegistry 1\n[\"a\"]\n\"v\" = \"nul \0\"\n", 38),
  };
  fs::create_directories(folder);
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    writeFile(hive(RegRoot::CurrentUser), text);
    Registry reg;
    // The whole file is parsed before a key is looked up, so damage after the section of "a" still
    // fails the call. With canCreate the same check comes before any write, which keeps the text
    // intact.
    EXPECT_THROW(reg.OpenKey("a", false), RegistryError);
    EXPECT_THROW(reg.OpenKey("b", true), RegistryError);
    EXPECT_THROW(reg.KeyExists("a"), RegistryError);
    EXPECT_EQ(readFile(hive(RegRoot::CurrentUser)), text);
  }
  // A key opened before the damage: reads and writes fail, the file stays.
  writeFile(hive(RegRoot::CurrentUser), "ZelmoraRegistry 1\n[\"a\"]\n");
  Registry reg;
  ASSERT_TRUE(reg.OpenKey("a", false));
  writeFile(hive(RegRoot::CurrentUser), "damaged");
  // The open key is just a remembered path; the call reads the file again and so meets damage that
  // came after opening.
  EXPECT_THROW(reg.ReadString("v"), RegistryError);
  EXPECT_THROW(reg.WriteString("v", "x"), RegistryError);
  EXPECT_EQ(readFile(hive(RegRoot::CurrentUser)), "damaged");
}

TEST_F(RegistryStandIn, RewritesReplaceTheWholeFileAtOnce) {
  put(RegRoot::ClassesRoot, ".mic", "", "old");
  const fs::path file = hive(RegRoot::ClassesRoot);
  const std::string before = readFile(file);
  // The stream keeps hold of the file it opened. A replacement by rename leaves that old content
  // readable, while writing in place would change what the stream sees.
  std::ifstream reader(file, std::ios::binary);  // opened on the old file

  put(RegRoot::ClassesRoot, ".mic", "", "new");
  std::ostringstream seen;
  seen << reader.rdbuf();
  EXPECT_EQ(seen.str(), before);  // the old file was replaced, not rewritten in place
  EXPECT_EQ(get(RegRoot::ClassesRoot, ".mic", ""), "new");

  // A failed rewrite leaves the file as it was, and nothing else behind.
  const std::string current = readFile(file);
  // With a limit of zero the very next rewrite fails, so any call that succeeds below did not
  // write.
  plat::test::FailRegistryWritesAfter(0);
  Registry reg;
  reg.SetRootKey(RegRoot::ClassesRoot);
  ASSERT_TRUE(reg.OpenKey(".mic", true));  // exists: nothing to write
  EXPECT_THROW(reg.WriteString("", "lost"), RegistryError);
  // A key that could not be stored must not become the open one, so .mic stays current.
  EXPECT_THROW(reg.OpenKey("\\Vdx.Zelmora", true), RegistryError);
  EXPECT_EQ(reg.CurrentPath(), ".mic");
  plat::test::FailRegistryWritesAfter(-1);
  EXPECT_EQ(readFile(file), current);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The lock file stays beside the hive by design of this check; a temporary file left by the
  // failed rewrite would appear as a third name. Sorting is needed because directory order is
  // unspecified.
  EXPECT_EQ(names, (std::vector<std::string>{"HKEY_CLASSES_ROOT.txt", "HKEY_CLASSES_ROOT.txt.lock"}));
}

TEST_F(RegistryStandIn, AFolderThatCannotBeMadeIsAnError) {
  writeFile(root / "blocker", "a file where the folder would go");
  // The path runs through a regular file, so the folder cannot be created whatever the user's
  // rights are.
  ScopedEnvVar blocked("ZEL_REGISTRY_DIR", (root / "blocker" / "registry").string());
  Registry reg;
  EXPECT_FALSE(reg.OpenKey("Software", false));  // reads see an empty registry
  EXPECT_THROW(reg.OpenKey("Software", true), RegistryError);
  EXPECT_FALSE(reg.HasCurrentKey());

  // A hive that is a folder cannot be read.
  ScopedEnvVar other("ZEL_REGISTRY_DIR", folder.string());
  // A directory in the hive's place does exist, so it must raise an error and not pass for a
  // missing file.
  fs::create_directories(hive(RegRoot::CurrentUser));
  EXPECT_THROW(reg.OpenKey("Software", false), RegistryError);
}

// Computes paths without touching the disk, so it needs no fixture; the folders named here need
// not exist.
TEST(RegistryFolder, FollowsTheOverrideThenTheDataFolder) {
  ScopedEnvVar home("HOME", "/home/someone");
  {
    ScopedEnvVar dir("ZEL_REGISTRY_DIR", "/tmp/reg");
    ScopedEnvVar xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(plat::RegistryFile(RegRoot::CurrentUser), "/tmp/reg/HKEY_CURRENT_USER.txt");
    EXPECT_EQ(plat::RegistryFile(RegRoot::ClassesRoot), "/tmp/reg/HKEY_CLASSES_ROOT.txt");
  }
  // Unset for the rest of the test, because the override would win over the settings tried next.
  ScopedEnvVar dir("ZEL_REGISTRY_DIR", std::nullopt);
  {
    ScopedEnvVar xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(plat::RegistryFolder(), "/data/zelmora/registry");
  }
  {
    // A relative data folder is skipped in favour of the one under HOME, as the XDG base directory
    // rules ask.
    ScopedEnvVar xdg("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(plat::RegistryFolder(), "/home/someone/.local/share/zelmora/registry");
  }
  ScopedEnvVar xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(plat::RegistryFolder(), "/home/someone/.local/share/zelmora/registry");
}

}  // namespace
}  // namespace zeltest
