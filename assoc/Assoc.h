// The file-association registrar: ties the parameter-file type to the viewer (or to the sibling program)
// in the registry's classes root, from the install path that the installation left under the current user.
#pragma once
#include <string>
#include <vector>

#include "platform/user/msgbox.h"

// The program's whole work. args are the command-line arguments after the program name; only the first
// counts ("VW" or "NQ", exactly). Tells the user of a failure through a message box; always 0.
int RegisterMicAssociation(const std::vector<std::string>& args);

// Message boxes of a program without a window: caption and text go to standard error.
class StderrMessageBoxes : public plat::MessageBoxService {
 public:
  plat::MsgResult Show(const plat::MsgBoxRequest& request) override;
};
