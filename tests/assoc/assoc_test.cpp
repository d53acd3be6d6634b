// The registrar: what it reads, what it writes, and what it tells the user.
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Assoc.h"
#include "fixture.h"

namespace zeltest {
namespace {

using plat::RegRoot;

// The file-type name in CP932, byte by byte.
const std::string kTypeName =
    "\x83\x5b\x83\x8b\x83\x82\x81\x5b\x83\x89\x20\x83\x70\x83\x89\x83\x81\x81\x5b\x83\x5e\x83\x74\x83\x40\x83\x43"
    "\x83\x8b";

// Seeds install paths in the current user's hive, runs the registrar in this process, then checks
// the classes hive and the recorded message boxes.
class Registrar : public RegistryTest {
 protected:
  // An empty path still creates the value, so a test can tell the registrar about one program and
  // leave the other's path blank.
  void installed(const std::string& viewerPath, const std::string& siblingPath) {
    put(RegRoot::CurrentUser, "Software\\VDX\\ZelmoraVi", "InstallPath", viewerPath);
    put(RegRoot::CurrentUser, "Software\\VDX\\ZelmoraNq", "InstallPath", siblingPath);
  }
  // Reads the default value, the one with the empty name. A missing key gives nullopt, while a key
  // that exists without a default value gives an empty string.
  std::optional<std::string> cls(const std::string& key) { return get(RegRoot::ClassesRoot, key, ""); }

