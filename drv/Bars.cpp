// BAR properties and the mapping of memory BARs into the caller's process.
#include <cstring>

#include "drv/Driver.h"

namespace vdx {

namespace {
constexpr std::uint64_t kMaxMappedWindow = 0x27DB0000;
}

DevStatus BarProperties(BoardExtension* ext, BoardRequest* r) {
  const std::uint8_t index = static_cast<std::uint8_t>(r->Param0);
  if (index > 5) return DEV_INVALID_BAR_INDEX;
  BarRecord& b = ext->Bars[index];
  // A sized BAR whose recorded address has a zero low half is read again from configuration space:
  // BAR 2, for example, at 0x10 + 4 x 2 = 0x18. The upper half is kept.
  if (static_cast<std::uint32_t>(b.BusAddress) == 0 && b.Size != 0) {
    std::uint32_t reg = 0;
    BusConfigRead(ext, 0x10 + 4u * index, &reg, 4);
    b.BusAddress = (b.BusAddress & ~0xFFFFFFFFull) | reg;
  }
  BarProps p{};
  p.BusAddress = b.BusAddress;
  p.PhysicalAddress = b.PhysicalAddress;
  p.Size = b.Size;
  p.IsIoSpace = b.IsIoSpace;
  p.Prefetchable = b.Prefetchable;
  std::memcpy(r->Data, &p, sizeof p);
  return DEV_SUCCESS;
}

DevStatus BarMap(BoardExtension* ext, BoardRequest* r, void* owner) {
  r->Param1 = 0;  // the whole address travels in Param1
  const std::uint8_t index = static_cast<std::uint8_t>(r->Param0);
  if (index > 5) return DEV_INVALID_BAR_INDEX;
  BarRecord& b = ext->Bars[index];
  if (b.IsIoSpace) return DEV_IO_SPACE_BAR;
  if (b.PhysicalAddress == 0 || !b.KernelAddress) return DEV_INVALID_ADDRESS;
  if (b.Size == 0) return DEV_INVALID_SIZE;
  if (!b.MdlChain || b.Size > kMaxMappedWindow) return DEV_INSUFFICIENT_RESOURCES;
  const MEMORY_CACHING_TYPE cache = b.Prefetchable ? MmWriteCombined : MmNonCached;
  void* pieces[10] = {};
  MDL* mdls[10] = {};
  int mapped = 0;
  bool failed = false;
  char* wanted = nullptr;
  // Each MDL is mapped separately, and each piece after the first is requested where the previous
  // one ended. The pieces thus form one contiguous user range, and pieces[0] is all the caller
  // needs.
  for (MDL* m = b.MdlChain; m && mapped < 10; m = m->Next) {
    void* at = nullptr;
    // A user-mode mapping that fails raises an exception instead of returning null.
    try {
      at = MmMapLockedPagesSpecifyCache(m, UserMode, cache, wanted, false, NormalPagePriority);
    } catch (const AccessViolation&) {
      failed = true;
      break;
    }
    pieces[mapped] = at;
    mdls[mapped] = m;
    // Counted before the address check, so that a piece that landed elsewhere is unmapped with the
    // rest.
    ++mapped;
    if (wanted && at != wanted) {
      failed = true;
      break;
    }
    wanted = static_cast<char*>(at) + MmGetMdlByteCount(m);
  }
  UserMapping* record = nullptr;
  if (!failed) record = static_cast<UserMapping*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UserMapping), kPoolTag));
  if (failed || !record) {
    // Without a record BarUnmap could never find these pieces, so they are undone here.
    for (int i = 0; i < mapped; ++i) MmUnmapLockedPages(pieces[i], mdls[i]);
    return DEV_INSUFFICIENT_RESOURCES;
  }
  // The zeroed tail of UserAddresses ends the loop in BarUnmap.
  std::memset(record, 0, sizeof *record);
  record->Owner = owner;
  record->BarIndex = index;
  for (int i = 0; i < mapped; ++i) record->UserAddresses[i] = pieces[i];
  ExInterlockedInsertTailList(&ext->UserMappings, &record->Links, &ext->UserMappingsLock);
  r->Param1 = reinterpret_cast<std::uintptr_t>(pieces[0]);
  return DEV_SUCCESS;
}

DevStatus BarUnmap(BoardExtension* ext, std::uint64_t userAddress, void* owner) {
  KIRQL old;
  KeAcquireSpinLock(&ext->UserMappingsLock, &old);
  UserMapping* found = nullptr;
  for (LIST_ENTRY* e = ext->UserMappings.Flink; e != &ext->UserMappings; e = e->Flink) {
    auto* m = CONTAINING_RECORD(e, UserMapping, Links);
    if (m->Owner == owner && reinterpret_cast<std::uintptr_t>(m->UserAddresses[0]) == userAddress) {
      found = m;
      break;
    }
  }
  // Once unlinked under the lock, the record belongs to this call alone, so two callers cannot
  // free it twice. The unmapping waits until the lock is released, because it may not run at the
  // spin lock's IRQL.
  if (found) RemoveEntryList(&found->Links);
  KeReleaseSpinLock(&ext->UserMappingsLock, old);
  if (!found) return DEV_INVALID_ADDRESS;
  // Walks the chain in the order BarMap used, which pairs UserAddresses[i] with the MDL it came
  // from.
  MDL* m = ext->Bars[found->BarIndex].MdlChain;
  for (int i = 0; i < 10 && found->UserAddresses[i] && m; ++i, m = m->Next) MmUnmapLockedPages(found->UserAddresses[i], m);
  ExFreePoolWithTag(found, kPoolTag);
  return DEV_SUCCESS;
}

}  // namespace vdx
