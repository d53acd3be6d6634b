// Device start and stop, and the support routines the other parts share.
#include <cstring>

#include "drv/Driver.h"

namespace vdx {

namespace {
// Brings a board into service from its assigned resources and takes it down again, with helpers
// for BAR mapping, DMA common buffers, PCI configuration data and request completion. Start
// matches each resource to a BAR, maps memory, connects the interrupt and then allocates DMA
// memory. Stop releases these in an order where nothing loses what it still depends on, and clears
// pointers as it goes so that it can run again on the same board. The count of started boards is
// shared by all boards and decides which one sets up the global buffer.
constexpr std::uint64_t kMdlPiece = 0x3DF8000;
}

// Compares only the low 32 bits, with the flag bits of each BAR masked off: two for I/O, four for
// memory. A BAR reading 0xE001 thus matches address 0xE000. The result is 0xFF when none matches.
std::uint8_t FindBarIndex(BoardExtension*, std::uint64_t address, const std::uint32_t bars[6]) {
  const std::uint32_t a = static_cast<std::uint32_t>(address);
  for (int i = 0; i < 6; ++i) {
    const std::uint32_t mask = (bars[i] & 1) ? ~3u : ~0xFu;
    if ((bars[i] & mask) == a) return static_cast<std::uint8_t>(i);
  }
  return 0xFF;
}

NTSTATUS MapMemoryBar(BoardExtension* ext, int bar) {
  BarRecord& b = ext->Bars[bar];
  PHYSICAL_ADDRESS pa{static_cast<std::int64_t>(b.PhysicalAddress)};
  b.KernelAddress = MmMapIoSpace(pa, b.Size, b.Prefetchable ? MmWriteCombined : MmNonCached);
  if (!b.KernelAddress) return STATUS_INSUFFICIENT_RESOURCES;
  MDL* last = nullptr;
  // A large BAR is described by a chain of MDLs in ascending order. For a size of 0x8000000 there
  // are two full pieces and a last one of 0x410000 bytes.
  for (std::uint64_t off = 0; off < b.Size; off += kMdlPiece) {
    const std::uint64_t piece = b.Size - off < kMdlPiece ? b.Size - off : kMdlPiece;
    MDL* m = IoAllocateMdl(static_cast<char*>(b.KernelAddress) + off, static_cast<ULONG>(piece), false, false, nullptr);
    if (!m) {
      // A partial chain would describe only the front of the BAR, so all pieces are freed and
      // MdlChain ends up null.
      while (b.MdlChain) {
        MDL* next = b.MdlChain->Next;
        IoFreeMdl(b.MdlChain);
        b.MdlChain = next;
      }
      return STATUS_SUCCESS;  // the kernel mapping stays; the BAR cannot be mapped into processes
    }
    // Fills in the pages from the existing kernel mapping without locking them, so IoFreeMdl alone
    // is enough later.
    MmBuildMdlForNonPagedPool(m);
    if (last)
      last->Next = m;
    else
      b.MdlChain = m;
    last = m;
  }
  return STATUS_SUCCESS;
}

// The MDLs describe the kernel mapping, so they go before it. Cleared pointers make a second call
// harmless for BARs already released.
void UnmapMemoryBars(BoardExtension* ext) {
  for (BarRecord& b : ext->Bars) {
    if (b.IsIoSpace || b.PhysicalAddress == 0) continue;
    while (b.MdlChain) {
      MDL* next = b.MdlChain->Next;
      IoFreeMdl(b.MdlChain);
      b.MdlChain = next;
    }
    if (b.KernelAddress) {
      MmUnmapIoSpace(b.KernelAddress, b.Size);
      b.KernelAddress = nullptr;
    }
  }
}

// The caller sets Size and CacheEnabled beforehand. On failure the result is null and the record's
// two address fields keep their old values.
void* CommonBufferAllocate(BoardExtension* ext, CommonBufferRecord* r) {
  if (!ext->DmaAdapter) return nullptr;
  PHYSICAL_ADDRESS logical{0};
  r->KernelAddress =
      ext->DmaAdapter->DmaOperations->AllocateCommonBuffer(ext->DmaAdapter, r->Size, &logical, r->CacheEnabled != 0);
  if (r->KernelAddress) {
    r->PhysicalAddress = r->BusAddress = static_cast<std::uint64_t>(logical.QuadPart);
    std::memset(r->KernelAddress, 0, r->Size);
  }
  return r->KernelAddress;
}

// Size, bus address and cache setting must still be those of the allocation. The record is wiped
// afterwards, Size included, so it must be filled in again before reuse.
void CommonBufferFree(BoardExtension* ext, CommonBufferRecord* r) {
  if (!ext->DmaAdapter) return;
  ext->DmaAdapter->DmaOperations->FreeCommonBuffer(ext->DmaAdapter, r->Size,
                                                  PHYSICAL_ADDRESS{static_cast<std::int64_t>(r->BusAddress)},
                                                  r->KernelAddress, r->CacheEnabled != 0);
  std::memset(r, 0, sizeof *r);
}

// Each configuration dword holds two ids, the vendor in the low half: 0x12345678 gives vendor
// 0x5678 and device 0x1234. Clearing v between reads keeps one dword from leaking into the next.
void ReadDeviceIdentity(BoardExtension* ext) {
  std::uint32_t v = 0;
  BusConfigRead(ext, 0, &v, 4);
  ext->Key.VendorId = static_cast<std::uint16_t>(v);
  ext->Key.DeviceId = static_cast<std::uint16_t>(v >> 16);
  v = 0;
  BusConfigRead(ext, 0x2C, &v, 4);
  ext->Key.SubVendorId = static_cast<std::uint16_t>(v);
  ext->Key.SubDeviceId = static_cast<std::uint16_t>(v >> 16);
  v = 0;
  BusConfigRead(ext, 8, &v, 4);
  ext->Key.Revision = static_cast<std::uint8_t>(v);
}

// Walks the PCI capability list and returns the configuration offset of the entry, or 0 if it is
// absent or a read fails. In each entry the low byte is the id and the next byte the offset of the
// following entry: 0x4803 is id 3, followed by the entry at 0x48.
std::uint32_t FindCapability(BoardExtension* ext, std::uint8_t id) {
  std::uint32_t v = 0xFFFFFFFFu;
  BusConfigRead(ext, 0x34, &v, 4);
  if (v == 0xFFFFFFFFu) return 0;
  std::uint32_t offset = v & 0xFFFF;
  // A damaged list whose pointers never reach 0 ends after as many steps as 256 bytes can hold.
  for (int guard = 0; offset != 0 && guard < 64; ++guard) {
    std::uint32_t cap = 0;
    if (BusConfigRead(ext, offset, &cap, 4) != DEV_SUCCESS) return 0;
    if ((cap & 0xFF) == id) return offset;
    offset = (cap >> 8) & 0xFF;
  }
  return 0;
}

void DelayMs(std::uint32_t ms) {
  LARGE_INTEGER interval;
  // A negative interval is relative and counts units of 100 ns, so 5 ms becomes -50000. The
  // product must fit a signed 32-bit value, which limits ms to 214748.
  interval.QuadPart = -static_cast<std::int64_t>(static_cast<std::int32_t>(ms * 10000u));
  KeDelayExecutionThread(KernelMode, true, &interval);
}

// Leaves IoStatus.Information as it is, unlike the overload below. The IRP must not be touched
// after either call, hence the status is returned from the parameter.
NTSTATUS CompleteRequest(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS CompleteRequest(IRP* irp, NTSTATUS status, std::uintptr_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS BoardStartDevice(DEVICE_OBJECT* device, CM_PARTIAL_RESOURCE_LIST* raw, CM_PARTIAL_RESOURCE_LIST* translated) {
  BoardExtension* ext = Ext(device);
  std::uint32_t bars[6] = {};
  BusConfigRead(ext, 0x10, bars, sizeof bars);
  FillDeviceLocation(ext->PhysicalDevice, ext, bars[0]);

  bool haveInterrupt = false;
  ULONG level = 0, vector = 0;
  KAFFINITY affinity = 0;
  KINTERRUPT_MODE mode = LevelSensitive;
  // The two lists are read in parallel by index, so only entries present in both are used.
  const ULONG count = raw && translated ? (raw->Count < translated->Count ? raw->Count : translated->Count) : 0;
  for (ULONG i = 0; i < count; ++i) {
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& r = raw->PartialDescriptors[i];
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& t = translated->PartialDescriptors[i];
    if (r.Type == CmResourceTypePort || r.Type == CmResourceTypeMemory) {
      // Translation can turn a port into memory, so each descriptor is read by its own type. The
      // raw address is matched against the BARs; the translated one is what gets mapped.
      const auto& rr = r.Type == CmResourceTypePort ? r.Port : r.Memory;
      const auto& tr = t.Type == CmResourceTypePort ? t.Port : t.Memory;
      const std::uint8_t bar = FindBarIndex(ext, static_cast<std::uint64_t>(rr.Start.QuadPart), bars);
      if (bar == 0xFF) continue;
      BarRecord& b = ext->Bars[bar];
      b.BusAddress = static_cast<std::uint32_t>(rr.Start.QuadPart);
      b.PhysicalAddress = static_cast<std::uint64_t>(tr.Start.QuadPart);
      b.Size = tr.Length;
      if (t.Type == CmResourceTypePort) b.IsIoSpace = 1;
      if (t.Type == CmResourceTypeMemory) {
        if (t.Flags & CM_RESOURCE_MEMORY_PREFETCHABLE) b.Prefetchable = 1;
        MapMemoryBar(ext, bar);
      }
    } else if (r.Type == CmResourceTypeInterrupt) {
      haveInterrupt = true;
      level = t.Interrupt.Level & 0xFF;
      vector = t.Interrupt.Vector;
      affinity = t.Interrupt.Affinity;
      mode = r.Flags == CM_RESOURCE_INTERRUPT_LATCHED ? Latched : LevelSensitive;
    }
  }
  // Mapping results are not checked in the loop, because only BAR 0 is indispensable.
  if (!ext->Bars[0].KernelAddress) {
    DbgPrint("ERROR - BAR 0 mapping is required for register access\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ext->BoardRegs = static_cast<volatile std::uint32_t*>(ext->Bars[2].KernelAddress);
  ext->MonitorEvent = nullptr;
  ReadDeviceIdentity(ext);
  GetChipIdentity(ext, &ext->Key, &ext->ChipType, &ext->ChipRevision);
  // The board's interrupt is off until the ISR is connected, and is then enabled in
  // synchronization with that ISR. A failed connection does not fail the start; Interrupt stays
  // null and BoardStopDevice skips it.
  DisablePciInterrupt(ext);
  if (haveInterrupt) {
    const NTSTATUS st = IoConnectInterrupt(&ext->Interrupt, BoardIsr, ext, nullptr, vector, static_cast<KIRQL>(level),
                                           static_cast<KIRQL>(level), mode, true, affinity, false);
    if (!NT_SUCCESS(st)) {
      DbgPrint("ERROR - Unable to install ISR\n");
      ext->Interrupt = nullptr;
    } else {
      KeSynchronizeExecution(ext->Interrupt, EnablePciInterrupt, ext);
    }
  }
  BoardGetDmaAdapter(ext);
  ext->DmaChannels[0].DescriptorBuffer.Size = 0x40000;
  ext->DmaChannels[0].DescriptorBuffer.CacheEnabled = 0;
  CommonBufferAllocate(ext, &ext->DmaChannels[0].DescriptorBuffer);
  // The count is raised only further down, so the first board to start sees 0 here and becomes the
  // owner of the global buffer.
  if (g_StartedDeviceCount == 0) {
    if (g_GlobalCommonBufferSize != 0) {
      PhysBufferDesc desc{};
      desc.Size = g_GlobalCommonBufferSize;
      PhysBufferAllocate(ext, &desc, true, ext);
    }
    IoInvalidateDeviceRelations(ext->PhysicalDevice, RemovalRelations);
  }
  InterlockedIncrement(&g_StartedDeviceCount);
  // Remembers that this board is in the count, so that stop followed by remove lowers it only
  // once.
  ext->Counted = 1;
  return STATUS_SUCCESS;
}

void BoardStopDevice(DEVICE_OBJECT* device) {
  BoardExtension* ext = Ext(device);
  // What handles still hold of the board's hardware ends here, before the buffers and windows it
  // uses go: running transfers are aborted and their buffers unlocked, mappings into processes
  // removed, and the handles' physical buffers freed with the adapter that holds them.
  for (int ch = 0; ch < 2; ++ch)
    if (ext->DmaChannels[ch].Open && ext->Bars[0].KernelAddress) DmaChannelClose(ext, ch, false);
  ReleaseOwnerMappings(ext, nullptr);
  ReleaseOwnerBuffers(ext, nullptr);
  // Must come before BoardPutDmaAdapter, since CommonBufferFree does nothing without an adapter.
  for (int ch = 0; ch < 2; ++ch)
    if (ext->DmaChannels[ch].DescriptorBuffer.KernelAddress) CommonBufferFree(ext, &ext->DmaChannels[ch].DescriptorBuffer);
  KEVENT* monitor = nullptr;
  {
    KIRQL old;
    KeAcquireSpinLock(&ext->MonitorLock, &old);
    // Taking and clearing the pointer under the lock ensures that its reference is dropped only
    // once.
    monitor = ext->MonitorEvent;
    ext->MonitorEvent = nullptr;
    KeReleaseSpinLock(&ext->MonitorLock, old);
  }
  if (monitor) ObDereferenceObject(monitor);
  if (ext->Interrupt) {
    // The source is silenced before the ISR is disconnected, so the board does not raise an
    // interrupt that no longer has a handler here.
    KeSynchronizeExecution(ext->Interrupt, DisablePciInterrupt, ext);
    IoDisconnectInterrupt(ext->Interrupt);
    ext->Interrupt = nullptr;
  }
  // A DPC the last interrupt queued must not reach the windows and buffers freed below.
  KeFlushQueuedDpcs();
  // Only the board that owns the global buffer frees it, while its DMA adapter still exists.
  if (g_GlobalCommonBuffer && g_GlobalCommonBuffer->Owner == ext) {
    PhysBufferFree(ext, g_GlobalCommonBuffer->BusAddress, ext);
    g_GlobalCommonBuffer = nullptr;
  }
  BoardPutDmaAdapter(ext);
  UnmapMemoryBars(ext);
  ext->BoardRegs = nullptr;
  if (ext->Counted) {
    InterlockedDecrement(&g_StartedDeviceCount);
    ext->Counted = 0;
  }
}

}  // namespace vdx
