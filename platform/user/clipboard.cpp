/*
 * Holds the process-wide clipboard service as a plain non-owning pointer, with a recording object
 * answering while it is null.
 */
#include "platform/user/clipboard.h"

namespace plat {
namespace {
RecordingClipboard g_fallback;
ClipboardService* g_service = nullptr;
}  // namespace

ClipboardService& Clipboard() { return g_service ? *g_service : g_fallback; }
void SetClipboardService(ClipboardService* service) { g_service = service; }

}  // namespace plat
