// Physical buffers (common buffers of the board's DMA adapter) with their mappings into processes, and
// programmed block transfers through I/O ports and memory BARs.
#include <cstring>
#include <vector>

#include "drv/Driver.h"

namespace vdx {

namespace {
// A buffer of the list comes back with a reference (`referenced`), so that a concurrent free cannot
// take it away while the request still uses it. The global common buffer lives as long as its
// device is started and is not counted.
CommonBufferRecord* findBuffer(BoardExtension* ext, std::uint64_t bus, void* owner, bool anyOwner, bool* referenced) {
  *referenced = false;
  // Found by bus address alone, so a caller that does not own the global buffer can map it too.
  if (g_GlobalCommonBuffer && g_GlobalCommonBuffer->BusAddress == bus) return g_GlobalCommonBuffer;
  CommonBufferRecord* found = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&ext->PhysBuffersLock, &old);
  for (LIST_ENTRY* e = ext->PhysBuffers.Flink; e != &ext->PhysBuffers; e = e->Flink) {
    auto* b = CONTAINING_RECORD(e, CommonBufferRecord, Links);
    if (b->BusAddress == bus && (anyOwner || b->Owner == owner)) {
      found = b;
      // Counted in the same hold of the lock that finds the record; afterwards a free could drop
      // the last reference first.
      ++found->References;
      *referenced = true;
      break;
    }
  }
  KeReleaseSpinLock(&ext->PhysBuffersLock, old);
  return found;
}

// Drops a reference; the last one frees the buffer, outside the lock.
void putBuffer(BoardExtension* ext, CommonBufferRecord* rec, bool referenced) {
  if (!referenced) return;
  KIRQL old;
  KeAcquireSpinLock(&ext->PhysBuffersLock, &old);
  // The list itself holds one reference, so the count can reach zero only after PhysBufferFree has
  // unlinked the record. No lookup can then find it again.
  const bool last = --rec->References == 0;
  KeReleaseSpinLock(&ext->PhysBuffersLock, old);
  if (!last) return;
  // The mappings were made from the MDL, so they go before it, and the MDL goes before the memory
  // it describes.
  ReleaseBufferMappings(ext, rec, nullptr);
  if (rec->Mdl) IoFreeMdl(rec->Mdl);
  rec->Mdl = nullptr;
  CommonBufferFree(ext, rec);
  ExFreePoolWithTag(rec, kPoolTag);
}

// Turns width codes 0, 1 and 2 into 1, 2 and 4 bytes. Other codes would also give 4, so callers
// reject them first.
std::uint32_t unitOf(std::uint32_t width) { return width == 0 ? 1 : width == 1 ? 2 : 4; }
}  // namespace

DevStatus PhysBufferAllocate(BoardExtension* ext, PhysBufferDesc* d, bool retry, void* owner) {
  d->UserAddress = d->BusAddress = d->PhysicalAddress = 0;
  // A size of 0 succeeds with zero addresses and no record, so there is nothing to free later.
  if (d->Size == 0) return DEV_SUCCESS;
  auto* rec = static_cast<CommonBufferRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CommonBufferRecord), kPoolTag));
  if (!rec) return DEV_INSUFFICIENT_RESOURCES;
  std::memset(rec, 0, sizeof *rec);
  rec->Size = d->Size;
  rec->CacheEnabled = 1;
  // Each retry takes off a tenth of the size first asked for. A request for 5000 tries 5000, 4500
  // and 4000, then gives up because 4000 is no longer above 4096.
  const std::uint32_t step = d->Size / 10;
  while (!CommonBufferAllocate(ext, rec)) {
    if (retry && rec->Size > 4096) {
      rec->Size -= step;
      continue;
    }
    ExFreePoolWithTag(rec, kPoolTag);
    d->Size = 0;
    return DEV_INSUFFICIENT_RESOURCES;
  }
  rec->Owner = owner;
  // A missing MDL does not fail the allocation: the buffer can still be used for DMA, but
  // PhysBufferMap then reports insufficient resources.
  rec->Mdl = IoAllocateMdl(rec->KernelAddress, rec->Size, false, false, nullptr);
  if (rec->Mdl) MmBuildMdlForNonPagedPool(rec->Mdl);
  InitializeListHead(&rec->Mappings);
  KeInitializeSpinLock(&rec->MappingLock);
  // This is the list's reference, which PhysBufferFree takes over and drops.
  rec->References = 1;
  // May be smaller than requested after a retry, so the caller has to read it back.
  d->Size = rec->Size;
  d->BusAddress = d->PhysicalAddress = rec->BusAddress;
  // Inserted last, since another request can find the record from here on and needs its lock, list
  // and count ready.
  ExInterlockedInsertTailList(&ext->PhysBuffers, &rec->Links, &ext->PhysBuffersLock);
  // The extension itself as owner marks the global common buffer. A request with another owner
  // cannot free it, because PhysBufferFree compares owners.
  if (owner == ext) g_GlobalCommonBuffer = rec;
  return DEV_SUCCESS;
}

