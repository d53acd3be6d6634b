/*
 * Answers message boxes through one process-wide service; the built-in one records requests and
 * replies from its queue or with the default button. The installed service is kept as a bare
 * pointer and must outlive its use.
 */
#include "platform/user/msgbox.h"

namespace plat {
namespace {
MsgResult defaultAnswer(const MsgBoxRequest& r) {
  static constexpr MsgResult yesNoCancel[] = {MsgResult::Yes, MsgResult::No, MsgResult::Cancel};
  switch (r.buttons) {
    case MsgButtons::Ok:
      return MsgResult::Ok;
    case MsgButtons::YesNo:
      return r.defaultButton == 1 ? MsgResult::No : MsgResult::Yes;
    case MsgButtons::YesNoCancel:
      // An index outside 0 to 2 counts as the first button: 3 gives Yes.
      return yesNoCancel[(r.defaultButton >= 0 && r.defaultButton <= 2) ? r.defaultButton : 0];
  }
  return MsgResult::Ok;
}

RecordingMessageBoxes g_fallback;
MessageBoxService* g_service = nullptr;
}  // namespace

MsgResult RecordingMessageBoxes::Show(const MsgBoxRequest& request) {
  shown.push_back(request);
  if (!answers.empty()) {
    MsgResult r = answers.front();
    answers.erase(answers.begin());
    return r;
  }
  return defaultAnswer(request);
}

MessageBoxService& MessageBoxes() { return g_service ? *g_service : g_fallback; }
void SetMessageBoxService(MessageBoxService* service) { g_service = service; }
MessageBoxService* InstalledMessageBoxService() { return g_service; }

}  // namespace plat
