// A private registry folder per test, and recorded message boxes.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/user/msgbox.h"
#include "tests/common/scoped_env.h"
#include "platform/user/registry.h"

namespace zeltest {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so tests that care about existence ask
// fs::exists.
inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    std::string tmpl = (fs::temp_directory_path() / "zelregXXXXXX").string();
    // mkdtemp fills in the X's in place. ASSERT macros cannot be used in a constructor, hence the
    // abort.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    // Named but not created, so tests can check that mere reads leave no folder behind.
    folder = root / "registry";
    env.emplace("ZEL_REGISTRY_DIR", folder.string());
    plat::SetMessageBoxService(&boxes);
  }
  ~RegistryTest() override {
    // The write limit and the message box service are process-wide; both are reset before boxes is
    // destroyed.
    plat::test::FailRegistryWritesAfter(-1);
    plat::SetMessageBoxService(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path hive(plat::RegRoot r) const { return plat::RegistryFile(r); }

  void put(plat::RegRoot r, const std::string& key, const std::string& name, const std::string& value) {
    plat::Registry reg;
    reg.SetRootKey(r);
    // A failure leaves this helper and not the calling test.
    ASSERT_TRUE(reg.OpenKey(key, true));
    reg.WriteString(name, value);
  }

  // The value, or empty optional when the key is missing.
  std::optional<std::string> get(plat::RegRoot r, const std::string& key, const std::string& name) {
    plat::Registry reg;
    reg.SetRootKey(r);
    // A missing value under an existing key gives an empty string instead.
    if (!reg.OpenKey(key, false)) return std::nullopt;
    return reg.ReadString(name);
  }

  fs::path root, folder;
  // Optional because the folder's path is known only inside the constructor body.
  std::optional<ScopedEnvVar> env;
  plat::RecordingMessageBoxes boxes;
};

}  // namespace zeltest