  // The four entries, for the quoted program path exe.
  void expectAssociation(const std::string& exe) {
    EXPECT_EQ(cls(".mic"), "Vdx.Zelmora");
    EXPECT_EQ(cls("Vdx.Zelmora"), kTypeName);
    // exe arrives with its quotes, so "C:\Prog\ZelmoraViewer" becomes "C:\Prog\ZelmoraViewer"
    // "%1". The placeholder has quotes of its own so that a document path with blanks stays one
    // argument.
    EXPECT_EQ(cls("Vdx.Zelmora\\shell\\open\\command"), exe + " \"%1\"");
    EXPECT_EQ(cls("Vdx.Zelmora\\DefaultIcon"), exe + ",0");
  }
  void expectOneMessage(const std::string& text) {
    // The assert leaves this helper before shown[0] is read when no box was recorded, but the
    // calling test carries on. As exactly one box is allowed, tests that run the registrar
    // repeatedly clear boxes.shown in between.
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "ゼルモーラ");
    EXPECT_EQ(boxes.shown[0].text, text);
    EXPECT_EQ(boxes.shown[0].buttons, plat::MsgButtons::Ok);
    EXPECT_EQ(boxes.shown[0].icon, plat::MsgIcon::Information);
  }
};

TEST_F(Registrar, EachWordRegistersItsProgramFromItsOwnInstallPath) {
  // Both paths end in a separator because the registrar appends the program name directly to the
  // stored text.
  installed("C:\\Prog\\", "/opt/sibling/");
  EXPECT_EQ(RegisterMicAssociation({"VW"}), 0);
  EXPECT_TRUE(boxes.shown.empty());
  expectAssociation("\"C:\\Prog\\ZelmoraViewer\"");
  // Pins the exact bytes of the file: the keys shell and open get sections of their own though
  // they hold no value, and quotes and backslashes inside values are escaped.
  EXPECT_EQ(readFile(hive(RegRoot::ClassesRoot)),
            "ZelmoraRegistry 1\n; HKEY_CLASSES_ROOT\n"
            "[\".mic\"]\n@ = \"Vdx.Zelmora\"\n"
            "[\"Vdx.Zelmora\"]\n@ = \"" + kTypeName + "\"\n"
            "[\"Vdx.Zelmora\" \"shell\"]\n[\"Vdx.Zelmora\" \"shell\" \"open\"]\n"
            "[\"Vdx.Zelmora\" \"shell\" \"open\" \"command\"]\n"
            "@ = \"\\\"C:\\\\Prog\\\\ZelmoraViewer\\\" \\\"%1\\\"\"\n"
            "[\"Vdx.Zelmora\" \"DefaultIcon\"]\n@ = \"\\\"C:\\\\Prog\\\\ZelmoraViewer\\\",0\"\n");

  // The other word rewrites the same four entries: the last run's association holds.
  EXPECT_EQ(RegisterMicAssociation({"NQ", "ignored"}), 0);
  EXPECT_TRUE(boxes.shown.empty());
  expectAssociation("\"/opt/sibling/Zelmora\"");
  EXPECT_EQ(RegisterMicAssociation({"VW"}), 0);
  expectAssociation("\"C:\\Prog\\ZelmoraViewer\"");
}

TEST_F(Registrar, ASecondRunWritesTheSameAgain) {
  installed("/opt/zelmora/", "/opt/sibling/");
  RegisterMicAssociation({"VW"});
  // Comparing the whole file also catches a duplicated key or a changed order, which the value
  // checks below would miss.
  const std::string first = readFile(hive(RegRoot::ClassesRoot));
  RegisterMicAssociation({"VW"});
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(readFile(hive(RegRoot::ClassesRoot)), first);
  expectAssociation("\"/opt/zelmora/ZelmoraViewer\"");
}

TEST_F(Registrar, ThePathIsUsedAsRead) {
  struct Case {
    std::string path, exe;
  };
  const std::string data = "/\x83\x66\x81\x5b\x83\x5e/\x83\x5c\x83\x74\x83\x67/";  // /データ/ソフト/ in CP932
  // No separator is inserted, so /opt/zel gives /opt/zelZelmoraViewer, and a single blank counts
  // as a path. The Japanese folder names contain the byte 5C as the second half of a character,
  // which must reach the value unchanged.
  for (const Case& c : {Case{"/opt/zel", "\"/opt/zelZelmoraViewer\""}, Case{data, "\"" + data + "ZelmoraViewer\""},
                        Case{" ", "\" ZelmoraViewer\""}}) {
    SCOPED_TRACE(c.path);
    installed(c.path, "");
    RegisterMicAssociation({"VW"});
    EXPECT_TRUE(boxes.shown.empty());
    expectAssociation(c.exe);
  }
}

TEST_F(Registrar, AnyOtherWordOrNoneRegistersNothing) {
  installed("/opt/zelmora/", "/opt/sibling/");
  // The match is exact in case and blanks and looks at the first argument: {"XX", "VW"} is refused
  // although a valid word follows.
  const std::vector<std::vector<std::string>> argLists = {
      {}, {"vw"}, {"Vw"}, {"vW"}, {"nq"}, {"Nq"}, {""}, {"VWX"}, {" VW"}, {"VW "}, {"XX", "VW"}};
  for (const auto& args : argLists) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    boxes.shown.clear();
    // The result is 0 even when nothing was registered; the message box is the sole sign of
    // failure.
    EXPECT_EQ(RegisterMicAssociation(args), 0);
    expectOneMessage("インストールパスの取得エラー");
    EXPECT_FALSE(fs::exists(hive(RegRoot::ClassesRoot)));
  }
}

TEST_F(Registrar, AMissingOrEmptyInstallPathRegistersNothing) {
  // A hive file that does not exist reads as an empty tree, so this ends in the same message as a
  // missing or empty value.
  EXPECT_EQ(RegisterMicAssociation({"VW"}), 0);  // no registry at all
  expectOneMessage("インストールパスの取得エラー");

  put(RegRoot::CurrentUser, "Software\\VDX\\ZelmoraVi", "Other", "/opt/zelmora/");  // key without the value
  put(RegRoot::CurrentUser, "Software\\VDX\\ZelmoraNq", "InstallPath", "");        // empty value
  for (const char* word : {"VW", "NQ"}) {
    SCOPED_TRACE(word);
    boxes.shown.clear();
    EXPECT_EQ(RegisterMicAssociation({word}), 0);
    expectOneMessage("インストールパスの取得エラー");
  }
  // The path of the other program does not stand in.
  put(RegRoot::CurrentUser, "Software\\VDX\\ZelmoraVi", "InstallPath", "/opt/zelmora/");
  boxes.shown.clear();
  // The viewer's path is now valid, yet NQ still reads its own empty value and must fail.
  RegisterMicAssociation({"NQ"});
  expectOneMessage("インストールパスの取得エラー");
  EXPECT_FALSE(fs::exists(hive(RegRoot::ClassesRoot)));
}

