/*
 * Reads and edits INI files whose text is CP932. A valid call loads the whole file into lines and
 * scans for the section and the key; an edit then writes all lines back through a temporary file,
 * and nothing is kept between calls. Scans step by character, because the second byte of a
 * two-byte character can look like ASCII punctuation or a letter. Reads fall back to the default
 * when the file can't be read, while writes give up, so unread content isn't overwritten.
 */
#include "platform/user/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/user/cp932.h"

namespace plat {
namespace {

constexpr std::size_t npos = std::string::npos;

bool isLead(char c) { return IsCp932LeadByte(static_cast<unsigned char>(c)); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Width of the character at i (a lead byte at the very end stands alone).
std::size_t charLen(std::string_view s, std::size_t i) { return isLead(s[i]) && i + 1 < s.size() ? 2 : 1; }

// First single-byte character c at or after from; a second byte that equals c is skipped.
std::size_t findChar(std::string_view s, char c, std::size_t from = 0) {
  // In CP932 the pair 0x83 0x5D is one character; a bytewise search would take its second byte for
  // ']'.
  for (std::size_t i = from; i < s.size(); i += charLen(s, i))
    if (s[i] == c) return i;
  return npos;
}

// Second bytes start at 0x40, above space and tab, so cutting from the back can't split a
// character.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size();) {
    const std::size_t n = charLen(a, i);
    // Pairs must match exactly: 0x83 0x41 and 0x83 0x61 are different characters, though 0x41 and
    // 0x61 alone are 'A' and 'a'.
    if (n == 2) {
      if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
    } else if (foldAscii(a[i]) != foldAscii(b[i])) {
      return false;
    }
    i += n;
  }
  return true;
}

struct IniText {
  std::vector<std::string> lines;
  std::string eol = "\n";  // kept as the file has it, so a file from Windows stays CRLF
};

// Empty optional when the file exists but cannot be read (a write must not replace it then).
std::optional<IniText> load(const char* path) {
  IniText t;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file counts as an empty one, so the first write creates it.
    if (errno == ENOENT || errno == ENOTDIR) return t;
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t nl = data.find('\n');
  // The first line decides; store() then ends each line this way, also in a file with mixed
  // endings.
  if (nl != npos && nl > 0 && data[nl - 1] == '\r') t.eol = "\r\n";
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == npos) end = data.size();
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    t.lines.push_back(std::move(line));
    start = end + 1;
  }
  return t;
}

// The name of a "[name]" line, or empty optional for any other line.
std::optional<std::string_view> sectionName(std::string_view line) {
  std::string_view s = trim(line);
  if (s.empty() || s.front() != '[') return std::nullopt;
  // Text after the bracket is ignored: "[ a ] x" names "a".
  std::size_t close = findChar(s, ']', 1);
  if (close == npos) return std::nullopt;
  return trim(s.substr(1, close - 1));
}

// [begin, end) of the lines after the first header that matches; begin = npos when absent.
struct Range {
  std::size_t header = npos, begin = npos, end = npos;
};

// For the lines [A], x=1, [B], section A has header 0, begin 1 and end 2; the last section runs to
// the end of the file.
Range findSection(const IniText& t, std::string_view name) {
  Range r;
  for (std::size_t i = 0; i < t.lines.size(); ++i) {
    auto n = sectionName(t.lines[i]);
    if (!n) continue;
    // Checked before the name, so a second section of the same name ends the first instead of
    // replacing it.
    if (r.header != npos) {
      r.end = i;
      return r;
    }
    if (sameName(*n, name)) {
      r.header = i;
      r.begin = i + 1;
    }
  }
  if (r.header != npos) r.end = t.lines.size();
  return r;
}

bool isComment(std::string_view line) {
  std::string_view s = trim(line);
  return !s.empty() && (s.front() == ';' || s.front() == '#');
}

// Line index of key within the range, and the key as stored.
std::size_t findKey(const IniText& t, const Range& r, std::string_view key, std::string_view* stored = nullptr) {
  if (r.header == npos) return npos;
  for (std::size_t i = r.begin; i < r.end; ++i) {
    const std::string& line = t.lines[i];
    if (isComment(line)) continue;
    std::size_t eq = findChar(line, '=');
    if (eq == npos) continue;
    std::string_view k = trim(std::string_view(line).substr(0, eq));
    if (sameName(k, key)) {
      // Points into the line, so it is valid only until that line changes.
      if (stored) *stored = k;
      return i;
    }
  }
  return npos;
}

std::string_view valueOf(std::string_view line) {
  std::string_view v = trim(line.substr(findChar(line, '=') + 1));
  // Quotes protect outer blanks; one matching pair is removed, and a lone quote stays.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v.remove_prefix(1);
    v.remove_suffix(1);
  }
  return v;
}

