/*
 * Carries the library's requests to the board's driver. A typical function checks its arguments,
 * clears a BoardRequest, fills in Param0 and Data, sends it through DevRequest and reads the
 * driver's answer from the same structure. DevOpen has to come first: it sets the device tag that
 * mapping, notification and DMA calls test, and DevClose takes it away again. Notifications carry
 * a tag of their own, which tells whether their event handle is still owned.
 */
#include "boardapi/DevAccess.h"

#include <cstdio>
#include <cstring>

#include "platform/user/devices.h"
#include "platform/user/events.h"

namespace boardapi {

// DevOpenPath compares its index with the number of names here, so the two must change together.
const char* const kDeviceBaseNames[1] = {"VDX4270"};

namespace {
// Stands for a request that never got an answer, as opposed to one the driver refused, whose own
// Status is passed on.
constexpr DevStatus kUndelivered = DEV_FAILED;

// Reads through the pointer, so callers rule out null first.
bool valid(const BoardDevice* d) { return d->Tag == kTagValid; }

std::uint64_t handleBits(plat::HANDLE h) {
  // The whole pointer-sized value: a sign extension of a 32-bit handle is the same on this platform.
  return static_cast<std::uint64_t>(reinterpret_cast<std::intptr_t>(h));
}
// The inverse of handleBits: a handle stored in a NotifyObject comes back unchanged.
plat::HANDLE handleFrom(std::uint64_t bits) {
  return reinterpret_cast<plat::HANDLE>(static_cast<std::intptr_t>(bits));
}

void clear(BoardRequest* r) { std::memset(r, 0, sizeof *r); }
}  // namespace

// Device number 2 gives \\.\VDX4270-2. On failure the handle is INVALID_HANDLE_VALUE, not null, so
// the result must be tested and not the handle.
bool DevOpenPath(plat::HANDLE* handle, std::uint8_t nameIndex, std::uint8_t deviceNumber) {
  char base[64];
  char path[80];
  const char* name = nameIndex < 1 ? kDeviceBaseNames[nameIndex] : "";
  std::snprintf(base, sizeof base, "%s%s", "\\\\.\\", name);
  std::snprintf(path, sizeof path, "%s-%d", base, static_cast<int>(deviceNumber));
  *handle = plat::CreateFile(path, plat::GENERIC_READ | plat::GENERIC_WRITE,
                             plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, plat::OPEN_EXISTING,
                             plat::FILE_ATTRIBUTE_NORMAL);
  return *handle != plat::INVALID_HANDLE_VALUE;
}

// The request is both input and output, so the answer overwrites what was sent. True means only
// that it was delivered; whether the driver agreed is in request->Status.
bool DevRequest(BoardDevice* device, std::uint32_t code, BoardRequest* request) {
  std::uint32_t returned = 0;
  return plat::DeviceIoControl(device->Handle, code, request, sizeof *request, request, sizeof *request,
                               &returned);
}

// Asks device n about the key through a handle of its own, closed before the answer is judged so
// that no path leaks it. The caller's key is replaced only on success.
DevStatus DevFind(DeviceKey* key, std::uint8_t n) {
  if (!key) return DEV_NULL_ARGUMENT;
  BoardDevice temp{};
  temp.Tag = kTagInvalid;
  if (!DevOpenPath(&temp.Handle, 0, n)) return DEV_OPEN_FAILED;
  BoardRequest r;
  clear(&r);
  r.Key = *key;
  r.Param0 = n;
  const bool delivered = DevRequest(&temp, BOARD_IOCTL_FIND_DEVICE, &r);
  plat::CloseHandle(temp.Handle);
  if (!delivered || r.Status != DEV_SUCCESS) return DEV_INVALID_OBJECT;
  *key = r.Key;
  key->NameIndex = 0;
  key->AccessMode = 0;
  key->Tag = kTagValid;
  return DEV_SUCCESS;
}

// The version comes packed in one number: 0x050202 gives major 5, minor 2, revision 2.
DevStatus DevGetDriverVersion(BoardDevice* device, std::uint8_t* major, std::uint8_t* minor,
                              std::uint8_t* revision) {
  if (!device || !major || !minor || !revision) return DEV_NULL_ARGUMENT;
  if (!valid(device)) return DEV_INVALID_OBJECT;
  BoardRequest r;
  clear(&r);
  if (!DevRequest(device, BOARD_IOCTL_DRIVER_VERSION, &r)) return kUndelivered;
  *major = static_cast<std::uint8_t>(r.Param0 >> 16);
  *minor = static_cast<std::uint8_t>(r.Param0 >> 8);
  *revision = static_cast<std::uint8_t>(r.Param0);
  return DEV_SUCCESS;
}

// Finds the device, opens it and accepts only driver version 5.2.2. A device already open is
// refused, because clearing it would lose its handle and mappings. After a failure the tag is
// invalid, so the same object can be tried again.
DevStatus DevOpen(const DeviceKey* searchKey, BoardDevice* device) {
  if (!device || !searchKey) return DEV_NULL_ARGUMENT;
  if (valid(device)) return DEV_INVALID_OBJECT;
  std::memset(device, 0, sizeof *device);
  device->Tag = kTagInvalid;
  device->Key = *searchKey;
  const DevStatus found = DevFind(&device->Key, searchKey->DeviceNumber);
  if (found != DEV_SUCCESS) return found;
  if (!DevOpenPath(&device->Handle, device->Key.NameIndex, device->Key.DeviceNumber))
    return DEV_INVALID_OBJECT;
  // Set before the version query, which refuses a device without a valid tag.
  device->Tag = kTagValid;
  std::uint8_t major = 0, minor = 0, revision = 0;
  const DevStatus v = DevGetDriverVersion(device, &major, &minor, &revision);
  if (v != DEV_SUCCESS || major != 5 || minor != 2 || revision != 2) {
    plat::CloseHandle(device->Handle);
    device->Handle = nullptr;
    device->Tag = kTagInvalid;
    return v != DEV_SUCCESS ? v : DEV_VERSION_MISMATCH;
  }
  return DEV_SUCCESS;
}

// Only closes the handle. Unmapping and cancelling must come before, since they refuse the device
// once its tag is gone.
DevStatus DevClose(BoardDevice* device) {
  if (!device) return DEV_NULL_ARGUMENT;
  if (!valid(device)) return DEV_INVALID_OBJECT;
  plat::CloseHandle(device->Handle);
  device->Handle = nullptr;
  device->Tag = kTagInvalid;
  device->Key.Tag = kTagInvalid;
  return DEV_SUCCESS;
}

DevStatus DevGetBarProps(BoardDevice* device, std::uint8_t bar, BarProps* out) {
  if (!out) return DEV_NULL_ARGUMENT;
  // Cleared before the remaining checks, so after a failure the caller reads zeros and not old
  // values.
  std::memset(out, 0, sizeof *out);
  if (!device || !valid(device)) return DEV_INVALID_OBJECT;
  if (bar > 5) return DEV_INVALID_BAR_INDEX;
  BoardRequest r;
  clear(&r);
  r.Key = device->Key;
  r.Param0 = bar;
  if (!DevRequest(device, BOARD_IOCTL_BAR_PROPERTIES, &r)) return kUndelivered;
  if (r.Status == DEV_SUCCESS) std::memcpy(out, r.Data, sizeof *out);
  return r.Status;
}

// Maps each BAR once and counts its holders: a second call returns the same address without a
// request to the driver. Every successful call needs its own DevUnmapBar.
DevStatus DevMapBar(BoardDevice* device, std::uint8_t bar, std::uint64_t* address) {
  if (!address) return DEV_NULL_ARGUMENT;
  *address = 0;
  if (!device || !valid(device)) return DEV_INVALID_OBJECT;
  if (bar > 5) return DEV_INVALID_BAR_INDEX;
  if (device->BarMap[bar] != 0) {
    // The count is 8 bits wide: a further holder past 255 would wrap it and unmap under the others.
    if (device->BarMapCount[bar] == 0xFF) return DEV_INSUFFICIENT_RESOURCES;
    *address = device->BarMap[bar];
    ++device->BarMapCount[bar];
    return DEV_SUCCESS;
  }
  BoardRequest r;
  clear(&r);
  r.Key = device->Key;
  r.Param0 = bar;
  const bool delivered = DevRequest(device, BOARD_IOCTL_BAR_MAP, &r);
  if (!delivered || r.Status != DEV_SUCCESS) {
    device->BarMap[bar] = 0;
    return delivered ? r.Status : kUndelivered;
  }
  *address = r.Param1;
  device->BarMap[bar] = r.Param1;
  device->BarMapCount[bar] = 1;
  return DEV_SUCCESS;
}

// Finds the BAR by its address and asks the driver only for the last holder; with a count of 2 it
// just drops to 1. The caller's address is set to 0 on success, so releasing it twice gives
// DEV_INVALID_ADDRESS.
DevStatus DevUnmapBar(BoardDevice* device, std::uint64_t* address) {
  if (!address) return DEV_NULL_ARGUMENT;
  if (*address == 0) return DEV_INVALID_ADDRESS;
  if (!device || !valid(device)) return DEV_INVALID_OBJECT;
  int bar = -1;
  for (int i = 0; i < 6; ++i)
    if (device->BarMap[i] == *address) {
      bar = i;
      break;
    }
  if (bar < 0) return DEV_INVALID_ADDRESS;
  if (device->BarMapCount[bar] > 1) {
    --device->BarMapCount[bar];
    *address = 0;
    return DEV_SUCCESS;
  }
  BoardRequest r;
  clear(&r);
  r.Key = device->Key;
  r.Param0 = static_cast<std::uint64_t>(bar);
  r.Param1 = *address;
  const bool delivered = DevRequest(device, BOARD_IOCTL_BAR_UNMAP, &r);
  if (!delivered) return kUndelivered;
  // The address and the count stay as they were, so the unmapping can be tried again.
  if (r.Status != DEV_SUCCESS) return DEV_INVALID_ADDRESS;
  device->BarMap[bar] = 0;
  device->BarMapCount[bar] = 0;
  *address = 0;
  return DEV_SUCCESS;
}

// Creates the event, stores it in notify and gives the driver the address of notify. Cancelling
// passes that address again, so the object must stay in place while registered. If registering
// fails the event is closed and the tag is not touched, so the caller must have set it to invalid
// beforehand.
DevStatus DevRegisterNotification(BoardDevice* device, const IntrSource* source, NotifyObject* notify) {
  if (!source || !notify) return DEV_NULL_ARGUMENT;
  if (!device || !valid(device)) return DEV_INVALID_OBJECT;
  plat::HANDLE event = plat::CreateEvent(true, false);
  if (!event) return DEV_INSUFFICIENT_RESOURCES;
  notify->Event = handleBits(event);
  BoardRequest r;
  clear(&r);
  r.Param0 = reinterpret_cast<std::uintptr_t>(notify);
  std::memcpy(r.Data, source, sizeof *source);
  const bool delivered = DevRequest(device, BOARD_IOCTL_NOTIFY_REGISTER, &r);
  if (delivered && r.Status == DEV_SUCCESS) {
    notify->Tag = kTagValid;
    return DEV_SUCCESS;
  }
  plat::CloseHandle(event);
  return delivered ? r.Status : kUndelivered;
}

DevStatus DevWaitNotification(BoardDevice* device, NotifyObject* notify, std::uint32_t milliseconds) {
  if (!notify) return DEV_NULL_ARGUMENT;
  if (!device || !valid(device)) return DEV_INVALID_OBJECT;
  if (notify->Tag != kTagValid) return DEV_FAILED;
  const plat::HANDLE event = handleFrom(notify->Event);
  switch (plat::WaitForSingleObject(event, milliseconds)) {
    case plat::WAIT_OBJECT_0:
      // Without the reset the next wait on this notification would return at once.
      plat::ResetEvent(event);
      return DEV_SUCCESS;
    case plat::WAIT_TIMEOUT:
      // The notification stays registered after a timeout; the caller still has to drop it.
      return DEV_WAIT_TIMEOUT;
    case plat::WAIT_ABANDONED:
      return DEV_WAIT_ABANDONED;
    case plat::WAIT_FAILED:
      if (plat::GetLastError() == plat::ERROR_INVALID_HANDLE) return DEV_INVALID_HANDLE;
      return DEV_FAILED;
    default:
      return DEV_FAILED;
  }
}

DevStatus DevCancelNotification(BoardDevice* device, NotifyObject* notify) {
  if (!notify) return DEV_NULL_ARGUMENT;
  if (!device || !valid(device)) return DEV_INVALID_OBJECT;
  if (notify->Tag != kTagValid) return DEV_FAILED;
  BoardRequest r;
  clear(&r);
  r.Param0 = reinterpret_cast<std::uintptr_t>(notify);
  if (!DevRequest(device, BOARD_IOCTL_NOTIFY_CANCEL, &r)) return kUndelivered;
  // The event is closed only once the driver has let go of it. After a refusal the object stays
  // valid for another try or for DevDropNotification.
  if (r.Status == DEV_SUCCESS) {
    plat::CloseHandle(handleFrom(notify->Event));
    notify->Tag = kTagInvalid;
  }
  return r.Status;
}

// Releases the event even when the driver refuses the cancel. It does nothing without a valid tag,
// so clean-up paths can call it whether or not a registration took place.
void DevDropNotification(BoardDevice* device, NotifyObject* notify) {
  if (notify->Tag != kTagValid) return;
  if (DevCancelNotification(device, notify) == DEV_SUCCESS) return;
  plat::CloseHandle(handleFrom(notify->Event));
  notify->Tag = kTagInvalid;
}

DevStatus DevOpenDmaChannel(BoardDevice* device, std::uint8_t channel, const DmaProps* props) {
  if (!props) return DEV_NULL_ARGUMENT;
  if (!device || !valid(device)) return DEV_INVALID_OBJECT;
  BoardRequest r;
  clear(&r);
  r.Param0 = channel;
  std::memcpy(r.Data, props, sizeof *props);
  if (!DevRequest(device, BOARD_IOCTL_DMA_OPEN, &r)) return kUndelivered;
  return r.Status;
}

// Starts a copy and, if milliseconds is not 0, waits for its end. With 0 it returns once the
// driver has answered, and the buffer must outlive the transfer. Waiting works only on channels 0
// and 1, which have a completion source here.
DevStatus DevTransferUserBuffer(BoardDevice* device, std::uint8_t channel, const DmaTransfer* transfer,
                                std::uint32_t milliseconds) {
  if (!transfer) return DEV_NULL_ARGUMENT;
  if (!device || !valid(device)) return DEV_INVALID_OBJECT;
  NotifyObject local{};
  local.Tag = kTagInvalid;
  if (milliseconds != 0) {
    if (channel > 1) return DEV_DMA_INVALID_CHANNEL;
    IntrSource source{};
    source.Sources = channel == 0 ? kSourceDma0Done : kSourceDma1Done;
    // Without its notification nobody would learn the end of the transfer: it is not started.
    const DevStatus registered = DevRegisterNotification(device, &source, &local);
    if (registered != DEV_SUCCESS) return registered;
  }
  BoardRequest r;
  clear(&r);
  r.Param0 = channel;
  std::memcpy(r.Data, transfer, sizeof *transfer);
  const bool delivered = DevRequest(device, BOARD_IOCTL_DMA_USER_TRANSFER, &r);
  const DevStatus status = delivered ? r.Status : kUndelivered;
  if (milliseconds == 0) return status;
  DevStatus result = status;
  if (status == DEV_SUCCESS) {
    result = DevWaitNotification(device, &local, milliseconds);
    // Callers see an abandoned wait as a plain failure; a timeout stays distinct.
    if (result == DEV_WAIT_ABANDONED) result = DEV_FAILED;
  }
  // Needed on every path after registering, because the driver was given the address of an object
  // on this stack frame.
  DevDropNotification(device, &local);
  return result;
}

// The driver can refuse while a transfer is still running, so a caller that wants the channel
// again has to look at the status.
DevStatus DevCloseDmaChannel(BoardDevice* device, std::uint8_t channel) {
  if (!device || !valid(device)) return DEV_INVALID_OBJECT;
  BoardRequest r;
  clear(&r);
  r.Param0 = channel;
  if (!DevRequest(device, BOARD_IOCTL_DMA_CLOSE, &r)) return kUndelivered;
  return r.Status;
}

// Describes the capture transfer to the driver; DevArmCapture follows. It returns library error
// numbers and not a DevStatus: -19 if the request was not delivered, -22 if the driver refused it.
// The device is not checked here, so it must be open.
int DevPrepareCaptureDma(BoardDevice* device, void* target, std::uint32_t boardAddress, std::uint32_t bytes) {
  BoardRequest r;
  clear(&r);
  r.Param0 = 0;
  DmaTransfer t{};
  t.HostAddress = reinterpret_cast<std::uintptr_t>(target);
  t.PciAddressHigh = 0;
  t.BoardAddress = boardAddress;
  t.ByteCount = bytes;
  t.Flags = kDmaFlagBoardToHost;
  std::memcpy(r.Data, &t, sizeof t);
  if (!DevRequest(device, BOARD_IOCTL_PREPARE_CAPTURE, &r)) return -19;
  return r.Status == DEV_SUCCESS ? 0 : -22;
}

// Comes after the preparation and before the board's frame command. Both kinds of failure give
// -19.
int DevArmCapture(BoardDevice* device) {
  BoardRequest r;
  clear(&r);
  r.Param0 = 0;
  if (!DevRequest(device, BOARD_IOCTL_ARM_CAPTURE, &r)) return -19;
  return r.Status == DEV_SUCCESS ? 0 : -19;
}

}  // namespace boardapi
