// Device files: a device registers itself under its name in the device namespace, and a program opens
// it by the path \\.\NAME (for example \\.\VDX4270-0), sends it synchronous device-control requests and
// closes it. Every open handle is one file object with its own owner identity, which the device sees in
// each request and in the close.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/user/handles.h"

namespace plat {

using FileId = std::uint64_t;  // non-zero, unique per open, never reused

class Device {
 public:
  virtual ~Device() = default;
  // A new handle on the device; false refuses the open.
  virtual bool OnOpen(FileId /*file*/) { return true; }
  // One device-control request. The input bytes are copied in before the call and the output buffer is
  // copied back after it (the buffered method), so in and out may be the caller's one block. False when
  // the request is not delivered; *returned is the number of output bytes that are valid.
  virtual bool OnControl(FileId file, std::uint32_t code, const void* in, std::size_t inBytes, void* out,
                         std::size_t outBytes, std::size_t* returned) = 0;
  // The handle is gone: whatever the device holds for that file object is to be released.
  virtual void OnClose(FileId /*file*/) {}
};

// Names are compared without regard to ASCII case. False when the name is taken.
bool RegisterDevice(const std::string& name, std::shared_ptr<Device> device);
// Handles already open on the device keep working until closed; new opens fail.
void UnregisterDevice(const std::string& name);

constexpr std::uint32_t GENERIC_READ = 0x80000000u;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000u;
constexpr std::uint32_t FILE_SHARE_READ = 0x1;
constexpr std::uint32_t FILE_SHARE_WRITE = 0x2;
constexpr std::uint32_t OPEN_EXISTING = 3;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

// Opens a device by its \\.\NAME path. INVALID_HANDLE_VALUE (last error set) when no such device is
// registered, the device refuses, or the share modes clash with a handle already open on it.
HANDLE CreateFile(const char* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                  std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes);

// True when the request was delivered to the device and the device took it.
bool DeviceIoControl(HANDLE device, std::uint32_t code, const void* in, std::uint32_t inBytes, void* out,
                     std::uint32_t outBytes, std::uint32_t* bytesReturned);

// Runs once before the first device open of the process, so that a layer that provides devices (the
// kernel's I/O manager) can bring them up on demand.
void SetBeforeFirstDeviceOpen(std::function<void()> hook);

namespace test {
// Open device handles, process-wide.
std::size_t OpenDeviceFiles();
}  // namespace test

}  // namespace plat
