// Modal message boxes behind an interface, so that the logic that asks the user runs in tests.
#pragma once
#include <string>
#include <vector>

namespace plat {

enum class MsgButtons { Ok, YesNo, YesNoCancel };
enum class MsgIcon { None, Exclamation, Information };
enum class MsgResult { Ok, Yes, No, Cancel };

struct MsgBoxRequest {
  std::string caption;  // UTF-8
  std::string text;     // UTF-8
  MsgButtons buttons = MsgButtons::Ok;
  MsgIcon icon = MsgIcon::None;
  int defaultButton = 0;  // 0 the first button, 1 the second, 2 the third
};

class MessageBoxService {
 public:
  virtual ~MessageBoxService() = default;
  virtual MsgResult Show(const MsgBoxRequest& request) = 0;
};

// The service in use; never null (a recording fake that answers the default button until a window
// system installs its own).
MessageBoxService& MessageBoxes();
void SetMessageBoxService(MessageBoxService* service);  // null restores the default
// The service that was set, or null while the default answers.
MessageBoxService* InstalledMessageBoxService();

// Records every request and answers from a queue (then the default button).
class RecordingMessageBoxes : public MessageBoxService {
 public:
  MsgResult Show(const MsgBoxRequest& request) override;
  std::vector<MsgBoxRequest> shown;
  std::vector<MsgResult> answers;  // taken from the front
};

}  // namespace plat
