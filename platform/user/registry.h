// The registry's two roots that programs here use, kept as text files: one file per root in the
// registry folder ($ZEL_REGISTRY_DIR, else $XDG_DATA_HOME/zelmora/registry, else
// ~/.local/share/zelmora/registry). Nothing is cached: every call reads the file, and every change
// rewrites it whole and atomically, so another process sees either the old tree or the new one.
//
// Key paths are CP932 names joined by '\' (a '\' that is the second byte of a double-byte character
// is part of the name). Key and value names compare case-insensitively (ASCII letters of single-byte
// characters; double-byte characters exactly) and keep the case they were created with. Values are
// strings of CP932 bytes; the default value of a key has the empty name.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class RegRoot { CurrentUser, ClassesRoot };

// A hive file that cannot be read, written or parsed, or a write with no key open.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string RegistryFolder();            // UTF-8
std::string RegistryFile(RegRoot root);  // UTF-8: the folder and HKEY_CURRENT_USER.txt / HKEY_CLASSES_ROOT.txt

// One open key at a time under a chosen root, as the class library's registry object offers it.
class Registry {
 public:
  Registry() = default;  // root: the current user; no key open

  RegRoot RootKey() const { return root_; }
  void SetRootKey(RegRoot root);  // closes the open key

  // Opens a key: a path that starts with '\' (or any path while no key is open) is taken from the root,
  // any other from the open key; the empty path is that base key itself. With canCreate the missing keys
  // of the path are created. False, with the open key left as it was, when the key does not exist and
  // canCreate is false, or when the path holds an empty name. Throws RegistryError when the file cannot
  // be read or parsed, or a new key cannot be written.
  bool OpenKey(std::string_view path, bool canCreate);
  void CloseKey();
  bool HasCurrentKey() const { return open_; }
  std::string CurrentPath() const;  // the open key's names as stored, joined by '\'; empty when none

  // The string value, or empty when no key is open, the key has gone or the value is missing. Throws
  // RegistryError when the file cannot be read or parsed.
  std::string ReadString(std::string_view name) const;
  // Sets the value, creating it as needed. Throws RegistryError when no key is open, the open key has
  // gone, or the file cannot be read, parsed or written; the file is then left as it was.
  void WriteString(std::string_view name, std::string_view value);

  bool KeyExists(std::string_view path) const;  // from the root, as OpenKey reads a path

 private:
  RegRoot root_ = RegRoot::CurrentUser;
  bool open_ = false;
  std::vector<std::string> current_;
};

namespace test {
// The next `successes` rewrites of a registry file succeed, every later one fails as an unwritable
// folder would; a negative count switches this off.
void FailRegistryWritesAfter(int successes);
}  // namespace test

}  // namespace plat
