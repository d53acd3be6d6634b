/*
 * Loads shared libraries from one folder and hands out Module pointers as handles. LoadLibrary
 * checks the hidden names, maps the name to a path, opens it and records the handle;
 * GetProcAddress and FreeLibrary look a handle up in that set before they touch it. g_mutex guards
 * the set and the test overrides but is released around the dl calls, since a library's
 * constructors or destructors may call back in here.
 */
#include "platform/user/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <mutex>
#include <new>
#include <set>

namespace plat {

struct Module {
  void* handle;
};

namespace {
std::mutex g_mutex;
std::string g_folder;  // test override
std::set<std::string> g_hidden;
std::set<Module*> g_modules;  // live handles, so a stale one is refused safely

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string exeFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Takes g_mutex, which is not recursive, so callers must not hold it.
std::string folder() {
  std::lock_guard lock(g_mutex);
  return g_folder.empty() ? exeFolder() : g_folder;
}

// Only the bare file name counts: a module is always looked for beside the executable.
std::string baseName(const char* name) {
  std::string s(name);
  auto cut = s.find_last_of("/\\");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}
}  // namespace

std::string ModuleFilePath(const char* name) {
  if (name == nullptr) return {};
  std::string base = baseName(name);
  std::string file = base;
  std::string up = upper(base);
  // "Abc.dll" becomes "libAbc.so": only the extension ignores case, and a bare ".DLL" is left as
  // it is.
  if (up.size() > 4 && up.compare(up.size() - 4, 4, ".DLL") == 0) {
    file = "lib" + base.substr(0, base.size() - 4) + ".so";
  }
  return folder() + "/" + file;
}

HMODULE LoadLibrary(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_hidden.count(upper(baseName(name))) != 0) return nullptr;
  }
  std::string path = ModuleFilePath(name);
  // RTLD_NOW makes an unresolved function fail the load here instead of at its first call.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    dlerror();  // clear the pending error text
    return nullptr;
  }
  // Loading the same name twice gives two handles, and each needs its own FreeLibrary.
  auto* m = new (std::nothrow) Module{h};
  if (m == nullptr) {
    dlclose(h);
    return nullptr;
  }
  std::lock_guard lock(g_mutex);
  g_modules.insert(m);
  return m;
}

FARPROC GetProcAddress(HMODULE m, const char* name) {
  if (m == nullptr || name == nullptr) return nullptr;
  void* handle;
  {
    std::lock_guard lock(g_mutex);
    if (g_modules.count(m) == 0) return nullptr;
    handle = m->handle;
  }
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    dlerror();
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

bool FreeLibrary(HMODULE m) {
  {
    std::lock_guard lock(g_mutex);
    // Of two threads that release the same handle, only the one that erases it goes on to delete
    // it.
    if (g_modules.erase(m) == 0) return false;
  }
  dlclose(m->handle);
  delete m;
  return true;
}

namespace test {
void SetModuleFolder(const std::string& f) {
  std::lock_guard lock(g_mutex);
  g_folder = f;
}
void HideModule(const std::string& name) {
  std::lock_guard lock(g_mutex);
  // Stored without cutting off a folder, whereas LoadLibrary compares bare names.
  g_hidden.insert(upper(name));
}
void ShowAllModules() {
  std::lock_guard lock(g_mutex);
  g_hidden.clear();
}
int LiveModules() {
  std::lock_guard lock(g_mutex);
  return static_cast<int>(g_modules.size());
}
}  // namespace test

}  // namespace plat
