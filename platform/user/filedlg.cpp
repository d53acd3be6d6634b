/*
 * Answers file dialogs from an installed service or, without one, from a scripted queue, and
 * completes typed names with an extension.
 */
#include "platform/user/filedlg.h"

namespace plat {
namespace {
ScriptedFileDialogs g_fallback;
FileDialogService* g_service = nullptr;
}  // namespace

std::string WithDefaultExtension(const std::string& path, const std::string& ext) {
  if (ext.empty() || path.empty()) return path;
  const std::size_t slash = path.find_last_of('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // The dot must lie inside the last component: in "/a.b/x" it is at 2 and the name starts at 5,
  // so the extension is added.
  const std::size_t dot = path.find_last_of('.');
  // A leading dot alone ("/x/.mic") names a hidden file, not an extension.
  if (dot != std::string::npos && dot > nameStart) return path;
  return path + "." + ext;
}

FileDialogResult ScriptedFileDialogs::Show(const FileDialogRequest& request) {
  shown.push_back(request);
  // A default result has chosen false, which reads as a cancelled dialog.
  if (answers.empty()) return {};
  FileDialogResult r = answers.front();
  answers.erase(answers.begin());
  return r;
}

FileDialogService& FileDialogs() { return g_service ? *g_service : g_fallback; }
void SetFileDialogService(FileDialogService* service) { g_service = service; }

}  // namespace plat
