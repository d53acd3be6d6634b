/*
 * Keeps a tree of keys with named string values in one text file per root. Opening, reading,
 * writing and testing for a key each load and parse the file, so between calls an object holds
 * only the root, the names of the open key and whether one is open. A change loads the tree under
 * a file lock, alters it in memory and writes the whole file back; reads take no lock. A missing
 * file counts as an empty tree, while an unreadable or damaged one throws RegistryError, so it is
 * never overwritten with an empty tree.
 */
#include "platform/user/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/user/cp932.h"
#include "platform/user/files.h"

// File format, one item per line ('\n'; a '\r' before it is dropped when read):
//   ZelmoraRegistry 1                 first line, always
//   ; comment                         and blank lines are skipped
//   ["Software" "VDX" "ZelmoraVi"]    a key, by its names from the root ([] is the root itself)
//   "InstallPath" = "C:\\Prog\\"      a value of the key above; @ names the default value
// Every name and value is quoted. Inside quotes '\' and '"' are escaped with '\', and a byte that is
// neither printable ASCII, half-width katakana nor part of a proper double-byte character is written
// as \xHH (so is a pair that names no character), so the file stays valid CP932 text whatever the
// strings hold.

namespace plat {
namespace {

constexpr const char* kMagic = "ZelmoraRegistry 1";

// Writes still allowed before store fails on purpose; -1 means no limit.
std::atomic<int> g_writesLeft{-1};

struct Value {
  std::string name, data;
};

// Subkeys are held by value, so adding one can move its siblings and everything below them; a Key
// pointer must not be kept across an insertion beside it or beside one of its ancestors.
struct Key {
  std::string name;
  std::vector<Value> values;
  std::vector<Key> subkeys;
};

bool isLead(unsigned char c) { return IsCp932LeadByte(c); }
bool isTrail(unsigned char c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }
bool isPlainSingle(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c <= 0xDF); }

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares character by character, ignoring ASCII case. A second byte can lie in the letter range:
// 0x83 0x41 and 0x83 0x61 are different characters, so pairs must match exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (isLead(static_cast<unsigned char>(a[i])) && i + 1 < a.size()) {
      if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
      ++i;
    } else if (fold(a[i]) != fold(b[i])) {
      return false;
    }
  }
  return true;
}

// Splits at '\' outside double-byte characters; empty optional for an empty name inside the path.
std::optional<std::vector<std::string>> splitPath(std::string_view path) {
  std::vector<std::string> names;
  if (path.empty()) return names;
  std::string cur;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // A second byte may be 0x5C, the code of '\', as in 0x95 0x5C; taking both bytes at once keeps
    // it from splitting the name.
    if (isLead(c) && i + 1 < path.size()) {
      cur += path[i];
      cur += path[++i];
    } else if (c == '\\') {
      if (cur.empty()) return std::nullopt;
      names.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += path[i];
    }
  }
  // A trailing '\' ends up here and makes the path invalid. A leading one fails in the loop, so
  // callers strip it first.
  if (cur.empty()) return std::nullopt;
  names.push_back(std::move(cur));
  return names;
}

Key* child(Key& k, std::string_view name) {
  for (auto& s : k.subkeys)
    if (sameName(s.name, name)) return &s;
  return nullptr;
}

// An empty name list gives the root itself.
Key* find(Key& root, const std::vector<std::string>& names) {
  Key* k = &root;
  for (const auto& n : names)
    if (!(k = child(*k, n))) return nullptr;
  return k;
}

// Creates what is missing; the names are replaced by the stored ones.
Key& create(Key& root, std::vector<std::string>& names) {
  Key* k = &root;
  for (auto& n : names) {
    Key* c = child(*k, n);
    if (!c) {
      k->subkeys.push_back(Key{n, {}, {}});
      c = &k->subkeys.back();
    }
    // Hands the stored spelling back to the caller: asking for "software" when "Software" exists
    // leaves "Software" in names.
    n = c->name;
    k = c;
  }
  return *k;
}

