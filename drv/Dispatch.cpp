// The device-control dispatcher, create, close, clean-up and the system-control pass-down.
#include <cstring>

#include "drv/Driver.h"

namespace vdx {

namespace {
constexpr std::uint32_t kRequestBytes = sizeof(BoardRequest);

// Codes that reach the bridge through BAR 0 and therefore need a started device (the BAR block
// transfers answer that case themselves).
bool needsHardware(std::uint32_t code) {
  switch (code) {
    case BOARD_IOCTL_CHIP_TYPE:
    case BOARD_IOCTL_CHIP_RESET:
    case BOARD_IOCTL_REGISTER_READ:
    case BOARD_IOCTL_REGISTER_WRITE:
    case BOARD_IOCTL_REGISTER_READ_ALT:
    case BOARD_IOCTL_REGISTER_WRITE_ALT:
    case BOARD_IOCTL_VPD_READ:
    case BOARD_IOCTL_VPD_WRITE:
    case BOARD_IOCTL_EEPROM_PRESENT:
    case BOARD_IOCTL_EEPROM_PROBE:
    case BOARD_IOCTL_EEPROM_READ32:
    case BOARD_IOCTL_EEPROM_WRITE32:
    case BOARD_IOCTL_EEPROM_READ16:
    case BOARD_IOCTL_EEPROM_WRITE16:
    case BOARD_IOCTL_INTR_ENABLE:
    case BOARD_IOCTL_INTR_DISABLE:
    case BOARD_IOCTL_DMA_CONTROL:
    case BOARD_IOCTL_DMA_STATUS:
    case BOARD_IOCTL_DMA_OPEN:
    case BOARD_IOCTL_DMA_BLOCK_TRANSFER:
    case BOARD_IOCTL_DMA_USER_TRANSFER:
    case BOARD_IOCTL_DMA_CLOSE:
    case BOARD_IOCTL_PREPARE_CAPTURE:
    case BOARD_IOCTL_ARM_CAPTURE:
      return true;
    default:
      return false;
  }
}

// Lists the codes that are answered with DEV_POWERED_DOWN, without being run, while the device is
// in a state deeper than D2. It is kept apart from needsHardware and differs from it: the BAR
// block transfers, for example, appear only here. A new code has to be considered for both lists.
bool answersPoweredDown(std::uint32_t code) {
  switch (code) {
    case BOARD_IOCTL_CHIP_TYPE:
    case BOARD_IOCTL_REGISTER_READ:
    case BOARD_IOCTL_REGISTER_WRITE:
    case BOARD_IOCTL_REGISTER_READ_ALT:
    case BOARD_IOCTL_REGISTER_WRITE_ALT:
    case BOARD_IOCTL_BAR_BLOCK_READ:
    case BOARD_IOCTL_BAR_BLOCK_WRITE:
    case BOARD_IOCTL_EEPROM_PRESENT:
    case BOARD_IOCTL_EEPROM_PROBE:
    case BOARD_IOCTL_EEPROM_READ32:
    case BOARD_IOCTL_EEPROM_WRITE32:
    case BOARD_IOCTL_EEPROM_READ16:
    case BOARD_IOCTL_EEPROM_WRITE16:
    case BOARD_IOCTL_INTR_ENABLE:
    case BOARD_IOCTL_INTR_DISABLE:
    case BOARD_IOCTL_DMA_CONTROL:
    case BOARD_IOCTL_DMA_STATUS:
    case BOARD_IOCTL_DMA_OPEN:
    case BOARD_IOCTL_DMA_BLOCK_TRANSFER:
    case BOARD_IOCTL_DMA_USER_TRANSFER:
    case BOARD_IOCTL_DMA_CLOSE:
      return true;
    default:
      return false;
  }
}

// Takes over the caller's reference to event and drops the one held for the previous event; null
// just clears it. The swap happens under MonitorLock, the dereference after it.
void setMonitorEvent(BoardExtension* ext, KEVENT* event) {
  KEVENT* old;
  KIRQL irql;
  KeAcquireSpinLock(&ext->MonitorLock, &irql);
  old = ext->MonitorEvent;
  ext->MonitorEvent = event;
  KeReleaseSpinLock(&ext->MonitorLock, irql);
  // The DPC signals the event only under the lock, so the old one is out of its reach now.
  if (old) ObDereferenceObject(old);
}

// Runs one request whose inputs and results share the same block, so a case must read its inputs
// before it overwrites them. The outcome goes into r->Status. owner is the file object of the
// calling handle and decides which mappings, buffers, notifications and DMA channels the request
// may touch.
void handle(BoardExtension* ext, BoardRequest* r, std::uint32_t code, void* owner) {
  switch (code) {
    case BOARD_IOCTL_DRIVER_VERSION:
      r->Param0 = kDriverVersion;
      return;
    case BOARD_IOCTL_COMMON_BUFFER_PROPERTIES: {
      r->Status = DEV_SUCCESS;
      PhysBufferDesc d;
      std::memcpy(&d, r->Data, sizeof d);
      const CommonBufferRecord* g = g_GlobalCommonBuffer;
      // Without a global buffer the three fields come back as zero and the request still succeeds,
      // so the caller has to look at Size.
      d.BusAddress = g ? g->BusAddress : 0;
      d.PhysicalAddress = g ? g->PhysicalAddress : 0;
      d.Size = g ? g->Size : 0;
      std::memcpy(r->Data, &d, sizeof d);
      return;
    }
    case BOARD_IOCTL_SET_MONITOR_EVENT: {
      // The previous event goes first, so a bad handle leaves the device with no monitor event
      // rather than the old one.
      setMonitorEvent(ext, nullptr);
      void* event = nullptr;
      const HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(r->Param0)));
      // UserMode makes the object manager check the handle's type and access rights. The reference
      // it takes keeps the event alive after the caller closes the handle, until setMonitorEvent
      // replaces or clears it.
      const NTSTATUS st = ObReferenceObjectByHandle(h, EVENT_MODIFY_STATE, ObjectKind::Event, UserMode, &event);
      if (NT_SUCCESS(st)) setMonitorEvent(ext, static_cast<KEVENT*>(event));
      // This is the NTSTATUS of the handle lookup, not one of the DEV_ codes the other cases
      // store.
      r->Status = static_cast<std::uint32_t>(st);
      return;
    }
    case BOARD_IOCTL_RELEASE_MONITOR_EVENT:
      setMonitorEvent(ext, nullptr);
      r->Status = DEV_SUCCESS;
      return;
    case BOARD_IOCTL_CHIP_TYPE: r->Status = ChipTypeRequest(ext, r); return;
    case BOARD_IOCTL_PORT_PROPERTIES: r->Status = PortProperties(ext, r); return;
    case BOARD_IOCTL_CHIP_RESET: r->Status = ChipReset(ext); return;
    case BOARD_IOCTL_FIND_DEVICE: r->Status = FindDevice(ext, r); return;
    case BOARD_IOCTL_BAR_PROPERTIES: r->Status = BarProperties(ext, r); return;
    case BOARD_IOCTL_BAR_MAP: r->Status = BarMap(ext, r, owner); return;
    // Param1 is the address BarMap returned there; the mapping is found only for the same owner.
    case BOARD_IOCTL_BAR_UNMAP: r->Status = BarUnmap(ext, r->Param1, owner); return;
    case BOARD_IOCTL_PCI_CONFIG_READ:
    case BOARD_IOCTL_PCI_CONFIG_READ_ALT: {
      std::uint32_t v = 0;
      const DevStatus st = PciConfigRead(ext, r->Key.Bus, r->Key.Slot, r->Key.Function,
                                         static_cast<std::uint16_t>(r->Param0), &v);
      // The value is also delivered with DEV_UNKNOWN_REQUEST, as 0 if PciConfigRead stored
      // nothing. After other failures Param1 stays as the caller sent it. Only the low 32 bits are
      // replaced.
      if (st == DEV_SUCCESS || st == DEV_UNKNOWN_REQUEST) r->Param1 = (r->Param1 & ~0xFFFFFFFFull) | v;
      r->Status = st;
      return;
    }
    case BOARD_IOCTL_PCI_CONFIG_WRITE:
    case BOARD_IOCTL_PCI_CONFIG_WRITE_ALT:
      r->Status = PciConfigWrite(ext, r->Key.Bus, r->Key.Slot, r->Key.Function, static_cast<std::uint16_t>(r->Param0),
                                 static_cast<std::uint32_t>(r->Param1));
      return;
    case BOARD_IOCTL_REGISTER_READ:
    case BOARD_IOCTL_REGISTER_READ_ALT:
      // RegisterRead sets r->Status itself. Here the whole of Param1 is overwritten, with 0 when
      // the offset is refused.
      r->Param1 = RegisterRead(ext, r, code == BOARD_IOCTL_REGISTER_READ ? 1 : 0);
      return;
    case BOARD_IOCTL_REGISTER_WRITE:
    case BOARD_IOCTL_REGISTER_WRITE_ALT:
      r->Status = RegisterWrite(ext, r, code == BOARD_IOCTL_REGISTER_WRITE ? 1 : 0);
      return;
    case BOARD_IOCTL_PHYS_BUFFER_ALLOCATE:
    case BOARD_IOCTL_PHYS_BUFFER_FREE:
    case BOARD_IOCTL_PHYS_BUFFER_MAP:
    case BOARD_IOCTL_PHYS_BUFFER_UNMAP: {
      // Worked on as a local copy, which the handlers can fill in before it goes back into the raw
      // Data bytes.
      PhysBufferDesc d;
      std::memcpy(&d, r->Data, sizeof d);
      if (code == BOARD_IOCTL_PHYS_BUFFER_ALLOCATE)
        r->Status = PhysBufferAllocate(ext, &d, static_cast<std::uint8_t>(r->Param0) != 0, owner);
      else if (code == BOARD_IOCTL_PHYS_BUFFER_FREE)
        r->Status = PhysBufferFree(ext, d.BusAddress, owner);
      else if (code == BOARD_IOCTL_PHYS_BUFFER_MAP)
        r->Status = PhysBufferMap(ext, &d, owner);
      else
        r->Status = PhysBufferUnmap(ext, &d, owner);
      // Copied back whatever the status. Allocation returns 28 bytes of the descriptor, the others
      // only the first 8, so the rest of the caller's data stays as it was sent.
      std::memcpy(r->Data, &d, code == BOARD_IOCTL_PHYS_BUFFER_ALLOCATE ? 28 : 8);
      return;
    }
    case BOARD_IOCTL_PORT_BLOCK_READ: r->Status = PortBlockTransfer(ext, r, true); return;
    case BOARD_IOCTL_PORT_BLOCK_WRITE: r->Status = PortBlockTransfer(ext, r, false); return;
    case BOARD_IOCTL_BAR_BLOCK_READ: r->Status = BarBlockTransfer(ext, r, true); return;
    case BOARD_IOCTL_BAR_BLOCK_WRITE: r->Status = BarBlockTransfer(ext, r, false); return;
    case BOARD_IOCTL_VPD_READ: {
      std::uint32_t v = 0;
      r->Status = VpdRead(ext, static_cast<std::uint16_t>(r->Param0), &v);
      // Unlike the configuration read above, this withholds the value for DEV_UNKNOWN_REQUEST
      // alone; after other failures the caller receives whatever v holds, at least the initial 0.
      if (r->Status != DEV_UNKNOWN_REQUEST) r->Param1 = (r->Param1 & ~0xFFFFFFFFull) | v;
      return;
    }
    case BOARD_IOCTL_VPD_WRITE:
      r->Status = VpdWrite(ext, static_cast<std::uint16_t>(r->Param0), static_cast<std::uint32_t>(r->Param1));
      return;
    case BOARD_IOCTL_EEPROM_PRESENT: r->Status = EepromPresentRequest(ext, r); return;
    case BOARD_IOCTL_EEPROM_PROBE: r->Status = EepromProbe(ext, r); return;
    case BOARD_IOCTL_EEPROM_READ32: {
      std::uint32_t v = 0;
      r->Status = EepromReadDword(ext, static_cast<std::uint16_t>(r->Param0), &v);
      // Stored without looking at the status, so after a failure Param1 holds v's initial 0 unless
      // EepromReadDword changed it.
      r->Param1 = (r->Param1 & ~0xFFFFFFFFull) | v;
      return;
    }
    case BOARD_IOCTL_EEPROM_WRITE32:
      r->Status = EepromWriteDword(ext, static_cast<std::uint16_t>(r->Param0), static_cast<std::uint32_t>(r->Param1));
      return;
    case BOARD_IOCTL_EEPROM_READ16: {
      std::uint16_t v = 0;
      r->Status = EepromRead16(ext, static_cast<std::uint16_t>(r->Param0), &v);
      // Replaces 16 bits only: a Param1 of 0x12345678 and a word of 0xABCD give 0x1234ABCD.
      r->Param1 = (r->Param1 & ~0xFFFFull) | v;
      return;
    }
    case BOARD_IOCTL_EEPROM_WRITE16:
      r->Status = EepromWrite16(ext, static_cast<std::uint16_t>(r->Param0), static_cast<std::uint16_t>(r->Param1));
      return;
    case BOARD_IOCTL_INTR_ENABLE: r->Status = IntrEnable(ext, r); return;
    case BOARD_IOCTL_INTR_DISABLE: r->Status = IntrDisable(ext, r); return;
    case BOARD_IOCTL_NOTIFY_REGISTER: r->Status = NotifyRegister(ext, r, owner); return;
    case BOARD_IOCTL_NOTIFY_CANCEL: r->Status = NotifyCancel(ext, r->Param0, owner); return;
    case BOARD_IOCTL_NOTIFY_STATUS: r->Status = NotifyStatus(ext, r, owner); return;
    case BOARD_IOCTL_DMA_CONTROL: r->Status = DmaControl(ext, r, owner); return;
    case BOARD_IOCTL_DMA_STATUS: r->Status = DmaStatus(ext, r); return;
    case BOARD_IOCTL_DMA_OPEN: r->Status = DmaOpen(ext, r, owner); return;
    case BOARD_IOCTL_DMA_BLOCK_TRANSFER: r->Status = DmaBlockTransfer(ext, r, owner); return;
    case BOARD_IOCTL_DMA_USER_TRANSFER: r->Status = DmaUserTransfer(ext, r, owner); return;
    case BOARD_IOCTL_DMA_CLOSE: r->Status = DmaCloseRequest(ext, r, owner); return;
    case BOARD_IOCTL_PREPARE_CAPTURE: r->Status = BoardPrepareCapture(ext, r); return;
    case BOARD_IOCTL_ARM_CAPTURE: r->Status = BoardArmCapture(ext, r); return;
    default:
      r->Status = DEV_UNKNOWN_REQUEST;  // no handler: the unnamed codes and every code not listed
      return;
  }
}
}  // namespace

