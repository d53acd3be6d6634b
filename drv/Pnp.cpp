// Plug and Play and power requests.
#include <cwctype>

#include "drv/Driver.h"

namespace vdx {

namespace {
// Answers Plug and Play and power requests for a board and moves its PCI function between power
// states. Start lets the lower drivers finish before the board is touched, while remove stops the
// board before passing the request on. A system power change becomes a device power request that
// the board sends to the top of its own stack, so it comes back through setPower and ends in
// BoardSetDevicePower. PowerState in the extension is the shared record that tells whether a
// request means up, down or no change.
bool isDevice0(BoardExtension* ext) {
  static const wchar_t kDevice0[] = L"\\DosDevices\\VDX4270-0";
  const wchar_t* a = ext->LinkName;
  const wchar_t* b = kDevice0;
  if (!*a) return false;
  for (; *a && *b; ++a, ++b)
    if (std::towlower(*a) != std::towlower(*b)) return false;
  // Both strings must end together, so a name ending in "-01" does not pass for "-0".
  return *a == *b;
}

NTSTATUS passDown(BoardExtension* ext, IRP* irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->LowerDevice, irp);
}

// Reports the physical devices of all other device objects of this driver as having to go when
// this board goes. The list travels in IoStatus.Information, and the Plug and Play manager frees
// it.
NTSTATUS removalRelations(BoardExtension* ext, IRP* irp) {
  ULONG others = 0;
  for (DEVICE_OBJECT* d = g_Driver->DeviceObject; d; d = d->NextDevice)
    if (d != ext->Self) ++others;
  // DEVICE_RELATIONS already contains one Objects entry, so three other boards get room for four
  // pointers.
  auto* list = static_cast<DEVICE_RELATIONS*>(
      ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS) + sizeof(DEVICE_OBJECT*) * (others ? others : 1), kPoolTag));
  if (!list) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  list->Count = 0;
  for (DEVICE_OBJECT* d = g_Driver->DeviceObject; d; d = d->NextDevice) {
    if (d == ext->Self) continue;
    DEVICE_OBJECT* pdo = Ext(d)->PhysicalDevice;
    // The Plug and Play manager drops one reference for each object returned, so each one is taken
    // here.
    ObReferenceObject(pdo);
    list->Objects[list->Count++] = pdo;
  }
  return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<std::uintptr_t>(list));
}

// PowerSystemWorking and the unspecified state below it give D0; every sleep state gives D3, with
// no use of D1 or D2.
DEVICE_POWER_STATE mapSystemState(int system) {
  return system <= PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

// Finishes a power-up after the lower drivers have handled it. A device request changes the
// hardware and then announces the new state; a system request only now issues the matching device
// request. On failure PowerState stays as it was.
NTSTATUS powerUpCompletion(DEVICE_OBJECT* device, IRP* irp, void*) {
  // Since completion continues from here, the pending mark must be carried up to this driver's
  // stack location.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  BoardExtension* ext = Ext(device);
  IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
  }
  if (loc->Parameters.Power.Type == DevicePowerState) {
    BoardSetDevicePower(ext, loc->Parameters.Power.State.DeviceState);
    PoSetPowerState(device, DevicePowerState, loc->Parameters.Power.State);
  } else {
    BoardRequestDevicePower(device, mapSystemState(loc->Parameters.Power.State.SystemState),
                            loc->Parameters.Power.SystemContext);
  }
  PoStartNextPowerIrp(irp);
  return STATUS_SUCCESS;
}

NTSTATUS setPower(DEVICE_OBJECT* device, BoardExtension* ext, IRP* irp) {
  IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
  const bool system = loc->Parameters.Power.Type == SystemPowerState;
  const int requested = system ? static_cast<int>(loc->Parameters.Power.State.SystemState)
                               : static_cast<int>(loc->Parameters.Power.State.DeviceState);
  const int d = system ? mapSystemState(requested) : requested;
  // A smaller number means more power. With the board in D3 (4), PowerSystemWorking maps to D0
  // (1), and 1 < 4 takes this branch: the lower drivers go first and powerUpCompletion does the
  // rest.
  if (d < ext->PowerState) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, powerUpCompletion, nullptr, true, true, true);
    return PoCallDriver(ext->LowerDevice, irp);
  }
  if (d > ext->PowerState) {
    if (system && requested >= PowerSystemHibernate) {
      PoStartNextPowerIrp(irp);
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    }
    if (system) {
      // The nested request puts the board into D3 before the system request moves down the stack.
      const NTSTATUS st = BoardRequestDevicePower(device, static_cast<DEVICE_POWER_STATE>(d),
                                                  loc->Parameters.Power.SystemContext);
      if (!NT_SUCCESS(st)) {
        PoStartNextPowerIrp(irp);
        return CompleteRequest(irp, st);
      }
    } else {
      // On the way down the new state is announced before the hardware leaves the old one, the
      // reverse of the order in powerUpCompletion.
      PoSetPowerState(device, DevicePowerState, loc->Parameters.Power.State);
      BoardSetDevicePower(ext, static_cast<DEVICE_POWER_STATE>(d));
    }
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->LowerDevice, irp);
}
}  // namespace

// Stops completion at this point, so the IRP still belongs to the waiting sender, which reads its
// status and then completes or frees it.
NTSTATUS BoardSignalCompletion(DEVICE_OBJECT*, IRP*, void* context) {
  KeSetEvent(static_cast<KEVENT*>(context), 0, false);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The caller owns the IRP again on return and must complete it. The event lives on this stack, so
// the wait has to last until the completion routine has signalled it.
NTSTATUS BoardForwardAndWait(DEVICE_OBJECT* device, IRP* irp) {
  BoardExtension* ext = Ext(device);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, BoardSignalCompletion, &event, true, true, true);
  NTSTATUS st = IoCallDriver(ext->LowerDevice, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr);
    st = irp->IoStatus.Status;
  }
  return st;
}