DevStatus PhysBufferFree(BoardExtension* ext, std::uint64_t bus, void* owner) {
  // Unlinked in the same hold of the lock that finds it: a second free of the same buffer finds
  // nothing, and this free owns the list's reference.
  CommonBufferRecord* rec = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&ext->PhysBuffersLock, &old);
  for (LIST_ENTRY* e = ext->PhysBuffers.Flink; e != &ext->PhysBuffers; e = e->Flink) {
    auto* b = CONTAINING_RECORD(e, CommonBufferRecord, Links);
    if (b->BusAddress == bus && b->Owner == owner) {
      rec = b;
      RemoveEntryList(&rec->Links);
      break;
    }
  }
  KeReleaseSpinLock(&ext->PhysBuffersLock, old);
  if (!rec) return DEV_NO_SUCH_BUFFER;
  if (rec == g_GlobalCommonBuffer) g_GlobalCommonBuffer = nullptr;
  KeAcquireSpinLock(&rec->MappingLock, &old);
  // Set before the mappings are released. A PhysBufferMap running at the same time has either
  // added its mapping already, which is then removed below, or sees the mark and undoes its own.
  rec->Unlinked = 1;
  KeReleaseSpinLock(&rec->MappingLock, old);
  ReleaseBufferMappings(ext, rec, nullptr);
  // Drops the list's reference. If another request still uses the buffer, the memory stays until
  // that request calls putBuffer.
  putBuffer(ext, rec, true);
  return DEV_SUCCESS;
}

DevStatus PhysBufferMap(BoardExtension* ext, PhysBufferDesc* d, void* owner) {
  d->UserAddress = 0;
  bool referenced = false;
  CommonBufferRecord* rec = findBuffer(ext, d->BusAddress, owner, false, &referenced);
  if (!rec) return DEV_INVALID_ADDRESS;
  DevStatus st = DEV_INSUFFICIENT_RESOURCES;
  void* at = nullptr;
  if (rec->Mdl) {
    try {
      // A user-mode mapping reports failure by an exception, not by null, hence the handler. The
      // pages appear in the current process, so this must run in the context of the caller.
      at = MmMapLockedPagesSpecifyCache(rec->Mdl, UserMode, MmCached, nullptr, false, HighPagePriority);
    } catch (const AccessViolation&) {
      at = nullptr;
    }
  }
  if (at) {
    auto* m = static_cast<UserMapping*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UserMapping), kPoolTag));
    bool added = false;
    if (m) {
      std::memset(m, 0, sizeof *m);
      m->Owner = owner;
      m->UserAddresses[0] = at;
      KIRQL old;
      KeAcquireSpinLock(&rec->MappingLock, &old);
      // A free that unlinked the buffer meanwhile has removed its mappings already.
      if (!rec->Unlinked) {
        InsertTailList(&rec->Mappings, &m->Links);
        added = true;
      }
      KeReleaseSpinLock(&rec->MappingLock, old);
      if (!added) st = DEV_INVALID_ADDRESS;
    }
    // The mapping is either recorded or undone, so none stays in the process without a record to
    // remove it by.
    if (added) {
      d->UserAddress = reinterpret_cast<std::uintptr_t>(at);
      st = DEV_SUCCESS;
    } else {
      MmUnmapLockedPages(at, rec->Mdl);
      if (m) ExFreePoolWithTag(m, kPoolTag);
    }
  }
  putBuffer(ext, rec, referenced);
  return st;
}

// Both owner and address must match. The entry is unlinked under the lock and unmapped after it,
// so of two unmaps for one address only one finds it. The call must run in the process that holds
// the mapping.
DevStatus UnmapBufferMapping(CommonBufferRecord* rec, PhysBufferDesc* d, void* owner) {
  UserMapping* found = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&rec->MappingLock, &old);
  for (LIST_ENTRY* e = rec->Mappings.Flink; e != &rec->Mappings; e = e->Flink) {
    auto* m = CONTAINING_RECORD(e, UserMapping, Links);
    if (m->Owner == owner && reinterpret_cast<std::uintptr_t>(m->UserAddresses[0]) == d->UserAddress) {
      found = m;
      break;
    }
  }
  if (found) RemoveEntryList(&found->Links);
  KeReleaseSpinLock(&rec->MappingLock, old);
  if (!found) return DEV_INVALID_ADDRESS;
  MmUnmapLockedPages(found->UserAddresses[0], rec->Mdl);
  d->UserAddress = 0;
  ExFreePoolWithTag(found, kPoolTag);
  return DEV_SUCCESS;
}

