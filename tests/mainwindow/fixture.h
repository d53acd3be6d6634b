// A private folder per test, the sample stack made once per program, and fakes for the user services.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/user/clock.h"
#include "platform/user/filedlg.h"
#include "platform/user/msgbox.h"
#include "platform/user/pointer.h"
#include "platform/user/shell.h"

namespace zeltest {
namespace fs = std::filesystem;

inline std::string MakeTempDir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return std::string();
  return tmpl;
}

// The generator's stack (sample.mic and eight 1600 x 1200 JPEG images), made once per build beside the
// generator and shared by every test process (ctest runs each case in a process of its own); tests copy
// it. A lock lets one process make it while the others wait; a newer generator makes it again.
inline const std::string& SampleStackMaster() {
  static const std::string dir = [] {
    const std::string d = std::string(ZEL_MAKESTACK) + "-stack";
    const int lock = ::open((d + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    std::error_code ec;
    const fs::path done = d + ".done";
    const bool fresh = fs::exists(done, ec) && fs::last_write_time(done, ec) >= fs::last_write_time(ZEL_MAKESTACK, ec);
    std::string out = d;
    if (!fresh) {
      fs::remove(done, ec);
      fs::remove_all(d, ec);
      fs::create_directories(d, ec);
      const std::string cmd = "'" + std::string(ZEL_MAKESTACK) + "' '" + d + "' >/dev/null";
      if (std::system(cmd.c_str()) == 0)
        std::ofstream(done.string()) << "made\n";
      else
        out.clear();
    }
    if (lock >= 0) ::close(lock);
    return out;
  }();
  return dir;
}

class ViewerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("zelmw");
    ASSERT_FALSE(dir_.empty());
    ASSERT_FALSE(SampleStackMaster().empty()) << "makestack failed";
    fs::create_directories(dir_ + "/bin");
    fs::copy(SampleStackMaster(), dir_ + "/stack", fs::copy_options::recursive);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", dir_.c_str(), 1);
    plat::test::UseVirtualTime(true);
    plat::SetMessageBoxService(&boxes_);
    plat::SetFileDialogService(&files_);
    plat::SetPointerService(&pointer_);
    plat::SetShellService(&shell_);
  }
  void TearDown() override {
    plat::SetMessageBoxService(nullptr);
    plat::SetFileDialogService(nullptr);
    plat::SetPointerService(nullptr);
    plat::SetShellService(nullptr);
    plat::test::UseVirtualTime(false);
    ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string ExePath() const { return dir_ + "/bin/ZelmoraViewer"; }
  std::string StackFile() const { return dir_ + "/stack/sample.mic"; }

  std::string dir_, old_home_;
  plat::RecordingMessageBoxes boxes_;
  plat::ScriptedFileDialogs files_;
  plat::VirtualPointer pointer_;
  plat::RecordingShell shell_;
};

}  // namespace zeltest