NTSTATUS BoardDispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
  BoardExtension* ext = Ext(device);
  IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
  switch (loc->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      const NTSTATUS below = BoardForwardAndWait(device, irp);
      if (!NT_SUCCESS(below)) return CompleteRequest(irp, below);
      CM_RESOURCE_LIST* raw = loc->Parameters.StartDevice.AllocatedResources;
      CM_RESOURCE_LIST* translated = loc->Parameters.StartDevice.AllocatedResourcesTranslated;
      // Missing or empty resource lists are passed as null, which BoardStartDevice treats as no
      // resources.
      const NTSTATUS st =
          BoardStartDevice(device, raw && raw->Count ? &raw->List[0].PartialResourceList : nullptr,
                           translated && translated->Count ? &translated->List[0].PartialResourceList : nullptr);
      return CompleteRequest(irp, st, 0);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
      // Board 0 stays as long as more than one board is counted as started; the same test below
      // makes it report the others as removal relations.
      if (g_StartedDeviceCount > 1 && isDevice0(ext)) return CompleteRequest(irp, STATUS_DEVICE_BUSY, 0);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return passDown(ext, irp);
    case IRP_MN_REMOVE_DEVICE: {
      BoardStopDevice(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      DEVICE_OBJECT* lower = ext->LowerDevice;
      IoSkipCurrentIrpStackLocation(irp);
      const NTSTATUS st = IoCallDriver(lower, irp);
      // Comes last because the lower drivers must have seen the removal first; after it only the
      // saved status is used.
      BoardRemoveDevice(device);
      return st;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return passDown(ext, irp);
    case IRP_MN_STOP_DEVICE: {
      const NTSTATUS st = passDown(ext, irp);
      BoardStopDevice(device);
      return st;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (loc->Parameters.QueryDeviceRelations.Type == RemovalRelations && isDevice0(ext) && g_StartedDeviceCount > 1)
        return removalRelations(ext, irp);
      return passDown(ext, irp);
    default:
      return passDown(ext, irp);
  }
}

NTSTATUS BoardDispatchPower(DEVICE_OBJECT* device, IRP* irp) {
  BoardExtension* ext = Ext(device);
  IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
  if (loc->MinorFunction == IRP_MN_SET_POWER) return setPower(device, ext, irp);
  // Only queries for a device state are judged here; system state queries go to the lower driver.
  if (loc->MinorFunction == IRP_MN_QUERY_POWER && loc->Parameters.Power.Type == DevicePowerState &&
      !IsPowerStateSupported(ext, loc->Parameters.Power.State.DeviceState)) {
    PoStartNextPowerIrp(irp);
    return CompleteRequest(irp, STATUS_POWER_STATE_INVALID, 0);
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->LowerDevice, irp);
}

// Sends a set-power request to the board's own device and waits for it, so it returns only when
// the change is finished or has failed.
NTSTATUS BoardRequestDevicePower(DEVICE_OBJECT* device, DEVICE_POWER_STATE state, ULONG systemContext) {
  BoardExtension* ext = Ext(device);
  if (state == ext->PowerState) return STATUS_SUCCESS;
  IRP* irp = IoAllocateIrp(static_cast<signed char>(device->StackSize + 1), false);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = IRP_MN_SET_POWER;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State.DeviceState = state;
  next->Parameters.Power.SystemContext = systemContext;
  IoSetCompletionRoutine(irp, BoardSignalCompletion, &event, true, true, true);
  NTSTATUS st = PoCallDriver(device, irp);
  if (st == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr);
  // The status is still readable because BoardSignalCompletion kept the IRP alive; for the same
  // reason it must be freed here.
  st = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return st;
}

// PowerState takes the new value whatever SetPciPowerState returns, so a board without the
// capability is still tracked.
void BoardSetDevicePower(BoardExtension* ext, DEVICE_POWER_STATE state) {
  if (state == ext->PowerState) return;
  SetPciPowerState(ext, state);
  ext->PowerState = state;
}

// D0 and D3 are accepted without reading the board. D1 and D2 are optional in PCI and count only
// if the power management capability (id 1) announces them in bits 25 and 26 of its first dword.
bool IsPowerStateSupported(BoardExtension* ext, int state) {
  if (state == PowerDeviceD0 || state == PowerDeviceD3) return true;
  if (state != PowerDeviceD1 && state != PowerDeviceD2) return false;
  const std::uint32_t cap = FindCapability(ext, 1);
  if (!cap) return false;
  std::uint32_t v = 0;
  if (BusConfigRead(ext, cap, &v, 4) != DEV_SUCCESS) return false;
  return state == PowerDeviceD1 ? (v & (1u << 25)) != 0 : (v & (1u << 26)) != 0;
}

DevStatus SetPciPowerState(BoardExtension* ext, int state) {
  const std::uint32_t cap = FindCapability(ext, 1);
  if (!cap) return DEV_UNKNOWN_REQUEST;
  if (!IsPowerStateSupported(ext, state)) return DEV_POWER_STATE_UNSUPPORTED;
  std::uint32_t v = 0;
  BusConfigRead(ext, cap + 4, &v, 4);
  // The enumeration starts at D0 = 1 but the PCI field at 0, so D3 (4) is written as 3; a register
  // value of 0x8 becomes 0xB.
  v = (v & ~3u) | static_cast<std::uint32_t>(state - 1);
  BusConfigWrite(ext, cap + 4, v);
  return DEV_SUCCESS;
}

}  // namespace vdx
