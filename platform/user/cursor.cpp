/*
 * Routes cursor changes to an installed service, which the caller keeps ownership of, or to an
 * object that ignores them.
 */
#include "platform/user/cursor.h"

namespace plat {
namespace {
class NoCursor : public CursorService {
 public:
  void Set(CursorShape) override {}
};
NoCursor g_fallback;
CursorService* g_service = nullptr;
}  // namespace

CursorService& Cursor() { return g_service ? *g_service : g_fallback; }
void SetCursorService(CursorService* service) { g_service = service; }

}  // namespace plat