// Missing arguments, an unreadable file and an absent key look the same to the caller; a key with
// an empty value counts as found.
std::optional<std::string> lookup(const char* section, const char* key, const char* path) {
  if (!section || !key || !path || !*path) return std::nullopt;
  auto t = load(path);
  if (!t) return std::nullopt;
  Range r = findSection(*t, section);
  std::size_t i = findKey(*t, r, key);
  if (i == npos) return std::nullopt;
  return std::string(valueOf(t->lines[i]));
}

bool hasBreak(std::string_view s) { return s.find_first_of("\r\n") != npos; }

bool fsyncFolder(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string dir = slash == npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::fsync(fd);
  ::close(fd);
  return true;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool store(const std::string& path, const IniText& t) {
  std::string data;
  for (const auto& line : t.lines) data += line + t.eol;
  mode_t mode;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // close() comes first in the expression so that it runs even after a failure.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename is done, so a folder that can't be synced doesn't fail the write.
  fsyncFolder(path);
  return true;
}

}  // namespace

std::size_t GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                                    std::size_t size, const char* pathUtf8) {
  if (buf == nullptr || size == 0) return 0;
  auto found = lookup(section, key, pathUtf8);
  // One byte of size is reserved for the terminator, which the returned length leaves out.
  std::string v = Cp932Cut(found ? std::string_view(*found) : std::string_view(def ? def : ""), size - 1);
  std::memcpy(buf, v.data(), v.size());
  buf[v.size()] = '\0';
  return v.size();
}

std::string ProfileString(const char* section, const char* key, const char* def, std::size_t bufSize,
                          const std::string& pathUtf8) {
  std::vector<char> buf(bufSize + 1);
  std::size_t n = GetPrivateProfileString(section, key, def, buf.data(), bufSize, pathUtf8.c_str());
  return std::string(buf.data(), n);
}

int GetPrivateProfileInt(const char* section, const char* key, int def, const char* pathUtf8) {
  auto found = lookup(section, key, pathUtf8);
  // An empty value gives def like a missing key, but "abc" gives 0; "12abc" gives 12 and "-0x10"
  // gives -16.
  if (!found || found->empty()) return def;
  std::string_view s = *found;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Saturates instead of wrapping, so a huge value stays on its side of zero.
  long long v = 0;
  constexpr long long limit = 1LL << 32;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = v * base + d;
    // The cap is beyond the int range yet far from long long overflow: 99999999999 stops at
    // 4294967296 and ends as 2147483647.
    if (v > limit) v = limit;
  }
  if (neg) v = -v;
  if (v > 2147483647LL) return 2147483647;
  // Written as a difference because 2147483648 doesn't fit an int.
  if (v < -2147483648LL) return -2147483647 - 1;
  return static_cast<int>(v);
}

bool WritePrivateProfileString(const char* section, const char* key, const char* value, const char* pathUtf8) {
  if (!section || !pathUtf8 || !*pathUtf8) return false;
  std::string_view sec = section;
  // A line break would start lines of its own, and a ']' would end the name early when read back.
  if (hasBreak(sec) || findChar(sec, ']') != npos) return false;
  if (key && (hasBreak(key) || findChar(key, '=') != npos || trim(key).empty())) return false;
  if (value && hasBreak(value)) return false;
  auto t = load(pathUtf8);
  if (!t) return false;
  Range r = findSection(*t, sec);
  if (key == nullptr) {  // remove the section
    // Removing what isn't there succeeds without touching the file.
    if (r.header == npos) return true;
    t->lines.erase(t->lines.begin() + static_cast<std::ptrdiff_t>(r.header),
                   t->lines.begin() + static_cast<std::ptrdiff_t>(r.end));
    return store(pathUtf8, *t);
  }
  std::string_view stored;
  std::size_t at = findKey(*t, r, key, &stored);
  if (value == nullptr) {  // remove the key
    if (at == npos) return true;
    t->lines.erase(t->lines.begin() + static_cast<std::ptrdiff_t>(at));
    return store(pathUtf8, *t);
  }
  if (at != npos) {
    // The new text is built in full before the assignment, since stored points into the line being
    // replaced.
    t->lines[at] = std::string(stored) + "=" + value;
  } else if (r.header != npos) {
    // With [A], x=1, an empty line and [B], the end 3 moves back to 2, so the new key lands right
    // under x=1.
    std::size_t pos = r.end;
    while (pos > r.begin && trim(t->lines[pos - 1]).empty()) --pos;  // before the blank lines
    t->lines.insert(t->lines.begin() + static_cast<std::ptrdiff_t>(pos), std::string(trim(key)) + "=" + value);
  } else {
    // Sets the new section apart by one blank line, unless the file is empty or already ends in
    // one.
    if (!t->lines.empty() && !trim(t->lines.back()).empty()) t->lines.emplace_back();
    t->lines.push_back("[" + std::string(trim(sec)) + "]");
    t->lines.push_back(std::string(trim(key)) + "=" + value);
  }
  return store(pathUtf8, *t);
}

}  // namespace plat
