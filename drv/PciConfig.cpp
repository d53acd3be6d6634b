// PCI configuration access: the board's own space through the bus driver, any device's space through
// mechanism 1 or the memory-mapped configuration space, and the board's bus location.
#include <cstring>

#include "drv/Driver.h"

namespace vdx {

namespace {
// Reads and writes PCI configuration space in three ways. The board's own space goes through the
// bus driver as a PnP request; other accesses use the I/O ports for offsets below 256 and the
// memory-mapped space above. The memory-mapped base is searched in the ACPI tables on the first
// access that needs it and kept in one global until ResetEcamBase clears it. FillDeviceLocation
// finds the bus, slot and function that PciConfigWrite later compares with.
struct Ecam {
  std::uint64_t value;  // 0: not searched; all ones: none; else the base
  std::uint8_t startBus, endBus;
};
Ecam g_Ecam{0, 0, 0};

std::uint32_t physicalRead(std::uint64_t address, int width) {
  // An unsupported width gives 0, while a failed mapping gives all ones, as an absent device
  // would.
  if (width != 1 && width != 2 && width != 4) return 0;
  void* p = MmMapIoSpace(PHYSICAL_ADDRESS{static_cast<std::int64_t>(address)}, 4, MmNonCached);
  if (!p) return 0xFFFFFFFFu;
  std::uint32_t v;
  if (width == 4) {
    v = READ_REGISTER_ULONG(static_cast<volatile ULONG*>(p));
  } else {
    std::uint8_t bytes[4] = {};
    std::memcpy(bytes, p, static_cast<std::size_t>(width));
    // The lower address holds the lower byte: bytes 0x34, 0x12 give 0x1234.
    v = width == 1 ? bytes[0] : static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8);
  }
  MmUnmapIoSpace(p, 4);
  return v;
}

void physicalWrite(std::uint64_t address, std::uint32_t value) {
  void* p = MmMapIoSpace(PHYSICAL_ADDRESS{static_cast<std::int64_t>(address)}, 4, MmNonCached);
  if (!p) return;
  WRITE_REGISTER_ULONG(static_cast<volatile ULONG*>(p), value);
  MmUnmapIoSpace(p, 4);
}

void findEcamBase() {
  // Set first, so that each early return below leaves the mark for "none" and the search is not
  // repeated.
  g_Ecam.value = ~0ull;
  std::uint64_t rsdp = 0;
  // The ACPI root pointer lies on a 16-byte boundary in this BIOS range. The two words compared
  // are its signature read in little-endian order.
  for (std::uint64_t a = 0xE0000; a <= 0xFFFF0; a += 16)
    if (physicalRead(a, 4) == 0x20445352u && physicalRead(a + 4, 4) == 0x20525450u) {  // "RSD PTR "
      rsdp = a;
      break;
    }
  if (!rsdp) return;
  const std::uint32_t rsdt = physicalRead(rsdp + 16, 4);
  const std::uint32_t length = physicalRead(rsdt + 4, 4);
  if (length == 0 || length < 36) return;
  // A 36-byte header is followed by 4-byte table addresses, so a length of 56 means 5 tables. The
  // limit of 20 also stops the search when a failed read returned all ones as the length.
  const std::uint32_t entries = (length - 36) / 4;
  if (entries == 0 || entries > 20) return;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t table = physicalRead(rsdt + 36 + 4 * i, 4);
    if (physicalRead(table, 4) != 0x4746434Du) continue;  // "MCFG"
    // The first allocation entry starts at 44, after the header and 8 reserved bytes: base low,
    // base high, segment, then first and last bus at 54 and 55. Only this entry is used, and a
    // base above 4 GiB counts as none.
    const std::uint32_t base = physicalRead(table + 44, 4);
    if (physicalRead(table + 48, 4) != 0) return;
    g_Ecam.value = base;
    g_Ecam.startBus = static_cast<std::uint8_t>(physicalRead(table + 54, 1));
    g_Ecam.endBus = static_cast<std::uint8_t>(physicalRead(table + 55, 1));
    return;
  }
}

DevStatus ecamAccess(int bus, int slot, int function, std::uint32_t offset, std::uint32_t* value, bool write) {
  if (offset & 3) return DEV_INVALID_OFFSET;
  if (g_Ecam.value == 0) findEcamBase();
  if (g_Ecam.value == ~0ull) {
    if (!write) *value = 0xFFFFFFFFu;
    return DEV_UNKNOWN_REQUEST;
  }
  if (slot > 31 || function > 7 || offset >= 4096 || bus < g_Ecam.startBus || bus > g_Ecam.endBus)
    return DEV_INVALID_OFFSET;
  // Each function has 4 KiB. Bus 1, slot 2, function 3, offset 0x104 lies 0x113104 above the base.
  // The base belongs to bus 0, so startBus is not subtracted.
  const std::uint64_t address = g_Ecam.value + (static_cast<std::uint64_t>(bus) << 20) +
                                (static_cast<std::uint64_t>(slot) << 15) + (static_cast<std::uint64_t>(function) << 12) +
                                offset;
  if (write)
    physicalWrite(address, *value);
  else
    *value = physicalRead(address, 4);
  return DEV_SUCCESS;
}