TEST_F(Registrar, ARegistryFailureStopsTheWorkAndKeepsWhatWasWritten) {
  installed("/opt/zelmora/", "/opt/sibling/");
  // Each entry costs two rewrites of the file: one creates its key, one sets its value.
  const std::vector<std::string> keys = {".mic", "Vdx.Zelmora", "Vdx.Zelmora\\shell\\open\\command",
                                         "Vdx.Zelmora\\DefaultIcon"};
  // Four entries at two rewrites each make eight, so seven is the largest allowance that still
  // fails. The three missing keys of shell\open\command are created in a single rewrite.
  for (int allowed : {0, 1, 2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE(allowed);
    std::error_code ec;
    // Keys left from the previous round would need no creating, which would shift the count of
    // rewrites, so each round starts without the classes file.
    fs::remove(hive(RegRoot::ClassesRoot), ec);
    boxes.shown.clear();
    plat::test::FailRegistryWritesAfter(allowed);
    EXPECT_EQ(RegisterMicAssociation({"VW"}), 0);
    plat::test::FailRegistryWritesAfter(-1);
    expectOneMessage("関連付け登録エラー");
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // An odd allowance ends between the two rewrites of an entry. With 3, .mic is complete and
      // Vdx.Zelmora exists without its value, so 3 / 2 = 1 entry counts as set.
      const bool set = static_cast<int>(i) < allowed / 2;
      // A missing key and a key without a value are treated alike here, since both occur depending
      // on where the writes stopped.
      EXPECT_EQ(cls(keys[i]).value_or("").empty(), !set) << keys[i];
    }
  }
}

TEST_F(Registrar, DamagedRegistryFilesAreRegistryErrors) {
  installed("/opt/zelmora/", "/opt/sibling/");
  // The key line lacks its closing bracket. The file must survive byte for byte, so a damaged hive
  // is not replaced by a fresh one.
  writeFile(hive(RegRoot::ClassesRoot), "ZelmoraRegistry 1\n[\".mic\"\n");
  EXPECT_EQ(RegisterMicAssociation({"VW"}), 0);
  expectOneMessage("関連付け登録エラー");
  EXPECT_EQ(readFile(hive(RegRoot::ClassesRoot)), "ZelmoraRegistry 1\n[\".mic\"\n");

  fs::remove(hive(RegRoot::ClassesRoot));
  // Damage in the user hive is reported as a registration error and not as a missing path, because
  // reading it throws instead of giving an empty value.
  writeFile(hive(RegRoot::CurrentUser), "not a registry file");
  boxes.shown.clear();
  EXPECT_EQ(RegisterMicAssociation({"NQ"}), 0);
  expectOneMessage("関連付け登録エラー");
  EXPECT_FALSE(fs::exists(hive(RegRoot::ClassesRoot)));
}

// The program itself: its message boxes go to standard error, its result is 0.
TEST_F(Registrar, TheProgramReportsOnStandardError) {
  const fs::path err = root / "stderr.txt";
  const std::string run = std::string("'") + ZELEXT_PATH + "' ";
  // The child process inherits ZEL_REGISTRY_DIR from the fixture and therefore works on this
  // test's private folder.
  int status = std::system((run + "vw 2>'" + err.string() + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(err), "ゼルモーラ: インストールパスの取得エラー\n");

  installed("/opt/zelmora/", "/opt/sibling/");
  // The redirection truncates the file, so the earlier message is gone and an empty file means
  // that this run reported nothing.
  status = std::system((run + "VW 2>'" + err.string() + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(err), "");
  expectAssociation("\"/opt/zelmora/ZelmoraViewer\"");
}

}  // namespace
}  // namespace zeltest
