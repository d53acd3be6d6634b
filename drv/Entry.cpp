// Driver entry, the board's device object with its names, and the DMA adapter.
#include <cstring>
#include <cwchar>

#include "drv/Driver.h"

namespace vdx {

// Sets up the driver and the device object that stands for one board. DriverEntry fills the
// dispatch table and resets the globals; BoardAddDevice then creates a numbered device object with
// a symbolic link, prepares the locks and lists in its extension and attaches it to the device
// stack, and BoardRemoveDevice takes all that down. The DMA adapter has its own pair of calls,
// which keep it in the extension between them.
volatile long g_StartedDeviceCount = 0;
CommonBufferRecord* g_GlobalCommonBuffer = nullptr;
std::uint32_t g_GlobalCommonBufferSize = 0;
DRIVER_OBJECT* g_Driver = nullptr;

void BoardUnload(DRIVER_OBJECT*) {
  // Nothing: every device object is deleted by its removal.
}

NTSTATUS BoardAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* physicalDevice) {
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  int n = 0;
  wchar_t deviceName[40];
  // Tries the numbers 0 to 63 until a device can be created: with 0 and 1 taken, the board becomes
  // number 2, later kept in Key.DeviceNumber. Any failure moves on to the next number, and the
  // last status is returned if none succeeds.
  for (; n <= 63; ++n) {
    std::swprintf(deviceName, 40, L"\\Device\\VDX4270-%d", n);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName);
    status = IoCreateDevice(driver, sizeof(BoardExtension), &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                            false, &device);
    if (NT_SUCCESS(status)) break;
  }
  if (n > 63) return status;

  wchar_t linkName[32];
  std::swprintf(linkName, 32, L"\\DosDevices\\VDX4270-%d", n);
  UNICODE_STRING link, name;
  RtlInitUnicodeString(&link, linkName);
  RtlInitUnicodeString(&name, deviceName);
  // A missing link is not fatal. The emptied name is copied to the extension, where it tells the
  // cleanup paths that there is no link to delete.
  if (!NT_SUCCESS(IoCreateSymbolicLink(&link, &name))) linkName[0] = 0;

  BoardExtension* ext = Ext(device);
  std::memset(ext, 0, sizeof *ext);
  ext->Self = device;
  ext->Key.DeviceNumber = static_cast<std::uint8_t>(n);
  ext->PhysicalDevice = physicalDevice;
  std::wcsncpy(ext->LinkName, linkName, 31);
  KeInitializeSpinLock(&ext->DmaRegisterLock);
  InitializeListHead(&ext->Notifications);
  KeInitializeSpinLock(&ext->NotificationsLock);
  InitializeListHead(&ext->PhysBuffers);
  KeInitializeSpinLock(&ext->PhysBuffersLock);
  InitializeListHead(&ext->UserMappings);
  KeInitializeSpinLock(&ext->UserMappingsLock);
  KeInitializeDpc(&ext->Dpc, BoardDpc, ext);
  KeInitializeSpinLock(&ext->DmaChannelLock);
  KeInitializeSpinLock(&ext->MonitorLock);

  ext->LowerDevice = IoAttachDeviceToDeviceStack(device, physicalDevice);
  if (!ext->LowerDevice) {
    // Without a device below, nothing could be passed down: the board gets no device.
    if (ext->LinkName[0]) IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  ext->PowerState = PowerDeviceD0;
  POWER_STATE state;
  state.DeviceState = PowerDeviceD0;
  PoSetPowerState(device, DevicePowerState, state);
  device->Flags |= DO_BUFFERED_IO;
  // The I/O manager refuses opens while this flag is set and does not clear it for devices created
  // in AddDevice. It goes last, once the extension is ready and the device attached.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void BoardRemoveDevice(DEVICE_OBJECT* device) {
  BoardExtension* ext = Ext(device);
  if (ext->LinkName[0]) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, ext->LinkName);
    IoDeleteSymbolicLink(&link);
  }
  if (ext->LowerDevice) IoDetachDevice(ext->LowerDevice);
  // The extension is part of the device object, so ext must not be touched after this call.
  IoDeleteDevice(device);
}

NTSTATUS BoardGetDmaAdapter(BoardExtension* ext) {
  // This is an informational status that passes NT_SUCCESS, so a repeated call keeps the adapter
  // and still counts as success.
  if (ext->DmaAdapter) return STATUS_OBJECT_NAME_EXISTS;
  DEVICE_DESCRIPTION d;
  std::memset(&d, 0, sizeof d);
  d.Version = 0;
  d.Master = true;
  d.ScatterGather = true;
  d.Dma32BitAddresses = true;
  d.Dma64BitAddresses = false;
  d.InterfaceType = PCIBus;
  d.MaximumLength = 0x7FFFFF;
  ULONG mapRegisters = 0;
  ext->DmaAdapter = IoGetDmaAdapter(ext->PhysicalDevice, &d, &mapRegisters);
  return ext->DmaAdapter ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS BoardPutDmaAdapter(BoardExtension* ext) {
  if (!ext->DmaAdapter) return STATUS_RESOURCE_TYPE_NOT_FOUND;
  ext->DmaAdapter->DmaOperations->PutDmaAdapter(ext->DmaAdapter);
  // Cleared so that a second put finds nothing to release and a later get fetches a new adapter.
  ext->DmaAdapter = nullptr;
  return STATUS_SUCCESS;
}

}  // namespace vdx

using namespace vdx;

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  driver->DriverUnload = BoardUnload;
  driver->DriverExtension->AddDevice = BoardAddDevice;
  driver->MajorFunction[IRP_MJ_CREATE] = BoardDispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = BoardDispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = BoardDispatchCleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = BoardDispatchControl;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = BoardDispatchSystemControl;
  driver->MajorFunction[IRP_MJ_PNP] = BoardDispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = BoardDispatchPower;
  g_StartedDeviceCount = 0;
  g_GlobalCommonBuffer = nullptr;
  g_GlobalCommonBufferSize = 0x10000;
  g_Driver = driver;
  ResetEcamBase();
  return STATUS_SUCCESS;
}
