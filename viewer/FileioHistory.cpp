// Recent files of unit Fileio: section "History" of the ini file, and the File menu built from it.
#include <cstring>
#include <string>
#include <string_view>

#include "AppTitle.h"
#include "Env.h"
#include "Fileio.h"
#include "platform/user/cp932.h"
#include "platform/user/cursor.h"
#include "platform/user/msgbox.h"
#include "platform/user/profile.h"

namespace {

constexpr int kEntries = 8;
constexpr std::size_t kMaxPath = 127;  // longest path the list keeps, in CP932 bytes
const char kSection[] = "History";
const char kNoEntry[] = "NOENTRY";

HistoryMenu* g_menu = nullptr;

std::string iniPath() { return pEnv ? pEnv->IniPathUtf8() : std::string(); }
std::string keyName(int n) { return "File" + std::to_string(n); }

std::string readEntry(int n, std::size_t maxChars, const char* def) {
  return plat::ProfileString(kSection, keyName(n).c_str(), def, maxChars + 1, iniPath());
}

void writeEntry(int n, const char* value) {
  plat::WritePrivateProfileString(kSection, keyName(n).c_str(), value, iniPath().c_str());
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

HistoryMenu* GetHistoryMenu() { return g_menu; }
void SetHistoryMenu(HistoryMenu* menu) { g_menu = menu; }

int GetHistoryFile(char* buffer, int n) {
  if (buffer == nullptr) return -1;
  const std::string ini = iniPath();
  plat::GetPrivateProfileString(kSection, keyName(n).c_str(), kNoEntry, buffer, 256, ini.c_str());
  if (IsFileFound(buffer)) return 0;
  plat::Cursor().Set(plat::CursorShape::Default);
  plat::MsgBoxRequest req;
  req.caption = AppTitle();
  req.text = "指定されたファイルがありません。";
  req.buttons = plat::MsgButtons::Ok;
  req.icon = plat::MsgIcon::Exclamation;
  plat::MessageBoxes().Show(req);
  return -1;
}

void AddHistoryFile(const char* path) {
  if (path == nullptr || *path == '\0') return;
  // A path the list cannot keep would only push an entry out before the purge drops it again.
  if (std::strlen(path) <= kMaxPath) {
    int i = 0;
    for (; i < kEntries; ++i) {
      const std::string v = readEntry(i, kMaxPath, kNoEntry);
      if (v == kNoEntry || v == path) break;
    }
    if (i == kEntries) i = kEntries - 1;
    for (int k = i; k >= 1; --k) writeEntry(k, readEntry(k - 1, kMaxPath, kNoEntry).c_str());
    writeEntry(0, path);
  }
  PurgeHistory();
}

void PurgeHistory() {
  int kept = 0;
  for (int i = 0; i < kEntries; ++i) {
    // Read with room to spare, so that an over-long path is dropped rather than cut to a prefix that
    // might name an existing folder.
    const std::string v = readEntry(i, 255, "");
    writeEntry(i, nullptr);
    if (v.size() <= kMaxPath && IsFileFound(v.c_str())) writeEntry(kept++, v.c_str());
  }
}

void MakeHistoryMenu() {
  HistoryMenu* menu = g_menu;
  if (menu == nullptr) return;
  menu->SetSeparatorVisible(false);
  for (int n = 0; n < kEntries; ++n) menu->SetItemVisible(n, false);
  for (int n = 0; n < kEntries; ++n) {
    const std::string v = readEntry(n, 119, kNoEntry);
    if (v == kNoEntry) break;
    if (n == 0) menu->SetSeparatorVisible(true);
    std::string caption = "&";
    caption += static_cast<char>('1' + n);
    caption += ". ";
    caption += v;
    ShortenPathName(caption);
    menu->SetItemCaption(n, caption);
    menu->SetItemVisible(n, true);
  }
}

// Both '/' and '\' count as separators: entries written here use '/', and a '\' in a caption comes
// from a path of Windows form (a '\' inside a Linux file name is rare enough to shorten at). The
// marker takes the separator found at its place, so "C:\a\....\b" and "/a/..../b". The scan steps over
// double-byte CP932 characters whole, so a second byte 0x5C is never taken for a '\'.
void ShortenPathName(std::string& caption) {
  constexpr std::size_t prefix = 4;  // "&n. "
  const std::string_view s = caption;
  std::size_t end = s.size();
  std::size_t seps[2] = {std::string::npos, std::string::npos};
  std::size_t last = std::string::npos;
  int found = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (plat::IsCp932LeadByte(c) && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    if (c == '.' && i >= prefix) {
      end = i;
      break;
    }
    if (isSeparator(s[i])) {
      if (found < 2) seps[found++] = i;
      last = i;
    }
    ++i;
  }
  std::string out(s.substr(0, end));
  if (found == 2 && last != seps[1]) {
    out = std::string(s.substr(0, seps[1])) + s[seps[1]] + "...." + std::string(s.substr(last, end - last));
  }
  caption = std::move(out);
}
