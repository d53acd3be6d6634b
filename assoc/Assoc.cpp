#include "Assoc.h"

#include <cstdio>
#include <exception>

#include "platform/user/cp932.h"
#include "platform/user/registry.h"

namespace {

constexpr const char* kCaption = "ゼルモーラ";
constexpr const char* kMsgNoInstallPath = "インストールパスの取得エラー";
constexpr const char* kMsgRegistryError = "関連付け登録エラー";

constexpr const char* kViewerKey = "Software\\VDX\\ZelmoraVi";
constexpr const char* kSiblingKey = "Software\\VDX\\ZelmoraNq";
constexpr const char* kInstallPathValue = "InstallPath";

constexpr const char* kExtensionKey = ".mic";
constexpr const char* kProgId = "Vdx.Zelmora";
constexpr const char* kProgIdKey = "\\Vdx.Zelmora";
constexpr const char* kFileTypeName = "ゼルモーラ パラメータファイル";
constexpr const char* kCommandKey = "\\Vdx.Zelmora\\shell\\open\\command";
constexpr const char* kIconKey = "\\Vdx.Zelmora\\DefaultIcon";

// Executables here carry no extension: the command must name the file that the shell can start.
constexpr const char* kViewerProgram = "ZelmoraViewer";
constexpr const char* kSiblingProgram = "Zelmora";

void tell(const char* text) {
  plat::MsgBoxRequest r;
  r.caption = kCaption;
  r.text = text;
  r.buttons = plat::MsgButtons::Ok;
  r.icon = plat::MsgIcon::Information;
  plat::MessageBoxes().Show(r);
}

// The registry holds CP932; the texts above are UTF-8 source text with a CP932 form.
std::string cp932(const char* utf8) { return plat::Utf8ToCp932(utf8).value(); }

void writeDefault(plat::Registry& reg, const char* key, const std::string& value) {
  reg.OpenKey(key, true);
  reg.WriteString("", value);
  reg.CloseKey();
}

}  // namespace

int RegisterMicAssociation(const std::vector<std::string>& args) {
  const std::string arg = args.empty() ? std::string() : args.front();
  try {
    plat::Registry reg;
    reg.SetRootKey(plat::RegRoot::CurrentUser);
    // Whether the key opened does not matter: with none open the read gives the empty path.
    if (arg == "VW") reg.OpenKey(kViewerKey, false);
    else if (arg == "NQ") reg.OpenKey(kSiblingKey, false);
    const std::string installPath = reg.ReadString(kInstallPathValue);
    reg.CloseKey();
    if (installPath.empty()) {
      tell(kMsgNoInstallPath);
      return 0;
    }

    reg.SetRootKey(plat::RegRoot::ClassesRoot);
    writeDefault(reg, kExtensionKey, kProgId);
    writeDefault(reg, kProgIdKey, cp932(kFileTypeName));

    // The path is used as read: no separator is added before the file name.
    std::string program;
    if (arg == "NQ") program = kSiblingProgram;
    else if (arg == "VW") program = kViewerProgram;
    const std::string exe = "\"" + installPath + program + "\"";
    writeDefault(reg, kCommandKey, exe + " \"%1\"");
    writeDefault(reg, kIconKey, exe + ",0");
  } catch (const std::exception&) {
    // What was written before the failure stays written.
    tell(kMsgRegistryError);
  }
  return 0;
}

plat::MsgResult StderrMessageBoxes::Show(const plat::MsgBoxRequest& request) {
  std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), request.text.c_str());
  std::fflush(stderr);
  return plat::MsgResult::Ok;
}
