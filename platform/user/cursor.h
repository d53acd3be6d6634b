// The mouse cursor behind an interface, so that the logic that sets it runs in tests without a window.
#pragma once

namespace plat {

enum class CursorShape { Default, Wait };

class CursorService {
 public:
  virtual ~CursorService() = default;
  virtual void Set(CursorShape shape) = 0;
};

// The service in use; never null (one that does nothing until a window system installs its own).
CursorService& Cursor();
void SetCursorService(CursorService* service);  // null restores the default

}  // namespace plat
