/*
 * Keeps a table of named devices and turns each open into a file object behind a handle.
 * CreateFile checks the share modes, records the opening and asks the device; DeviceIoControl then
 * finds the file object through the handle and passes its id along. Closing takes the opening back
 * and tells the device. One mutex guards the table and the openings, and it is released before a
 * device or the hook is called, so that these may call back in here.
 */
#include "platform/user/devices.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace plat {
namespace {
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct DeviceEntry;

struct Namespace {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DeviceEntry>> devices;
  std::function<void()> beforeFirst;
  bool firstDone = false;
  std::atomic<FileId> nextFile{1};
  std::atomic<std::size_t> openFiles{0};
};
// Built on first use, so that registrations made during static initialisation find it ready.
Namespace& ns() {
  static Namespace n;
  return n;
}

struct Opening {
  FileId file;
  std::uint32_t access;
  std::uint32_t share;
};

struct DeviceEntry {
  std::shared_ptr<Device> device;
  std::vector<Opening> openings;  // guarded by the namespace mutex
};

// Shares ownership of the entry, so the device outlives its removal from the table for as long as
// a file object remains.
class DeviceFile : public HandleObject {
 public:
  DeviceFile(std::shared_ptr<DeviceEntry> entry, FileId file) : entry_(std::move(entry)), file_(file) {
    ++ns().openFiles;
  }
  ~DeviceFile() override { --ns().openFiles; }
  ObjectType Type() const override { return ObjectType::File; }
  // The opening goes first, so that by the time the device hears of the close, its share modes no
  // longer block a new open.
  void OnHandleClosed() override {
    {
      std::lock_guard lock(ns().mutex);
      auto& o = entry_->openings;
      o.erase(std::remove_if(o.begin(), o.end(), [&](const Opening& x) { return x.file == file_; }),
              o.end());
    }
    entry_->device->OnClose(file_);
  }
  Device& device() { return *entry_->device; }
  FileId file() const { return file_; }

 private:
  std::shared_ptr<DeviceEntry> entry_;
  FileId file_;
};

// Tests one side's access against the other side's share mode. An opening that shares only reading
// (0x1) admits GENERIC_READ but not GENERIC_READ | GENERIC_WRITE. Access with neither bit set
// passes.
bool sharesWith(std::uint32_t access, std::uint32_t share) {
  if ((access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
  if ((access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
  return true;
}
}  // namespace

bool RegisterDevice(const std::string& name, std::shared_ptr<Device> device) {
  if (!device || name.empty()) return false;
  std::lock_guard lock(ns().mutex);
  auto& slot = ns().devices[lower(name)];
  // A new key yields a null slot, while a registered one is never null, so this test alone detects
  // a taken name.
  if (slot) return false;
  slot = std::make_shared<DeviceEntry>();
  slot->device = std::move(device);
  return true;
}

void UnregisterDevice(const std::string& name) {
  std::lock_guard lock(ns().mutex);
  // A later registration under the same name gets a fresh entry, so handles still open on the old
  // device don't count in its share checks.
  ns().devices.erase(lower(name));
}

void SetBeforeFirstDeviceOpen(std::function<void()> hook) {
  std::lock_guard lock(ns().mutex);
  ns().beforeFirst = std::move(hook);
  // Arms the hook again, even when devices have been opened before.
  ns().firstDone = false;
}

HANDLE CreateFile(const char* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                  std::uint32_t /*flags*/) {
  static const char kPrefix[] = "\\\\.\\";
  if (!path || std::strncmp(path, kPrefix, 4) != 0 || disposition != OPEN_EXISTING) {
    SetLastError(path ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(ns().mutex);
    if (!ns().firstDone) {
      // Marked done before the hook runs, so that an open made from inside the hook does not start
      // it again.
      ns().firstDone = true;
      hook = ns().beforeFirst;
    }
  }
  if (hook) hook();

  // The number is used up even when the open fails below, which keeps ids unique.
  const FileId file = ns().nextFile++;
  std::shared_ptr<DeviceEntry> entry;
  {
    std::lock_guard lock(ns().mutex);
    auto it = ns().devices.find(lower(path + 4));
    if (it == ns().devices.end()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    entry = it->second;
    for (const Opening& o : entry->openings) {
      // Checked both ways: the new access against what each holder shares, and each holder's
      // access against what the newcomer shares.
      if (!sharesWith(access, o.share) || !sharesWith(o.access, share)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
      }
    }
    // Recorded before the device is asked, so that a competing open already sees this claim while
    // the lock is free; a refusal removes it again.
    entry->openings.push_back({file, access, share});
  }
  if (!entry->device->OnOpen(file)) {
    std::lock_guard lock(ns().mutex);
    auto& o = entry->openings;
    o.erase(std::remove_if(o.begin(), o.end(), [&](const Opening& x) { return x.file == file; }), o.end());
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = InsertHandle(std::make_shared<DeviceFile>(entry, file));
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool DeviceIoControl(HANDLE handle, std::uint32_t code, const void* in, std::uint32_t inBytes, void* out,
                     std::uint32_t outBytes, std::uint32_t* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  auto file = ReferenceAs<DeviceFile>(handle, ObjectType::File);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if ((inBytes && !in) || (outBytes && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The buffered method: the device works on a system copy, never on the caller's memory.
  std::vector<unsigned char> buffer(std::max(inBytes, outBytes));
  if (inBytes) std::memcpy(buffer.data(), in, inBytes);
  std::size_t returned = 0;
  if (!file->device().OnControl(file->file(), code, buffer.data(), inBytes, buffer.data(), outBytes,
                                &returned)) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  // A device that reports 20 bytes for a 16-byte output gets 16 copied and reported.
  returned = std::min<std::size_t>(returned, outBytes);
  if (returned) std::memcpy(out, buffer.data(), returned);
  if (bytesReturned) *bytesReturned = static_cast<std::uint32_t>(returned);
  return true;
}

namespace test {
std::size_t OpenDeviceFiles() { return ns().openFiles.load(); }
}  // namespace test

}  // namespace plat
