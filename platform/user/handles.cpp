/*
 * Maps handle values to shared objects in one mutex-guarded table, each entry with its granted
 * access bits. InsertHandle gives the table a reference, ReferenceHandle copies it out after its
 * checks, and CloseHandle takes it back, so an object outlives its handle while callers hold
 * references. The last error is kept per thread, apart from the table.
 */
#include "platform/user/handles.h"

#include <mutex>
#include <unordered_map>

namespace plat {
namespace {
struct Entry {
  std::shared_ptr<HandleObject> object;
  std::uint32_t access;
};
struct Table {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, Entry> entries;
  std::uintptr_t next = 4;  // multiples of 4, as the system's handles are
};
Table& table() {
  // Built on first use, so handles can be inserted during static initialization elsewhere.
  static Table t;
  return t;
}
thread_local std::uint32_t t_lastError = 0;
}  // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object, std::uint32_t grantedAccess) {
  if (!object) return nullptr;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  // Starts at 4, then 8 and 12, so a null handle finds no entry.
  const std::uintptr_t value = t.next;
  t.next += 4;
  t.entries.emplace(value, Entry{std::move(object), grantedAccess});
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle, ObjectType type, std::uint32_t desiredAccess,
                                              RefStatus* status) {
  RefStatus dummy;
  RefStatus& st = status ? *status : dummy;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.entries.end()) {
    st = RefStatus::InvalidHandle;
    return nullptr;
  }
  if (it->second.object->Type() != type) {
    st = RefStatus::TypeMismatch;
    return nullptr;
  }
  // Every requested bit must be granted: an entry with 0x2 refuses a request for 0x100002, while a
  // request for 0 passes.
  if ((it->second.access & desiredAccess) != desiredAccess) {
    st = RefStatus::AccessDenied;
    return nullptr;
  }
  st = RefStatus::Success;
  return it->second.object;
}

bool CloseHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> object;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.entries.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    // Moved out so that the object's destructor, too, can run after the mutex is released.
    object = std::move(it->second.object);
    t.entries.erase(it);
  }
  // Outside the lock: a device told of the close may close handles of its own.
  object->OnHandleClosed();
  return true;
}

std::uint32_t GetLastError() { return t_lastError; }
void SetLastError(std::uint32_t error) { t_lastError = error; }

namespace test {
std::size_t LiveHandles() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.entries.size();
}
}  // namespace test

}  // namespace plat
