// A fresh folder per test and the message boxes it shows.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AppTitle.h"
#include "platform/user/cp932.h"
#include "platform/user/msgbox.h"

// Gives each test a new directory of its own and puts a recorder in the place of the message box
// service, so a test can read back the texts shown. Both are undone after the test body, and the
// static helpers work on plain paths without fixture state.
class FileioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelfileio.XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the string must be writable and is
    // copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    plat::SetMessageBoxService(&boxes_);
  }
  void TearDown() override {
    // The service holds a pointer into this fixture, so it is cleared before boxes_ is destroyed.
    plat::SetMessageBoxService(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
  }
  static unsigned Mode(const std::string& path) {
    struct stat st;
    // The mask drops the file type bits; a failed stat yields a value the mask cannot produce.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
  }
  static std::string Sjis(const std::string& utf8) { return plat::Utf8ToCp932(utf8).value(); }

  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& r : boxes_.shown) t.push_back(r.text);
    return t;
  }

  std::string dir_;
  plat::RecordingMessageBoxes boxes_;
};