DevStatus portAccess(int bus, int slot, int function, std::uint32_t offset, std::uint32_t* value, bool write) {
  KIRQL old;
  // Address and data go through two separate ports. At DISPATCH_LEVEL no other thread on this
  // processor can select another address between the two steps.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const ULONG kept = READ_PORT_ULONG(0xCF8);
  // Bit 31 enables the access. Bus 1, slot 2, function 3, offset 0x10 gives 0x80011310.
  WRITE_PORT_ULONG(0xCF8, 0x80000000u | (static_cast<ULONG>(bus & 0xFF) << 16) | (static_cast<ULONG>(slot & 0x1F) << 11) |
                              (static_cast<ULONG>(function & 7) << 8) | (offset & 0xFF));
  if (write)
    WRITE_PORT_ULONG(0xCFC, *value);
  else
    *value = READ_PORT_ULONG(0xCFC);
  // Puts back the address that was selected before, for code that was interrupted between its own
  // two steps.
  WRITE_PORT_ULONG(0xCF8, kept);
  KeLowerIrql(old);
  return DEV_SUCCESS;
}

// The bus driver's configuration requests.
DevStatus busConfig(BoardExtension* ext, bool write, std::uint32_t offset, void* buffer, std::uint32_t length) {
  IRP* irp = IoAllocateIrp(ext->LowerDevice->StackSize, false);
  if (!irp) return DEV_INSUFFICIENT_RESOURCES;
  // PnP requests must start with this status; a driver that does not handle the request leaves it
  // unchanged, and the call then fails.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = write ? IRP_MN_WRITE_CONFIG : IRP_MN_READ_CONFIG;
  next->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
  next->Parameters.ReadWriteConfig.Buffer = buffer;
  next->Parameters.ReadWriteConfig.Offset = offset;
  next->Parameters.ReadWriteConfig.Length = length;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IoSetCompletionRoutine(irp, BoardSignalCompletion, &event, true, true, true);
  // The event is on this stack and the caller's buffer is in use, so the wait has no timeout. It
  // needs an IRQL below DISPATCH_LEVEL.
  if (IoCallDriver(ext->LowerDevice, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr);
  const NTSTATUS st = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return NT_SUCCESS(st) ? DEV_SUCCESS : DEV_BUS_REQUEST_FAILED;
}
}  // namespace

void ResetEcamBase() { g_Ecam = {0, 0, 0}; }

DevStatus BusConfigRead(BoardExtension* ext, std::uint32_t offset, void* buffer, std::uint32_t length) {
  // A longer request is cut to 255 bytes, and the rest of the buffer stays as it was.
  return busConfig(ext, false, offset, buffer, length > 255 ? 255 : length);
}

DevStatus BusConfigWrite(BoardExtension* ext, std::uint32_t offset, std::uint32_t value) {
  // The address of the parameter can be passed because busConfig returns only after the request is
  // done.
  return busConfig(ext, true, offset, &value, 4);
}

DevStatus PciConfigRead(BoardExtension*, int bus, int slot, int function, std::uint32_t offset, std::uint32_t* value) {
  // The port mechanism has only 8 bits for the offset, so it ends at 255.
  if (offset >= 256) return ecamAccess(bus, slot, function, offset, value, false);
  return portAccess(bus, slot, function, offset, value, false);
}

DevStatus PciConfigWrite(BoardExtension* ext, int bus, int slot, int function, std::uint32_t offset,
                         std::uint32_t value) {
  // A caller of the device writes only its own board's configuration space.
  if (bus != ext->Key.Bus || slot != ext->Key.Slot || function != ext->Key.Function) return DEV_INVALID_OBJECT;
  if (offset >= 256) return ecamAccess(bus, slot, function, offset, &value, true);
  return portAccess(bus, slot, function, offset, &value, true);
}

NTSTATUS FillDeviceLocation(DEVICE_OBJECT* pdo, BoardExtension* ext, std::uint32_t bar0) {
  ULONG value = 0, length = 0;
  NTSTATUS st = IoGetDeviceProperty(pdo, DevicePropertyBusNumber, 4, &value, &length);
  if (!NT_SUCCESS(st)) return st;
  if (length != 4) return STATUS_UNSUCCESSFUL;
  // Stored before the address is asked for, because the slot search below needs the bus number.
  ext->Key.Bus = static_cast<std::uint8_t>(value);
  st = IoGetDeviceProperty(pdo, DevicePropertyAddress, 4, &value, &length);
  if (NT_SUCCESS(st)) {
    if (length != 4) return STATUS_UNSUCCESSFUL;
    // The slot is in the upper 16 bits and the function in the lower: 0x00030001 is slot 3,
    // function 1.
    ext->Key.Slot = static_cast<std::uint8_t>(value >> 16);
    ext->Key.Function = static_cast<std::uint8_t>(value);
    return STATUS_SUCCESS;
  }
  // Without an address, the slot is found by its first base address register, at offset 0x10 of
  // function 0. It must equal bar0 in full, including the low flag bits.
  for (int slot = 0; slot < 32; ++slot) {
    std::uint32_t reg = 0;
    PciConfigRead(ext, ext->Key.Bus, slot, 0, 0x10, &reg);
    if (reg == bar0) {
      ext->Key.Slot = static_cast<std::uint8_t>(slot);
      return STATUS_SUCCESS;
    }
  }
  // No real slot has this number, as they end at 31.
  ext->Key.Slot = 0xFF;
  return STATUS_UNSUCCESSFUL;
}

}  // namespace vdx
