/*
 * Holds a pointer to the installed shell service, and hands out a static recorder while none is
 * set.
 */
#include "platform/user/shell.h"

namespace plat {
namespace {
RecordingShell g_fallback;
ShellService* g_service = nullptr;
}  // namespace

ShellService& Shell() { return g_service ? *g_service : g_fallback; }
void SetShellService(ShellService* service) { g_service = service; }

}  // namespace plat
