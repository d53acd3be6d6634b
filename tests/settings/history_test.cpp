/*
 * Checks the list of recently used files: adding, purging, fetching an entry, and showing the list
 * in a menu with shortened captions. The list is kept newest first in the [History] section of the
 * ini file, under the keys File0 to File7. Entries whose file is gone get dropped, so cases create
 * real files before adding them. Results are read back from the ini file or from the fake menu,
 * and the fixture points pEnv at a fresh CEnv before each case.
 */
#include "fixture.h"
#include "platform/user/profile.h"

namespace zeltest {
namespace {

class History : public SettingsTest {
 protected:
  void SetUp() override {
    // The base registers the fakes and must run before the CEnv is built.
    SettingsTest::SetUp();
    env.emplace(exe());
    pEnv = &*env;
  }
  // A parameter file that exists, by short name.
  std::string file(const std::string& name) {
    fs::path p = root / "docs" / (name + ".mic");
    spit(p, "x");
    return p.string();
  }
  // The list as the ini file holds it; fails when a key after the last entry is present (a gap).
  std::vector<std::string> list() {
    std::vector<std::string> out;
    bool ended = false;
    for (int i = 0; i < 8; ++i) {
      std::string key = "File" + std::to_string(i);
      // The marker tells a missing key from an empty value; an empty value would be listed as an
      // entry.
      std::string v = plat::ProfileString("History", key.c_str(), "NOENTRY", 256, iniFile());
      if (v == "NOENTRY") {
        ended = true;
      } else {
        EXPECT_FALSE(ended) << "gap before " << key;
        out.push_back(v);
      }
    }
    return out;
  }

  std::optional<CEnv> env;
};

using V = std::vector<std::string>;

TEST_F(History, AddingMovesToTopWithoutCopiesAndKeepsEight) {
  const std::string a = file("A"), b = file("B"), c = file("C");
  AddHistoryFile(a.c_str());
  AddHistoryFile(b.c_str());
  AddHistoryFile(c.c_str());
  EXPECT_EQ(list(), (V{c, b, a}));
  AddHistoryFile(a.c_str());
  // The entry moves up from the bottom, and the two above it slide down in their old order.
  EXPECT_EQ(list(), (V{a, c, b}));
  AddHistoryFile(a.c_str());
  EXPECT_EQ(list(), (V{a, c, b}));
  // An empty name is ignored and doesn't take up a place.
  AddHistoryFile("");
  EXPECT_EQ(list(), (V{a, c, b}));

  V nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(file("F" + std::to_string(i)));
  for (const auto& f : nine) AddHistoryFile(f.c_str());
  // The ninth file pushes out the oldest, nine[0]; the rest stand in reverse order of adding.
  EXPECT_EQ(list(), (V{nine[8], nine[7], nine[6], nine[5], nine[4], nine[3], nine[2], nine[1]}));
  AddHistoryFile(nine[4].c_str());  // from the middle of a full list: nothing drops out
  EXPECT_EQ(list(), (V{nine[4], nine[8], nine[7], nine[6], nine[5], nine[3], nine[2], nine[1]}));
}

TEST_F(History, LetterCaseCountsInTheComparison) {
  const std::string lower = file("sample"), upper = file("SAMPLE");
  AddHistoryFile(lower.c_str());
  AddHistoryFile(upper.c_str());
  // The two names differ only in letter case and stay separate entries.
  EXPECT_EQ(list(), (V{upper, lower}));
}

TEST_F(History, GoneFilesArePurged) {
  const std::string a = file("A"), b = file("B"), c = file("C"), d = file("D");
  for (const auto& f : {a, b, c}) AddHistoryFile(f.c_str());
  fs::remove(b);
  // Adding also clears out the dead entry: b goes from the middle, and c and a close the gap.
  AddHistoryFile(d.c_str());
  EXPECT_EQ(list(), (V{d, c, a}));

  fs::remove(c);
  fs::remove(a);
  char buf[256];
  // Entry 1 is c, which no longer exists. The call reports -1 and shows one message box, yet still
  // leaves the path in the buffer.
  EXPECT_EQ(GetHistoryFile(buf, 1), -1);
  EXPECT_STREQ(buf, c.c_str());
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, "ゼルモーラ");
  EXPECT_EQ(boxes.shown[0].text, "指定されたファイルがありません。");
  EXPECT_EQ(boxes.shown[0].buttons, plat::MsgButtons::Ok);
  EXPECT_EQ(boxes.shown[0].icon, plat::MsgIcon::Exclamation);
  EXPECT_EQ(cursor.set, std::vector<plat::CursorShape>{plat::CursorShape::Default});
  PurgeHistory();
  EXPECT_EQ(list(), (V{d}));