DevStatus PhysBufferUnmap(BoardExtension* ext, PhysBufferDesc* d, void* owner) {
  bool referenced = false;
  // Any buffer owner is accepted here, because the owner of the mapping is what counts, and
  // UnmapBufferMapping checks that.
  CommonBufferRecord* rec = findBuffer(ext, d->BusAddress, owner, true, &referenced);
  if (!rec) return DEV_INVALID_ADDRESS;
  const DevStatus st = UnmapBufferMapping(rec, d, owner);
  putBuffer(ext, rec, referenced);
  return st;
}

DevStatus PortBlockTransfer(BoardExtension* ext, BoardRequest* r, bool read) {
  DmaTransfer t;
  std::memcpy(&t, r->Data, sizeof t);
  // The whole 64-bit address names the caller's buffer.
  auto* buffer = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(t.HostAddress));
  if (!buffer) return DEV_NULL_ARGUMENT;
  const std::uint32_t width = static_cast<std::uint32_t>(r->Param1);
  const std::uint32_t port = static_cast<std::uint32_t>(r->Param0);
  if (width > 2) return DEV_INVALID_ACCESS_WIDTH;
  const std::uint32_t unit = unitOf(width);
  if (port % unit) return DEV_INVALID_ADDRESS;
  if (t.ByteCount % unit) return DEV_INVALID_SIZE;
  bool inside = false;
  // The port stays the same for the whole transfer, so only one unit has to fit in the BAR,
  // whatever the byte count. With a BAR at 0xE000 of size 0x100 and 4-byte units, port 0xE0FC is
  // the last one accepted.
  for (const BarRecord& b : ext->Bars)
    if (b.IsIoSpace && port >= b.PhysicalAddress && port + unit <= b.PhysicalAddress + b.Size) inside = true;
  if (!inside) return DEV_INVALID_ADDRESS;
  try {
    // A read from the port writes into the caller's buffer, so the probes are the opposite of the
    // transfer's direction.
    if (read)
      ProbeForWrite(buffer, t.ByteCount, 1);
    else
      ProbeForRead(buffer, t.ByteCount, 1);
    const ULONG n = t.ByteCount / unit;
    if (n == 0) return DEV_SUCCESS;
    if (width == 0) {
      if (read) READ_PORT_BUFFER_UCHAR(port, buffer, n); else WRITE_PORT_BUFFER_UCHAR(port, buffer, n);
    } else if (width == 1) {
      // The caller's buffer was probed without any alignment, so wider units go through an aligned
      // copy. For a write, the whole buffer is copied before the port is touched, so a fault there
      // sends nothing.
      std::vector<USHORT> tmp(n);
      if (!read) std::memcpy(tmp.data(), buffer, t.ByteCount);
      if (read) READ_PORT_BUFFER_USHORT(port, tmp.data(), n); else WRITE_PORT_BUFFER_USHORT(port, tmp.data(), n);
      if (read) std::memcpy(buffer, tmp.data(), t.ByteCount);
    } else {
      std::vector<ULONG> tmp(n);
      if (!read) std::memcpy(tmp.data(), buffer, t.ByteCount);
      if (read) READ_PORT_BUFFER_ULONG(port, tmp.data(), n); else WRITE_PORT_BUFFER_ULONG(port, tmp.data(), n);
      if (read) std::memcpy(buffer, tmp.data(), t.ByteCount);
    }
  } catch (const AccessViolation&) {
    return DEV_INVALID_ADDRESS;
  }
  return DEV_SUCCESS;
}

// Names the bridge register that moves the window of a BAR, or 0xFFFF if it has none. If bits 8
// and 9 of register 0x0C hold 2, BAR 1 uses 0x04 and BAR 2 uses 0xF4; otherwise BAR 1 has no
// window and BAR 2 uses 0x04.
std::uint32_t RemapRegisterOffset(BoardExtension* ext, int bar) {
  switch (bar) {
    case 0:
      return (ReadBridge(ext, kQsr) & 1) ? 0xF4 : 0xFFFF;
    case 1:
      return ((ReadBridge(ext, 0x0C) >> 8) & 3) == 2 ? 0x04 : 0xFFFF;
    case 2:
      return ((ReadBridge(ext, 0x0C) >> 8) & 3) == 2 ? 0xF4 : 0x04;
    case 3:
      return 0xF4;
    default:
      return 0xFFFF;
  }
}

