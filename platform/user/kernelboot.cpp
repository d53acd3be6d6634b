// The machine named by VDX4270_MACHINE boots on the first device open: the kernel module is loaded
// then, so that a program that only opens devices needs no link to it.
#include <cstdlib>

#include "platform/user/devices.h"
#include "platform/user/module.h"

namespace {
struct BootOnFirstOpen {
  BootOnFirstOpen() {
    plat::SetBeforeFirstDeviceOpen([] {
      const char* machine = std::getenv("VDX4270_MACHINE");
      if (!machine || !*machine) return;  // no board in this PC
      static plat::HMODULE kernel = plat::LoadLibrary("zelkernel.DLL");  // stays loaded
      if (!kernel) return;
      if (auto boot = plat::GetProcAddress(kernel, "ZelKernelBootFromEnvironment")) boot();
    });
  }
} g_bootOnFirstOpen;
}  // namespace
