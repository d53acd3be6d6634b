// A private home, configuration folder and executable folder per test, and fakes for the services.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Env.h"
#include "Fileio.h"
#include "platform/user/cursor.h"
#include "platform/user/msgbox.h"
#include "tests/common/scoped_env.h"

namespace zeltest {

namespace fs = std::filesystem;

// Keeps just the latest state of each item, so a case can compare the finished menu. The index is
// used unchecked and must be 0 to 7.
struct FakeMenu : HistoryMenu {
  bool separator = true;  // shown before the first build, so that hiding is seen
  bool visible[8] = {true, true, true, true, true, true, true, true};
  std::string caption[8];
  void SetSeparatorVisible(bool v) override { separator = v; }
  void SetItemVisible(int n, bool v) override { visible[n] = v; }
  void SetItemCaption(int n, const std::string& c) override { caption[n] = c; }
};

// Keeps the shapes in call order, which lets a case check the whole sequence.
struct FakeCursor : plat::CursorService {
  std::vector<plat::CursorShape> set;
  void Set(plat::CursorShape s) override { set.push_back(s); }
};

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    std::string tmpl = (fs::temp_directory_path() / "zelsetXXXXXX").string();
    // ASSERT macros return from the function and can't be used in a constructor, so a missing
    // folder ends the run.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    fs::create_directories(root / "home");
    fs::create_directories(root / "bin");
    // The environment is redirected in the constructor, before a case or a derived SetUp can build
    // a CEnv that depends on it.
    home_.emplace("HOME", (root / "home").string());
    xdg_.emplace("XDG_CONFIG_HOME", std::nullopt);
  }
  ~SettingsTest() override {
    // This body runs before the members are destroyed, so the services let go of the fakes while
    // they still exist.
    pEnv = nullptr;
    SetHistoryMenu(nullptr);
    plat::SetMessageBoxService(nullptr);
    plat::SetCursorService(nullptr);
    std::error_code ec;
    // A case may have made bin read-only, and its files could then not be removed.
    fs::permissions(root / "bin", fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  void SetUp() override {
    plat::SetMessageBoxService(&boxes);
    plat::SetCursorService(&cursor);
    SetHistoryMenu(&menu);
  }

  std::string exe() const { return (root / "bin" / "ZelmoraViewer").string(); }
  std::string iniFile() const { return (root / "bin" / "ZelmoraViewer.ini").string(); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Missing parent folders are made first, so cases can write straight to nested paths.
  static void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path root;
  plat::RecordingMessageBoxes boxes;
  FakeCursor cursor;
  FakeMenu menu;

 private:
  // Optional, because the values depend on root, which is known only in the constructor body.
  std::optional<ScopedEnvVar> home_, xdg_;
};

}  // namespace zeltest