// Serves a buffered request: SystemBuffer is both input and output. There are two levels of
// result. The IRP fails only if the block is absent or too short; otherwise it completes with
// STATUS_SUCCESS, and the caller must read the request's own outcome from r->Status.
NTSTATUS BoardDispatchControl(DEVICE_OBJECT* device, IRP* irp) {
  BoardExtension* ext = Ext(device);
  IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
  auto* r = static_cast<BoardRequest*>(irp->AssociatedIrp.SystemBuffer);
  const std::uint32_t code = loc->Parameters.DeviceIoControl.IoControlCode;
  // A block shorter than the request block is neither read nor written.
  if (!r || loc->Parameters.DeviceIoControl.InputBufferLength < kRequestBytes ||
      loc->Parameters.DeviceIoControl.OutputBufferLength < kRequestBytes)
    return CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  irp->IoStatus.Information = kRequestBytes;
  // Power is tested before the BAR 0 mapping, so a listed code on a sleeping device gets
  // DEV_POWERED_DOWN whether or not the registers are mapped.
  if (ext->PowerState > PowerDeviceD2 && answersPoweredDown(code)) {
    r->Status = DEV_POWERED_DOWN;
  } else if (needsHardware(code) && !ext->Bars[0].KernelAddress) {
    // Not started: no register is touched.
    r->Status = DEV_INVALID_OBJECT;
  } else {
    // The file object stands for the open handle. BoardDispatchCleanup releases by the same
    // pointer, so whatever a handler records as owner must be this value.
    handle(ext, r, code, loc->FileObject);
  }
  return CompleteRequest(irp, STATUS_SUCCESS, kRequestBytes);
}

