// The process-wide handle table. Events, device files and the kernel's objects all get their handle
// values here, so that a handle that user mode passes down can be referenced by the kernel side.
#pragma once
#include <cstdint>
#include <memory>

namespace plat {

using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

enum class ObjectType { Event, File, Other };

// Access rights a handle grants; a reference that asks for more than the handle has is refused.
constexpr std::uint32_t kAccessAll = 0xFFFFFFFFu;
constexpr std::uint32_t kEventModifyState = 0x0002;
constexpr std::uint32_t kSynchronize = 0x00100000;

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  virtual ObjectType Type() const = 0;
  // Called once when the handle naming this object is closed (the object may live on in references).
  virtual void OnHandleClosed() {}
};

enum class RefStatus { Success, InvalidHandle, TypeMismatch, AccessDenied };

// A fresh non-zero handle value; values are not reused while the process runs.
HANDLE InsertHandle(std::shared_ptr<HandleObject> object, std::uint32_t grantedAccess = kAccessAll);

// The object behind a handle, checked for its type and for the access asked for.
std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle, ObjectType type, std::uint32_t desiredAccess,
                                              RefStatus* status);

template <class T>
std::shared_ptr<T> ReferenceAs(HANDLE handle, ObjectType type, RefStatus* status = nullptr,
                               std::uint32_t desiredAccess = 0) {
  RefStatus st;
  auto obj = ReferenceHandle(handle, type, desiredAccess, &st);
  if (status) *status = st;
  return std::static_pointer_cast<T>(obj);
}

// False (last error: invalid handle) for a handle that is not in the table.
bool CloseHandle(HANDLE handle);

// Thread-local error code of the last failing call, with the values of the system it stands in for.
constexpr std::uint32_t ERROR_SUCCESS = 0;
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
std::uint32_t GetLastError();
void SetLastError(std::uint32_t error);

namespace test {
// Handles currently in the table, process-wide.
std::size_t LiveHandles();
}  // namespace test

}  // namespace plat