  EXPECT_EQ(GetHistoryFile(buf, 0), 0);
  EXPECT_STREQ(buf, d.c_str());
  EXPECT_EQ(GetHistoryFile(buf, 5), -1);  // no such entry
  // An unused slot also fails with a message, and the buffer then holds the marker text instead of
  // a path.
  EXPECT_STREQ(buf, "NOENTRY");
  // Two boxes in all: one for the gone file and one for the unused slot. The successful fetch
  // showed none.
  EXPECT_EQ(boxes.shown.size(), 2u);
}

TEST_F(History, PathOf128BytesOrMoreIsRefusedAndPushesNothingOut) {
  V eight;
  for (int i = 0; i < 8; ++i) eight.push_back(file("E" + std::to_string(i)));
  for (const auto& f : eight) AddHistoryFile(f.c_str());
  const V before = list();
  // Files whose full paths are exactly 127 and 128 bytes.
  auto sized = [&](std::size_t len, char fill) {
    const std::string dir = (root / "long").string() + "/";
    fs::create_directories(dir);
    // The 4 is the length of ".mic", so folder, fill and extension add up to exactly len bytes.
    std::string p = dir + std::string(len - dir.size() - 4, fill) + ".mic";
    spit(p, "x");
    return p;
  };
  const std::string p128 = sized(128, 'b'), p127 = sized(127, 'a');
  ASSERT_EQ(p128.size(), 128u);
  AddHistoryFile(p128.c_str());
  // The list is full, so a path refused too late would already have cost the oldest entry its
  // place.
  EXPECT_EQ(list(), before);
  AddHistoryFile(p127.c_str());
  V want{p127};
  // The 127-byte path is accepted: it takes the top, and the first seven old entries follow it.
  want.insert(want.end(), before.begin(), before.begin() + 7);
  EXPECT_EQ(list(), want);
}

TEST_F(History, PurgeDropsOverlongEntriesEvenWhenTheirPrefixExists) {
  // A hand-edited list: the 127-byte prefix of this entry names an existing folder.
  const std::string dir = (root / "pre").string() + "/";
  // The folder's path is exactly 127 bytes long. Reading the entry cut to that length would give a
  // path that exists, and the entry would wrongly seem alive.
  const std::string folder = dir + std::string(127 - dir.size(), 'f');
  fs::create_directories(folder);
  const std::string a = file("A");
  // With "/x.mic" the entry has 133 bytes, so it must go for its length, whatever its prefix
  // names.
  spit(iniFile(), "[History]\nFile0=" + folder + "/x.mic\nFile1=" + a + "\n");
  PurgeHistory();
  EXPECT_EQ(list(), (V{a}));
}

TEST_F(History, MenuShowsTheListWithShortenedCaptions) {
  // root is /<top>/zelsetXXXXXX: the marker stands for zelsetXXXXXX/docs.
  const std::string r = root.string();
  // Takes the first folder of the path: a root of /tmp/zelsetAb12Cd gives "/tmp".
  const std::string head = "/" + r.substr(1, r.find('/', 1) - 1);
  // Captions are cut at the first dot of the path, so a dot in the root would upset the expected
  // texts.
  ASSERT_EQ(r.find('.'), std::string::npos);
  const std::string a = file("A"), b = file("B");
  MakeHistoryMenu();
  EXPECT_FALSE(menu.separator);
  for (bool v : menu.visible) EXPECT_FALSE(v);

  AddHistoryFile(a.c_str());
  AddHistoryFile(b.c_str());
  env->Load();  // builds the menu too
  EXPECT_TRUE(menu.separator);
  EXPECT_EQ(menu.caption[0], "&1. " + head + "/..../B");
  EXPECT_EQ(menu.caption[1], "&2. " + head + "/..../A");
  const bool shown[8] = {true, true, false, false, false, false, false, false};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(menu.visible[i], shown[i]) << i;

  // The path is read with at most 119 bytes into the caption: here the cut falls in the file name.
  const std::string dir = r + "/";
  // The name is sized so that the full path has 127 bytes, the longest that AddHistoryFile
  // accepts.
  const std::string longName = std::string(127 - dir.size() - 4, 'n');
  const std::string p = dir + longName + ".mic";
  spit(p, "x");
  fs::remove(a);
  AddHistoryFile(p.c_str());
  MakeHistoryMenu();
  // The 119 bytes read hold the folder and the first 119 - dir.size() letters of the name. The
  // extension is already lost, so there is no dot to cut at.
  EXPECT_EQ(menu.caption[0], "&1. " + head + "/..../" + std::string(119 - dir.size(), 'n'));
  EXPECT_EQ(menu.caption[1], "&2. " + head + "/..../B");
  const bool now[8] = {true, true, false, false, false, false, false, false};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(menu.visible[i], now[i]) << i;
  fs::remove(b);
  fs::remove(p);
  PurgeHistory();
  MakeHistoryMenu();
  EXPECT_FALSE(menu.separator);
  for (bool v : menu.visible) EXPECT_FALSE(v);
}

// The text after the "&1. " prefix is cut at its first dot; then whatever lies between the second
// and the last separator becomes four dots. "C:\data\set1\sample.mic" loses ".mic", and "set1" is
// replaced. "C:\data\sample.mic" has just two separators, so only the extension goes. Slash and
// backslash both separate, but a backslash byte that ends a double-byte character does not.
TEST(ShortenPathName, Table) {
  // 表 = 95 5C and ソ = 83 5C: their second byte is a backslash's.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"&1. C:\\data\\set1\\sample.mic", "&1. C:\\data\\....\\sample"},
      {"&1. C:\\data\\a\\b\\c\\sample.mic", "&1. C:\\data\\....\\sample"},
      {"&1. C:\\sample.mic", "&1. C:\\sample"},
      {"&1. C:\\data\\sample.mic", "&1. C:\\data\\sample"},
      {"&1. C:\\data.old\\set1\\sample.mic", "&1. C:\\data"},
      {"&2. /home/u/data/set1/sample.mic", "&2. /home/..../sample"},
      {"&3. /a/b.mic", "&3. /a/b"},
      {"&4. /a/b/c", "&4. /a/..../c"},
      {"&5. /home/u/.config/x.mic", "&5. /home/..../"},  // cut at the dot, then shortened
      {"&1. C:\\\x95\x5c\\\x83\x5c\\x.mic", "&1. C:\\\x95\x5c\\....\\x"},
      {"&1. C:\\\x95\x5c\\x.mic", "&1. C:\\\x95\x5c\\x"},
      {"&1. C:\\\x95\x5c\x83\x5c.mic", "&1. C:\\\x95\x5c\x83\x5c"},
      {"&1. /\x83\x5c\x83\x74\x83\x67/\x95\x5c\x8e\xa6/a.mic", "&1. /\x83\x5c\x83\x74\x83\x67/..../a"},
      {"&1. /mnt/c\\Users\\x.mic", "&1. /mnt/....\\x"},
      {"&1. a//b/c.mic", "&1. a//..../c"},  // longer than its input: built in its own string
      {"&1. ", "&1. "},
      {"", ""},
      {"&1. /x/\x95", "&1. /x/\x95"},  // a lone lead byte at the end
  };
  for (const auto& c : cases) {
    // The function changes its argument in place, so it gets a copy and the input stays intact for
    // the failure message.
    std::string s = c.in;
    ShortenPathName(s);
    EXPECT_EQ(s, c.want) << c.in;
  }
}

}  // namespace
}  // namespace zeltest