// Opening sets up no state for the handle, and closing has nothing left to release:
// BoardDispatchCleanup runs earlier, when the last handle to the file object is closed.
NTSTATUS BoardDispatchCreateClose(DEVICE_OBJECT*, IRP* irp) { return CompleteRequest(irp, STATUS_SUCCESS, 0); }

// Closes the channels this handle left open, aborting a running transfer instead of refusing as
// DmaCloseRequest does. Ownership is read under the lock, but the lock is dropped before
// DmaChannelClose, which acquires it again; a spin lock taken twice by one processor would hang.
void CloseOwnerDmaChannels(BoardExtension* ext, void* owner) {
  for (int ch = 0; ch < 2; ++ch) {
    KIRQL old;
    KeAcquireSpinLock(&ext->DmaChannelLock, &old);
    const bool mine = ext->DmaChannels[ch].Open && ext->DmaChannels[ch].Owner == owner;
    KeReleaseSpinLock(&ext->DmaChannelLock, old);
    // DmaChannelClose reads the bridge's registers, which are reachable only while BAR 0 is
    // mapped.
    if (mine && ext->Bars[0].KernelAddress) DmaChannelClose(ext, ch, false);
  }
}

// Removes the BAR mappings of one owner, or of all owners when owner is null. Each pass takes one
// mapping and starts again from the list head, because BarUnmap needs the lock itself and the list
// may change while it is free.
void ReleaseOwnerMappings(BoardExtension* ext, void* owner) {
  for (;;) {
    KIRQL old;
    KeAcquireSpinLock(&ext->UserMappingsLock, &old);
    UserMapping* found = nullptr;
    for (LIST_ENTRY* e = ext->UserMappings.Flink; e != &ext->UserMappings; e = e->Flink) {
      auto* m = CONTAINING_RECORD(e, UserMapping, Links);
      if (!owner || m->Owner == owner) {
        found = m;
        break;
      }
    }
    // Copied while the lock is held, since the record may be freed once it is released. The
    // mapping's own owner is passed on because BarUnmap compares owners exactly, and a null owner
    // here would match nothing.
    void* mappingOwner = found ? found->Owner : nullptr;
    const std::uint64_t address = found ? reinterpret_cast<std::uintptr_t>(found->UserAddresses[0]) : 0;
    KeReleaseSpinLock(&ext->UserMappingsLock, old);
    // A failure ends the loop; going on could pick the same entry for ever.
    if (!found || BarUnmap(ext, address, mappingOwner) != DEV_SUCCESS) return;
  }
}

