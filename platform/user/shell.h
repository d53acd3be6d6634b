// The shell's "open with the default handler" behind an interface, so that help and web links run in
// tests without starting a program.
#pragma once
#include <string>
#include <vector>

namespace plat {

class ShellService {
 public:
  virtual ~ShellService() = default;
  // A document path or an address (UTF-8); false when nothing could be started.
  virtual bool Open(const std::string& target) = 0;
};

// The service in use; never null (a recording fake that opens nothing until a window system installs
// its own).
ShellService& Shell();
void SetShellService(ShellService* service);  // null restores the default

class RecordingShell : public ShellService {
 public:
  bool Open(const std::string& target) override {
    opened.push_back(target);
    return false;
  }
  std::vector<std::string> opened;
};

}  // namespace plat
