// Modules loaded at run time by name. A module named "NAME.DLL" (any case of the extension) is the
// shared library libNAME.so in the folder of the running executable; any other name is taken as the
// file name itself in that folder.
#pragma once

#include <string>

namespace plat {

struct Module;
using HMODULE = Module*;
using FARPROC = void (*)();

// Null when the module is missing or cannot be loaded; nothing is printed.
HMODULE LoadLibrary(const char* name);
// Null for a null module or a name the module does not export.
FARPROC GetProcAddress(HMODULE module, const char* name);
// False for a null or already released handle.
bool FreeLibrary(HMODULE module);

// The file a module name maps to, with its folder ("IK6FILE.DLL" -> "<folder>/libIK6FILE.so").
std::string ModuleFilePath(const char* name);

namespace test {
// Looks for modules in `folder` instead of the executable's folder; an empty text restores it.
void SetModuleFolder(const std::string& folder);
// Makes LoadLibrary fail for `name` (compared without regard to case) as if the file were missing.
void HideModule(const std::string& name);
// Undoes every HideModule.
void ShowAllModules();
// Modules loaded and not yet released, process-wide.
int LiveModules();
}  // namespace test

}  // namespace plat
