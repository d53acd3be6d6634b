#include "Fileio.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "platform/user/cp932.h"

namespace {

// '*' any run, '?' one character; nothing else is special (unlike glob, '[' and '\' are plain).
bool wildMatch(const char* pat, const char* s) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*s) {
    if (*pat == '?' || (*pat != '*' && *pat == *s)) {
      ++pat;
      ++s;
    } else if (*pat == '*') {
      star = pat++;
      resume = s;
    } else if (star) {
      pat = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  return *pat == '\0';
}

}  // namespace

int IsFileFound(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  auto utf8 = plat::Cp932ToUtf8(name);
  if (!utf8) return 0;
  const std::string& path = *utf8;
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.find_first_of("*?") == std::string::npos) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? 1 : 0;
  }
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0                ? std::string("/")
                                                      : path.substr(0, slash);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int found = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
    if (wildMatch(base.c_str(), e->d_name)) {
      found = 1;
      break;
    }
  }
  ::closedir(d);
  return found;
}
