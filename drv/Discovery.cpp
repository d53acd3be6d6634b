// Finding boards, the bridge's identity and its local configuration registers.
#include <cstring>

#include "drv/Driver.h"

namespace vdx {

namespace {
// All ones in the wanted key is the wildcard.
bool matches8(std::uint8_t want, std::uint8_t have) { return want == 0xFF || want == have; }
bool matches16(std::uint16_t want, std::uint16_t have) { return want == 0xFFFF || want == have; }
}  // namespace

// Param0 is the zero-based index among the matching boards. With two matches, index 1 returns the
// second board's full key, while index 2 fails and leaves the count 2 in the low byte of Param0,
// so a large index serves to count boards.
DevStatus FindDevice(BoardExtension*, BoardRequest* r) {
  const std::uint8_t n = static_cast<std::uint8_t>(r->Param0);
  std::uint8_t count = 0;
  const DeviceKey& k = r->Key;
  for (DEVICE_OBJECT* d = g_Driver->DeviceObject; d; d = d->NextDevice) {
    const DeviceKey& b = Ext(d)->Key;
    if (!matches8(k.Bus, b.Bus) || !matches8(k.Slot, b.Slot) || !matches8(k.Function, b.Function) ||
        !matches16(k.VendorId, b.VendorId) || !matches16(k.DeviceId, b.DeviceId) ||
        !matches16(k.SubVendorId, b.SubVendorId) || !matches16(k.SubDeviceId, b.SubDeviceId) ||
        !matches8(k.Revision, b.Revision))
      continue;
    if (count == n) {
      r->Key = b;
      return DEV_SUCCESS;
    }
    ++count;
  }
  r->Param0 = (r->Param0 & ~0xFFull) | count;
  return DEV_INVALID_OBJECT;
}

DevStatus GetChipIdentity(BoardExtension* ext, const DeviceKey* key, std::uint32_t* chipType, std::uint8_t* revision) {
  *chipType = 0x9054;
  *revision = key->Revision;
  const std::uint32_t id = ReadBridge(ext, kHardId);
  // The low half is the vendor and the high half the device. On another identity the defaults set
  // above stand, and the call still succeeds.
  if ((id & 0xFFFF) != 0x10B5 || (id >> 16) != 0x9054) return DEV_SUCCESS;
  const std::uint32_t hard = ReadBridge(ext, kHardRevision);
  // Hard revision 0x0A covers two chips, told apart by the low four bits of the PCI revision: 0x0B
  // gives 0xAB. Any other value, or a failed read, gives 0xAA.
  if (hard == 0x0A) {
    std::uint32_t pci = 0;
    const bool ok = BusConfigRead(ext, 8, &pci, 4) == DEV_SUCCESS;
    *revision = ok && (pci & 0x0F) == 0x0B ? 0xAB : 0xAA;
  } else if (hard == 0x0C) {
    *revision = 0xAC;
  } else {
    *revision = static_cast<std::uint8_t>(hard);
  }
  return DEV_SUCCESS;
}

DevStatus ChipTypeRequest(BoardExtension* ext, BoardRequest* r) {
  std::uint32_t type = 0;
  std::uint8_t revision = 0;
  GetChipIdentity(ext, &r->Key, &type, &revision);
  r->Param0 = (r->Param0 & ~0xFFFFFFFFull) | type;
  r->Param1 = (r->Param1 & ~0xFFull) | revision;
  return DEV_SUCCESS;
}

DevStatus PortProperties(BoardExtension*, BoardRequest* r) {
  std::memset(r->Data, 0, 12);
  r->Data[0] = 1;
  r->Data[10] = 1;
  return DEV_SUCCESS;
}

std::uint32_t RegisterRead(BoardExtension* ext, BoardRequest* r, int) {
  const std::uint32_t offset = static_cast<std::uint32_t>(r->Param0);
  // Only aligned 32-bit registers below 0x100 are reachable, so 0xFC is the last valid offset.
  if ((offset & 3) || offset >= 0x100) {
    // The return value carries the register, so the status goes straight into the request.
    r->Status = DEV_INVALID_OFFSET;
    return 0;
  }
  r->Status = DEV_SUCCESS;
  return ReadBridge(ext, offset);
}

DevStatus RegisterWrite(BoardExtension* ext, BoardRequest* r, int) {
  const std::uint32_t offset = static_cast<std::uint32_t>(r->Param0);
  if ((offset & 3) || offset >= 0x100) return DEV_INVALID_OFFSET;
  WriteBridge(ext, offset, static_cast<std::uint32_t>(r->Param1));
  return DEV_SUCCESS;
}

}  // namespace vdx
