// The open and save file dialogs behind an interface, so that the file commands run in tests.
#pragma once
#include <string>
#include <vector>

namespace plat {

enum class FileDialogKind { Open, Save };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::Open;
  const void* owner = nullptr;
  std::string filterText;        // UTF-8, e.g. "パラメータ（.mic）"
  std::string filterPattern;     // e.g. "*.mic"
  std::string defaultExtension;  // without the dot; added to a typed name that has none
  std::string initialFolder;     // UTF-8
  std::string fileName;          // UTF-8, shown in the name field
  bool mustExist = false;        // open: the file must exist
  bool confirmOverwrite = false; // save: ask before replacing a file
};

struct FileDialogResult {
  bool chosen = false;
  std::string path;  // UTF-8, with the default extension added where it was missing
};

class FileDialogService {
 public:
  virtual ~FileDialogService() = default;
  virtual FileDialogResult Show(const FileDialogRequest& request) = 0;
};

// Adds "." + ext when the last component of path has no extension.
std::string WithDefaultExtension(const std::string& path, const std::string& ext);

// The service in use; never null (a scripted fake that cancels until a window system installs its own).
FileDialogService& FileDialogs();
void SetFileDialogService(FileDialogService* service);  // null restores the default

class ScriptedFileDialogs : public FileDialogService {
 public:
  FileDialogResult Show(const FileDialogRequest& request) override;
  std::vector<FileDialogRequest> shown;
  std::vector<FileDialogResult> answers;  // taken from the front, then cancelled
};

}  // namespace plat