Value* findValue(Key& k, std::string_view name) {
  for (auto& v : k.values)
    if (sameName(v.name, name)) return &v;
  return nullptr;
}

// ---- text form ----

void quote(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // A pair that is well formed but names no character is escaped too; one conversion of the whole
  // string tells whether any pair needs the closer look.
  const bool allDefined = Cp932ToUtf8(s).has_value();
  // True when the two bytes at i can be written unescaped. A lead byte at the end of the string or
  // before an invalid second byte fails the test and is escaped alone.
  const auto rawPair = [&](std::size_t i) {
    if (!isLead(static_cast<unsigned char>(s[i])) || i + 1 >= s.size() ||
        !isTrail(static_cast<unsigned char>(s[i + 1])))
      return false;
    return allDefined || Cp932ToUtf8(s.substr(i, 2)).has_value();
  };
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (rawPair(i)) {
      out += s[i];
      out += s[++i];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += s[i];
    } else if (isPlainSingle(c)) {
      out += s[i];
    } else {
      // After an escaped lead byte the next byte is judged afresh, so a '\' there is escaped in
      // turn and both bytes read back unchanged. Line breaks also come here (0x0A becomes \x0A),
      // which lets parse split the file at raw '\n'.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
}

void writeKey(std::string& out, const Key& k, std::vector<const Key*>& path) {
  // A key without values still gets its line, or it would be lost on the next load. The root needs
  // one only when it has values.
  if (!path.empty() || !k.values.empty()) {
    out += '[';
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) out += ' ';
      quote(out, path[i]->name);
    }
    out += "]\n";
    for (const auto& v : k.values) {
      if (v.name.empty()) out += '@';
      else quote(out, v.name);
      out += " = ";
      quote(out, v.data);
      out += '\n';
    }
  }
  // path holds the ancestors of the key being written; each level pushes its subkey and pops it
  // again, so every key line carries the full list of names.
  for (const auto& s : k.subkeys) {
    path.push_back(&s);
    writeKey(out, s, path);
    path.pop_back();
  }
}

