/*
 * Keeps one process-wide folder dialog service, the scripted fallback until another is set; the
 * setter stores a bare pointer, so an installed service must outlive its use.
 */
#include "platform/user/folderdlg.h"

namespace plat {
namespace {
ScriptedFolderDialogs g_fallback;
FolderDialogService* g_service = nullptr;
}  // namespace

FolderDialogResult ScriptedFolderDialogs::Browse(const FolderDialogRequest& request) {
  shown.push_back(request);
  if (answers.empty()) return {};
  FolderDialogResult r = answers.front();
  answers.erase(answers.begin());
  return r;
}

FolderDialogService& FolderDialogs() { return g_service ? *g_service : g_fallback; }
void SetFolderDialogService(FolderDialogService* service) { g_service = service; }

}  // namespace plat
