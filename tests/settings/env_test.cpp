/*
 * Checks how CEnv settles its paths when it is built, and how it loads and saves the [Sys] section
 * of its ini file. The constructor works from the executable's path and the environment, so each
 * case prepares files and variables first. Load then fills the members from the file or with
 * defaults, and Save writes them back. Cases that call Load or Save point pEnv at their object
 * beforehand.
 */
#include <sys/stat.h>

#include "fixture.h"
#include "platform/user/profile.h"

namespace zeltest {
namespace {

using Settings = SettingsTest;

TEST_F(Settings, FirstRunUsesDefaultsAndExitWritesSectionSys) {
  CEnv env(exe());
  pEnv = &env;
  const std::string docs = (root / "home" / "Documents").string() + "/";
  EXPECT_EQ(env.IniPath, iniFile());
  EXPECT_EQ(env.ExeDir, (root / "bin").string() + "/");
  EXPECT_EQ(env.PrmPath, docs);
  EXPECT_EQ(env.AbortLoad, 0);
  EXPECT_EQ(env.BoardOpened, 0);
  EXPECT_EQ(env.NtscOut, 0);

  env.NtscOut = 5;  // Load must replace it with the default
  EXPECT_EQ(env.Load(), 0);
  EXPECT_EQ(env.PrmPath, docs);
  EXPECT_EQ(env.NtscOut, 0);
  EXPECT_EQ(env.umPerPix, 1.0);
  EXPECT_EQ(env.umGaugeLen, 1.0);
  // The fake menu starts with everything visible, so these values prove that Load rebuilt the menu
  // from the empty history.
  EXPECT_FALSE(menu.separator);
  for (bool v : menu.visible) EXPECT_FALSE(v);
  EXPECT_FALSE(fs::exists(iniFile()));  // reading creates nothing
  EXPECT_FALSE(fs::exists(root / "home" / "Documents"));  // nor the documents folder

  EXPECT_EQ(env.Save(), 0);
  EXPECT_EQ(slurp(iniFile()), "[Sys]\nNtscOut=0\nPrmPath=" + docs + "\numPerPix=1\numGaugeLen=1\n");
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(Settings, MarkColourTables) {
  CEnv env(exe());
  const std::uint32_t back[8] = {0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xC0C0C0, 0xFFFFFF};
  const std::uint32_t text[8] = {0xFFFFFF, 0, 0, 0xFFFFFF, 0xFFFFFF, 0, 0, 0xFF0000};
  // Both tables are ready after construction; no Load is needed.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(env.MarkColor[i], back[i]) << i;
    EXPECT_EQ(env.MarkTextColor[i], text[i]) << i;
  }
}

TEST_F(Settings, PathsFromExecutableDocumentsDirAndUnwritableFolder) {
  {  // the extension is replaced; the documents folder comes from user-dirs.dirs
    // This has to be on disk before CEnv is built, because PrmPath is set in the constructor. The
    // comment and the desktop entry must be passed over, and $HOME is replaced by the private home
    // folder.
    spit(root / "home" / ".config" / "user-dirs.dirs",
         "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/\xe6\x96\x87\xe6\x9b\xb8\"\n");
    CEnv env((root / "bin" / "Viewer.exe").string());
    EXPECT_EQ(env.IniPath, (root / "bin" / "Viewer.ini").string());
    EXPECT_EQ(env.PrmPath, (root / "home").string() + "/\x95\xb6\x8f\x91/");  // CP932 of the UTF-8 name
  }
  {
    // An absolute folder is taken as it is, and its final slash is not doubled.
    spit(root / "home" / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n");
    CEnv env(exe());
    EXPECT_EQ(env.PrmPath, "/srv/docs/");
  }
  {  // a folder that cannot take the file sends it to the configuration folder, same name
    ASSERT_EQ(::chmod((root / "bin").c_str(), 0555), 0);
    // The variable must be set before the object is built. Neither cfg nor deep exists yet, so the
    // folders have to be created on the way to the saved file.
    ScopedEnvVar cfg("XDG_CONFIG_HOME", (root / "cfg" / "deep").string());
    CEnv env(exe());
    pEnv = &env;
    EXPECT_EQ(env.IniPath, (root / "cfg" / "deep" / "ZelmoraViewer.ini").string());
    EXPECT_EQ(env.ExeDir, (root / "bin").string() + "/");
    env.Load();
    env.Save();
    EXPECT_TRUE(fs::exists(root / "cfg" / "deep" / "ZelmoraViewer.ini"));
    EXPECT_FALSE(fs::exists(iniFile()));
  }
}

TEST_F(Settings, EverySettingRoundTrips) {
  // The texts show up to 15 significant digits without trailing zeros: 123456789012345 has exactly
  // 15 and stays plain, while 2.5e20 needs an exponent.
  struct Case {
    const char* prmPath;
    int ntsc;
    double perPix, gauge;
    const char* perPixText;
    const char* gaugeText;
  } cases[] = {
      {"/data/\x95\x5c\x83\x5c/", 1, 0.5, 1000.0, "0.5", "1000"},
      {"/x", 0, 1e-5, 123456789012345.0, "1e-05", "123456789012345"},
      {"/", -3, 0.123456789012345, 2.5e20, "0.123456789012345", "2.5e+20"},
  };
  for (const auto& c : cases) {
    {
      // The saving object is gone before a second one loads, so the values have to travel through
      // the file.
      CEnv env(exe());
      pEnv = &env;
      env.Load();
      env.PrmPath = c.prmPath;
      env.NtscOut = c.ntsc;
      env.umPerPix = c.perPix;
      env.umGaugeLen = c.gauge;
      env.Save();
    }
    // The stored text is checked by itself, since a changed number format could still survive the
    // round trip.
    EXPECT_EQ(plat::ProfileString("Sys", "umPerPix", "", 256, iniFile()), c.perPixText);
    EXPECT_EQ(plat::ProfileString("Sys", "umGaugeLen", "", 256, iniFile()), c.gaugeText);
    CEnv env(exe());
    pEnv = &env;
    env.Load();
    EXPECT_EQ(env.PrmPath, c.prmPath);
    EXPECT_EQ(env.NtscOut, c.ntsc);
    EXPECT_EQ(env.umPerPix, c.perPix);
    EXPECT_EQ(env.umGaugeLen, c.gauge);
  }
}

TEST_F(Settings, DamagedNumbersFallBackToOne) {
  // The whole text must be a finite decimal number. "2.5x" and "1,5" are not cut to their valid
  // beginning, and hexadecimal, nan, inf and the overflowing 1e999 are refused. Outer spaces, a
  // sign and either case of the exponent letter are accepted.
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"abc", 1.0}, {"1,5", 1.0}, {"", 1.0},     {"2.5x", 1.0},  {"nan", 1.0},     {"inf", 1.0},
      {"1e999", 1.0}, {"0x10", 1.0}, {"1E-5", 1e-5}, {"1e-05", 1e-5}, {" 2.5 ", 2.5}, {"+3", 3.0},
      {"-0.25", -0.25},
  };
  for (const auto& c : cases) {
    spit(iniFile(), std::string("[Sys]\nNtscOut=on\numPerPix=") + c.text + "\numGaugeLen=" + c.text + "\n");
    CEnv env(exe());
    pEnv = &env;
    // 7.0 is neither the default nor a value in the table, so a member that Load skipped would
    // show.
    env.umPerPix = env.umGaugeLen = 7.0;
    EXPECT_EQ(env.Load(), 0);
    EXPECT_EQ(env.umPerPix, c.want) << c.text;
    EXPECT_EQ(env.umGaugeLen, c.want) << c.text;
    // "on" has no digits, which the integer read turns into 0.
    EXPECT_EQ(env.NtscOut, 0);
  }
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(Settings, LongPrmPathIsCutAt255Bytes) {
  std::string longPath = "/" + std::string(300, 'p');
  spit(iniFile(), "[Sys]\nPrmPath=" + longPath + "\n");
  CEnv env(exe());
  pEnv = &env;
  env.Load();
  // The stored path has 301 bytes. 255 of them are kept, and no slash is added after the cut.
  EXPECT_EQ(env.PrmPath, longPath.substr(0, 255));
}

}  // namespace
}  // namespace zeltest
