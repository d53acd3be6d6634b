// The shell's folder browser behind an interface, so that the logic that asks for a folder runs in tests.
#pragma once
#include <string>
#include <vector>

namespace plat {

struct FolderDialogRequest {
  const void* owner = nullptr;  // the owning window, opaque here
  std::string initialFolder;    // UTF-8; empty: no preselection
};

enum class FolderDialogStatus {
  Chosen,       // `folder` holds the chosen file-system folder
  Cancelled,    // the user cancelled
  NoPath,       // the user chose something that is not a file-system folder
  Unavailable,  // the browser could not be started
};

struct FolderDialogResult {
  FolderDialogStatus status = FolderDialogStatus::Cancelled;
  std::string folder;  // UTF-8, set only for Chosen
};

class FolderDialogService {
 public:
  virtual ~FolderDialogService() = default;
  virtual FolderDialogResult Browse(const FolderDialogRequest& request) = 0;
};

// The service in use; never null (a scripted fake that cancels until a window system installs its own).
FolderDialogService& FolderDialogs();
void SetFolderDialogService(FolderDialogService* service);  // null restores the default

// Records every request and answers from a queue (then Cancelled).
class ScriptedFolderDialogs : public FolderDialogService {
 public:
  FolderDialogResult Browse(const FolderDialogRequest& request) override;
  std::vector<FolderDialogRequest> shown;
  std::vector<FolderDialogResult> answers;  // taken from the front
};

}  // namespace plat