DevStatus BarBlockTransfer(BoardExtension* ext, BoardRequest* r, bool read) {
  DmaTransfer t;
  std::memcpy(&t, r->Data, sizeof t);
  const std::uint32_t width = static_cast<std::uint32_t>(r->Param1);
  if (width > 2) return DEV_INVALID_ACCESS_WIDTH;
  const std::uint32_t unit = unitOf(width);
  if (t.BoardAddress % unit) return DEV_INVALID_ADDRESS;
  if (t.ByteCount % unit) return DEV_INVALID_SIZE;
  // Checked before RemapRegisterOffset, which reads bridge registers.
  if (!ext->Bars[0].KernelAddress) return DEV_INVALID_ADDRESS;
  const std::uint8_t index = static_cast<std::uint8_t>(r->Param0);
  const std::uint32_t remapRegister = index < 6 ? RemapRegisterOffset(ext, index) : 0xFFFF;
  if (remapRegister == 0xFFFF) return DEV_NO_LOCAL_WINDOW;
  BarRecord& b = ext->Bars[index];
  if (b.IsIoSpace) return DEV_NO_LOCAL_WINDOW;
  if (!b.KernelAddress) return DEV_INVALID_ADDRESS;
  const bool remap = static_cast<std::uint8_t>(r->Param2) != 0;
  // Without remapping the whole range must lie in the window. The sum is formed in 64 bits:
  // 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and pass.
  if (!remap && static_cast<std::uint64_t>(t.BoardAddress) + t.ByteCount > b.Size) return DEV_INVALID_SIZE;
  auto* buffer = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(t.HostAddress));
  const std::uint32_t saved = remap ? ReadBridge(ext, remapRegister) : 0;
  // Works as a mask only because a BAR's size is a power of two. The bits below it are the offset
  // in the window, those above select the window's position.
  const std::uint64_t sizeMask = b.Size - 1;
  try {
    if (read)
      ProbeForWrite(buffer, t.ByteCount, 1);
    else
      ProbeForRead(buffer, t.ByteCount, 1);
    std::uint64_t address = t.BoardAddress;
    std::uint32_t left = t.ByteCount;
    while (left) {
      // The register's low bits are kept and only the position changes. With size 0x10000, saved
      // value 1 and 0x20 bytes from 0x2FFF0, the first pass writes 0x20001 and moves 0x10 bytes at
      // offset 0xFFF0; the second writes 0x30001 and moves the other 0x10 at offset 0.
      if (remap)
        WriteBridge(ext, remapRegister,
                    static_cast<std::uint32_t>((saved & sizeMask) | (address & ~sizeMask)));
      const std::uint64_t offset = address & sizeMask;
      // Stops at the end of the window. Without remapping the range is known to fit, so the loop
      // runs once.
      const std::uint32_t chunk = static_cast<std::uint32_t>(left < b.Size - offset ? left : b.Size - offset);
      auto* window = static_cast<unsigned char*>(b.KernelAddress) + offset;
      const ULONG n = chunk / unit;
      if (width == 0) {
        if (read) READ_REGISTER_BUFFER_UCHAR(window, buffer, n); else WRITE_REGISTER_BUFFER_UCHAR(window, buffer, n);
      } else if (width == 1) {
        // As with ports, wider units pass through an aligned copy, but here the window address
        // advances with the data.
        std::vector<USHORT> tmp(n);
        if (!read) std::memcpy(tmp.data(), buffer, chunk);
        auto* w = reinterpret_cast<volatile USHORT*>(window);
        if (read) READ_REGISTER_BUFFER_USHORT(w, tmp.data(), n); else WRITE_REGISTER_BUFFER_USHORT(w, tmp.data(), n);
        if (read) std::memcpy(buffer, tmp.data(), chunk);
      } else {
        std::vector<ULONG> tmp(n);
        if (!read) std::memcpy(tmp.data(), buffer, chunk);
        auto* w = reinterpret_cast<volatile ULONG*>(window);
        if (read) READ_REGISTER_BUFFER_ULONG(w, tmp.data(), n); else WRITE_REGISTER_BUFFER_ULONG(w, tmp.data(), n);
        if (read) std::memcpy(buffer, tmp.data(), chunk);
      }
      address += chunk;
      buffer += chunk;
      left -= chunk;
    }
  } catch (const AccessViolation&) {
    // The window goes back to its old position on this path as well, since other users of the BAR
    // rely on it.
    if (remap) WriteBridge(ext, remapRegister, saved);
    return DEV_INVALID_ADDRESS;
  }
  if (remap) WriteBridge(ext, remapRegister, saved);
  return DEV_SUCCESS;
}

}  // namespace vdx