// Does for the mappings of one common buffer what ReleaseOwnerMappings does for BARs, with the
// buffer's own list and lock. The buffer itself stays allocated. A missing or empty record returns
// before its lock or list is touched.
void ReleaseBufferMappings(BoardExtension*, CommonBufferRecord* record, void* owner) {
  if (!record || record->Size == 0) return;
  for (;;) {
    KIRQL old;
    KeAcquireSpinLock(&record->MappingLock, &old);
    UserMapping* found = nullptr;
    for (LIST_ENTRY* e = record->Mappings.Flink; e != &record->Mappings; e = e->Flink) {
      auto* m = CONTAINING_RECORD(e, UserMapping, Links);
      if (!owner || m->Owner == owner) {
        found = m;
        break;
      }
    }
    PhysBufferDesc d{};
    void* mappingOwner = nullptr;
    if (found) {
      // The bus address names the buffer and the user address the single mapping to remove.
      d.BusAddress = record->BusAddress;
      d.UserAddress = reinterpret_cast<std::uintptr_t>(found->UserAddresses[0]);
      mappingOwner = found->Owner;
    }
    KeReleaseSpinLock(&record->MappingLock, old);
    if (!found || UnmapBufferMapping(record, &d, mappingOwner) != DEV_SUCCESS) return;
  }
}

