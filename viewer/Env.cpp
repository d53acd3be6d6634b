#include "Env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "Fileio.h"
#include "platform/user/cp932.h"
#include "platform/user/profile.h"

CEnv* pEnv = nullptr;

namespace {

constexpr std::uint32_t kMarkColor[8] = {0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000,
                                         0xFF00FF, 0xFFFF00, 0xC0C0C0, 0xFFFFFF};
constexpr std::uint32_t kMarkTextColor[8] = {0xFFFFFF, 0x000000, 0x000000, 0xFFFFFF,
                                             0xFFFFFF, 0x000000, 0x000000, 0xFF0000};

std::string exePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return std::string();
}

std::string withSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// The user's configuration folder (XDG), without a trailing '/'; empty when there is no home.
std::string configDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.config";
}

// XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents; not created. Empty when there is no home.
std::string documentsDir() {
  const std::string home = homeDir();
  const std::string cfg = configDir();
  if (!cfg.empty()) {
    std::ifstream in(cfg + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      const std::string key = "XDG_DOCUMENTS_DIR=";
      std::size_t p = line.find_first_not_of(" \t");
      if (p == std::string::npos || line.compare(p, key.size(), key) != 0) continue;
      std::string v = line.substr(p + key.size());
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.compare(0, 5, "$HOME") == 0 && (v.size() == 5 || v[5] == '/')) {
        if (home.empty()) continue;
        v = home + v.substr(5);
      }
      if (!v.empty() && v[0] == '/') {
        while (v.size() > 1 && v.back() == '/') v.pop_back();
        return v;
      }
    }
  }
  return home.empty() ? std::string() : home + "/Documents";
}

// From the mode bits (root passes access() everywhere), then access() for read-only mounts and ACLs.
bool folderWritable(const std::string& dir) {
  struct stat st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  mode_t bit = S_IWOTH;
  if (st.st_uid == ::geteuid()) {
    bit = S_IWUSR;
  } else {
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)) + 1);
    int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    groups.push_back(::getegid());
    for (gid_t g : groups)
      if (g == st.st_gid) bit = S_IWGRP;
  }
  return (st.st_mode & bit) != 0 && ::access(dir.c_str(), W_OK) == 0;
}

void makeFolders(const std::string& dir) {
  for (std::size_t p = 1; p <= dir.size(); ++p) {
    if (p == dir.size() || dir[p] == '/') {
      std::string part = dir.substr(0, p);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
  }
}

std::string toCp932(const std::string& utf8) { return plat::Utf8ToCp932(utf8).value_or(std::string()); }

std::string readString(const CEnv& env, const char* key, const std::string& def) {
  return plat::ProfileString("Sys", key, def.c_str(), 256, env.IniPathUtf8());
}

double readNumber(const CEnv& env, const char* key) {
  double v = 1.0;
  if (!ParseIniNumber(readString(env, key, "1.0"), &v)) v = 1.0;
  return v;
}

}  // namespace

std::string FormatIniNumber(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  return std::string(buf, r.ptr);
}

bool ParseIniNumber(const std::string& text, double* value) {
  const char* b = text.data();
  const char* e = b + text.size();
  while (b < e && (*b == ' ' || *b == '\t')) ++b;
  while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
  if (b < e && *b == '+' && e - b > 1 && b[1] != '-') ++b;
  double v = 0;
  auto r = std::from_chars(b, e, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != e || b == e || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

CEnv::CEnv() : CEnv(exePath()) {}

CEnv::CEnv(const std::string& exePathUtf8) {
  const std::size_t slash = exePathUtf8.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : exePathUtf8.substr(0, slash + 1);
  std::string base = exePathUtf8.substr(dir.size());
  if (std::size_t dot = base.find_last_of('.'); dot != std::string::npos) base.erase(dot);
  const std::string iniName = base + ".ini";

  // Beside the executable; where that folder cannot take the file, the user's configuration folder.
  iniPathUtf8_ = dir + iniName;
  if (!folderWritable(dir)) {
    const std::string cfg = configDir();
    if (!cfg.empty()) {
      makeFolders(cfg);
      iniPathUtf8_ = cfg + "/" + iniName;
    }
  }
  IniPath = toCp932(iniPathUtf8_);
  ExeDir = toCp932(dir);
  // Without a documents folder (no home, or a name with no CP932 form) the dialogs start beside the
  // executable.
  const std::string docs = documentsDir();
  PrmPath = docs.empty() ? std::string() : toCp932(withSlash(docs));
  if (PrmPath.empty()) PrmPath = ExeDir;
  for (int i = 0; i < 8; ++i) {
    MarkColor[i] = kMarkColor[i];
    MarkTextColor[i] = kMarkTextColor[i];
  }
}

CEnv::~CEnv() = default;

int CEnv::Load() {
  PrmPath = readString(*this, "PrmPath", PrmPath);
  NtscOut = plat::GetPrivateProfileInt("Sys", "NtscOut", 0, iniPathUtf8_.c_str());
  // A value that is not a number gives the default, so that start-up goes on.
  umPerPix = readNumber(*this, "umPerPix");
  umGaugeLen = readNumber(*this, "umGaugeLen");
  MakeHistoryMenu();
  return 0;
}

int CEnv::Save() {
  const char* ini = iniPathUtf8_.c_str();
  plat::WritePrivateProfileString("Sys", "NtscOut", std::to_string(NtscOut).c_str(), ini);
  plat::WritePrivateProfileString("Sys", "PrmPath", PrmPath.c_str(), ini);
  plat::WritePrivateProfileString("Sys", "umPerPix", FormatIniNumber(umPerPix).c_str(), ini);
  plat::WritePrivateProfileString("Sys", "umGaugeLen", FormatIniNumber(umGaugeLen).c_str(), ini);
  return 0;
}
