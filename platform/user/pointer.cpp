/*
 * Holds the one pointer service in use, a virtual pointer until another is set.
 */
#include "platform/user/pointer.h"

namespace plat {
namespace {
VirtualPointer g_fallback;
PointerService* g_service = nullptr;
}  // namespace

PointerService& Pointer() { return g_service ? *g_service : g_fallback; }
void SetPointerService(PointerService* service) { g_service = service; }

}  // namespace plat