std::string format(const Key& root, RegRoot which) {
  std::string out = std::string(kMagic) + "\n; " +
                    (which == RegRoot::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_CLASSES_ROOT") + "\n";
  std::vector<const Key*> path;
  writeKey(out, root, path);
  return out;
}

// A cursor over one line. at, peek and end skip blanks first, and only at consumes the character
// it finds. After a failed quoted the position is not restored, so the caller must give up on the
// line.
class Parser {
 public:
  explicit Parser(std::string_view line) : s_(line) {}
  void blanks() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  bool at(char c) {
    blanks();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool end() {
    blanks();
    return p_ == s_.size();
  }
  bool peek(char c) {
    blanks();
    return p_ < s_.size() && s_[p_] == c;
  }
  // Reverses quote and gives nothing for an unclosed string, an unknown escape or a byte that
  // should have been escaped. Double-byte characters are consumed whole, so a second byte of 0x5C
  // does not start an escape.
  std::optional<std::string> quoted() {
    if (!at('"')) return std::nullopt;
    std::string out;
    while (p_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c == '\\') {
        if (p_ + 1 >= s_.size()) return std::nullopt;
        const char e = s_[p_ + 1];
        if (e == '\\' || e == '"') {
          out += e;
          p_ += 2;
        } else if (e == 'x' && p_ + 3 < s_.size() && hexDigit(s_[p_ + 2]) >= 0 && hexDigit(s_[p_ + 3]) >= 0) {
          out += static_cast<char>(hexDigit(s_[p_ + 2]) * 16 + hexDigit(s_[p_ + 3]));
          p_ += 4;
        } else {
          return std::nullopt;
        }
      } else if (isLead(c)) {
        if (p_ + 1 >= s_.size() || !isTrail(static_cast<unsigned char>(s_[p_ + 1]))) return std::nullopt;
        out += s_.substr(p_, 2);
        p_ += 2;
      } else if (isPlainSingle(c)) {
        out += s_[p_++];
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  std::string_view s_;
  std::size_t p_ = 0;
};

[[noreturn]] void damaged(const std::string& file, std::size_t line) {
  throw RegistryError("registry file " + file + " is damaged at line " + std::to_string(line));
}

// Rebuilds the tree line by line and throws at the first line that does not fit, rather than
// dropping data that the next store would then erase.
Key parse(const std::string& data, const std::string& file) {
  Key root;
  Key* current = nullptr;
  std::size_t start = 0, lineNo = 0;
  bool first = true;
  while (start < data.size()) {
    std::size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    std::string_view line(data.data() + start, nl - start);
    start = nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != kMagic) damaged(file, lineNo);
      first = false;
      continue;
    }
    Parser p(line);
    if (p.end() || p.peek(';')) continue;
    if (p.at('[')) {
      std::vector<std::string> names;
      // Ends on a line without ']' too, because quoted then fails at the end of the line.
      while (!p.at(']')) {
        auto n = p.quoted();
        const auto parts = n ? splitPath(*n) : std::nullopt;  // a name holds no separator
        // Exactly one part is required, which rejects an empty name as well as one containing '\'.
        if (!parts || parts->size() != 1) damaged(file, lineNo);
        names.push_back(std::move(*n));
      }
      if (!p.end()) damaged(file, lineNo);
      // Taken anew for each key line, since create may move keys that current pointed into. A
      // repeated key line simply continues the same key.
      current = &create(root, names);
      continue;
    }
    std::optional<std::string> name;
    if (p.at('@')) name = std::string();
    else name = p.quoted();
    if (!name || !p.at('=')) damaged(file, lineNo);
    auto value = p.quoted();
    // A value before the first key line, or a second value whose name differs only in ASCII case,
    // counts as damage.
    if (!value || !p.end() || !current || findValue(*current, *name)) damaged(file, lineNo);
    current->values.push_back(Value{std::move(*name), std::move(*value)});
  }
  // A file without any line is damaged, unlike a file that does not exist.
  if (first) damaged(file, 1);
  return root;
}

// ---- files ----

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

std::string errorText(int e) { return std::generic_category().message(e); }

Key load(RegRoot which) {
  const std::string file = RegistryFile(which);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Key{};
    throw RegistryError("cannot read " + file + ": " + errorText(errno));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int e = errno;
      ::close(fd);
      throw RegistryError("cannot read " + file + ": " + errorText(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse(data, file);
}

// Creates each prefix in turn: "/a/b" gives an empty one, which is skipped, then "/a" and "/a/b".
bool makeFolders(const std::string& path) {
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    pos = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // mkdir reports EEXIST for a plain file as well, so the final path is checked to be a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Serialises read-modify-write cycles of one file between processes.
class WriteLock {
 public:
  // Locks a separate file, so the registry file itself need not exist yet. flock conflicts between
  // separate opens even within one process: taking a second WriteLock for the same root while
  // holding one would block forever.
  explicit WriteLock(RegRoot which) {
    const std::string folder = RegistryFolder();
    if (!makeFolders(folder)) throw RegistryError("cannot create the registry folder " + folder);
    const std::string lock = RegistryFile(which) + ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw RegistryError("cannot open " + lock + ": " + errorText(errno));
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Closing the descriptor releases the lock.
  ~WriteLock() { ::close(fd_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  int fd_ = -1;
};

// The caller must hold the WriteLock from before its load, or changes stored in between would be
// lost.
void store(RegRoot which, const Key& root) {
  const std::string file = RegistryFile(which);
  int left = g_writesLeft.load();
  // Counts down atomically and leaves the earlier count in left. From 1, this write goes ahead and
  // leaves 0; the next one finds 0 and throws before touching the file.
  while (left >= 0 && !g_writesLeft.compare_exchange_weak(left, left > 0 ? left - 1 : 0)) {
  }
  if (left == 0) throw RegistryError("cannot write " + file + ": " + errorText(EACCES));
  const std::string data = format(root, which);
  if (int e = WriteFileAtomic(file, data.data(), data.size())) throw RegistryError("cannot write " + file + ": " + errorText(e));
}

}  // namespace

std::string RegistryFolder() {
  if (const char* d = std::getenv("ZEL_REGISTRY_DIR"); d && *d) return d;
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::string(x) + "/zelmora/registry";
  return homeFolder() + "/.local/share/zelmora/registry";
}

std::string RegistryFile(RegRoot root) {
  return RegistryFolder() + (root == RegRoot::CurrentUser ? "/HKEY_CURRENT_USER.txt" : "/HKEY_CLASSES_ROOT.txt");
}

void Registry::SetRootKey(RegRoot root) {
  // The open key's names belong to the old root, so they are dropped with it.
  CloseKey();
  root_ = root;
}

void Registry::CloseKey() {
  open_ = false;
  current_.clear();
}

// Gives an empty string both when no key is open and when the root itself is.
std::string Registry::CurrentPath() const {
  std::string out;
  for (const auto& n : current_) {
    if (!out.empty()) out += '\\';
    out += n;
  }
  return out;
}

// A leading '\' starts at the root; any other path starts at the open key, or at the root when
// none is open. An empty path therefore reopens the current key. On false or an exception the
// previously open key stays as it was.
bool Registry::OpenKey(std::string_view path, bool canCreate) {
  const bool absolute = !path.empty() && path.front() == '\\';
  if (absolute) path.remove_prefix(1);
  auto names = splitPath(path);
  if (!names) return false;
  if (!absolute && open_) names->insert(names->begin(), current_.begin(), current_.end());

  // The first look is made without the lock, so opening an existing key neither waits for writers
  // nor creates folders.
  Key root = load(root_);
  if (!find(root, *names)) {
    if (!canCreate) return false;
    WriteLock lock(root_);
    root = load(root_);  // again, under the lock
    // Another process may have created the key between the two loads; then nothing needs storing.
    const bool existed = find(root, *names) != nullptr;
    create(root, *names);
    if (!existed) store(root_, root);
  } else {
    create(root, *names);  // only to take the stored names
  }
  current_ = std::move(*names);
  open_ = true;
  return true;
}

// An empty string can mean no open key, a key deleted since it was opened, a missing value or an
// empty one. A damaged file still throws.
std::string Registry::ReadString(std::string_view name) const {
  if (!open_) return {};
  Key root = load(root_);
  Key* k = find(root, current_);
  if (!k) return {};
  const Value* v = findValue(*k, name);
  return v ? v->data : std::string();
}

void Registry::WriteString(std::string_view name, std::string_view value) {
  if (!open_) throw RegistryError("no registry key is open");
  // Taken before the load, so the tree being changed already holds the last finished write.
  WriteLock lock(root_);
  Key root = load(root_);
  Key* k = find(root, current_);
  if (!k) throw RegistryError("the registry key " + CurrentPath() + " has been deleted");
  // An existing value keeps its stored spelling; only its data changes.
  if (Value* v = findValue(*k, name)) v->data = value;
  else k->values.push_back(Value{std::string(name), std::string(value)});
  store(root_, root);
}

// The path counts from the root whatever key is open. An empty path names the root, which exists
// even without a file.
bool Registry::KeyExists(std::string_view path) const {
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  auto names = splitPath(path);
  if (!names) return false;
  Key root = load(root_);
  return find(root, *names) != nullptr;
}

namespace test {
// With 2, two stores succeed and later ones throw until this is called again; a negative number
// lifts the limit.
void FailRegistryWritesAfter(int successes) { g_writesLeft.store(successes < 0 ? -1 : successes); }
}  // namespace test

}  // namespace plat