// Frees physical buffers one per pass, with the same restart from the head and the same stop on
// failure as the mapping loops.
void ReleaseOwnerBuffers(BoardExtension* ext, void* owner) {
  for (;;) {
    KIRQL old;
    KeAcquireSpinLock(&ext->PhysBuffersLock, &old);
    CommonBufferRecord* found = nullptr;
    for (LIST_ENTRY* e = ext->PhysBuffers.Flink; e != &ext->PhysBuffers; e = e->Flink) {
      auto* b = CONTAINING_RECORD(e, CommonBufferRecord, Links);
      // Without an owner: every handle's buffer, the device's global common buffer excepted.
      if (owner ? b->Owner == owner : b->Owner != ext) {
        found = b;
        break;
      }
    }
    // The bus address and owner are what PhysBufferFree looks the buffer up by, so the record
    // pointer is not used after the lock is released.
    const std::uint64_t bus = found ? found->BusAddress : 0;
    void* bufferOwner = found ? found->Owner : nullptr;
    KeReleaseSpinLock(&ext->PhysBuffersLock, old);
    if (!found || PhysBufferFree(ext, bus, bufferOwner) != DEV_SUCCESS) return;
  }
}

NTSTATUS BoardDispatchCleanup(DEVICE_OBJECT* device, IRP* irp) {
  BoardExtension* ext = Ext(device);
  void* owner = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // To the release functions a null owner means everybody, so a request without a file object must
  // not reach them.
  if (owner) {
    // The DMA channels go first: a running transfer could otherwise still write into a buffer that
    // ReleaseOwnerBuffers frees at the end. The global common buffer outlives the handle, so only
    // this owner's mappings of it are removed.
    CloseOwnerDmaChannels(ext, owner);
    NotifyCancel(ext, 0, owner);
    ReleaseOwnerMappings(ext, owner);
    ReleaseBufferMappings(ext, g_GlobalCommonBuffer, owner);
    ReleaseOwnerBuffers(ext, owner);
  }
  return CompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS BoardDispatchSystemControl(DEVICE_OBJECT* device, IRP* irp) {
  // The lower driver gets this same stack location and completes the IRP, so it must not be
  // completed or touched here afterwards.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(Ext(device)->LowerDevice, irp);
}

}  // namespace vdx
