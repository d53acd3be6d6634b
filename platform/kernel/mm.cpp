// Memory manager (MDLs, locking user buffers with frame numbers, mappings), the DMA adapter with its
// common buffers, and register and port access.
#include <algorithm>
#include <cstring>

#include "platform/kernel/internal.h"
#include "platform/user/regio.h"

namespace kern {
using namespace detail;

namespace detail {
void ProbeUser(const void* address, std::size_t length);
}

namespace {
// Physical address of a kernel address inside a device mapping or a common buffer; ~0 when none.
std::uint64_t physicalOf(std::uintptr_t va) {
  // Takes no lock itself: the caller must hold the state mutex, as MmBuildMdlForNonPagedPool does,
  // because both maps are read here.
  State& s = S();
  // Every device mapping is tested, since a long one that begins lower can contain the address
  // even when a nearer start does not.
  for (auto& [start, m] : s.ioMappings)
    if (va >= start && va - start < m.bytes) return m.physical + (va - start);
  // The first buffer that starts above va is found and then stepped back from, which gives the
  // last one starting at or below it. With buffers at 0x10000 and 0x30000, va 0x11800 lands on the
  // first at offset 0x1800, and counts only if that is less than the buffer's length.
  auto it = s.commonBuffers.upper_bound(va);
  if (it != s.commonBuffers.begin()) {
    --it;
    if (va - it->first < it->second.second) return it->second.first + (va - it->first);
  }
  return ~0ull;
}
}  // namespace

// Only describes the range; the frame numbers stay zero until MmProbeAndLockPages or
// MmBuildMdlForNonPagedPool fills them. For va 0x12345F00 and length 0x300, StartVa is 0x12345000,
// ByteOffset 0xF00 and PageCount 2, because the last byte is at 0x123461FF.
MDL* IoAllocateMdl(void* va, ULONG length, bool, bool, IRP*) {
  if (ShouldFail(Fail::Mdl)) return nullptr;
  auto* m = new MDL{};
  const auto a = reinterpret_cast<std::uintptr_t>(va);
  m->StartVa = reinterpret_cast<void*>(a & ~(PAGE_SIZE - 1));
  m->ByteOffset = static_cast<ULONG>(a & (PAGE_SIZE - 1));
  m->ByteCount = length;
  m->PageCount = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, length);
  // A zero-length MDL has PageCount 0 but still gets one entry, so Pfns is never an empty array.
  m->Pfns = new PFN_NUMBER[m->PageCount ? m->PageCount : 1]();
  std::lock_guard lock(S().mutex);
  ++S().mdls;
  return m;
}

void IoFreeMdl(MDL* m) {
  // The pages must be unlocked first. An MDL kept here also stays in the mdls counter, so a
  // snapshot still shows it.
  if (m->Flags & MDL_PAGES_LOCKED) {
    KernelCheck(false, "IoFreeMdl of an MDL whose pages are locked");
    return;  // kept: freeing it would lose the locked frames
  }
  {
    std::lock_guard lock(S().mutex);
    for (auto& [a, mdl] : S().userMappings) KernelCheck(mdl != m, "IoFreeMdl of an MDL that is mapped");
    --S().mdls;
  }
  delete[] m->Pfns;
  delete m;
}

// Works only for memory that physicalOf can resolve, that is, a common buffer or a device mapping.
// No frame is locked, so there is nothing to undo with MmUnlockPages.
void MmBuildMdlForNonPagedPool(MDL* m) {
  std::lock_guard lock(S().mutex);
  const auto base = reinterpret_cast<std::uintptr_t>(m->StartVa);
  for (std::size_t i = 0; i < m->PageCount; ++i) {
    // The first page is looked up at the buffer's own start, because the page's base may lie
    // before the range. For a mapping at host 0x7000200 and physical 0xF0000200, 0x7000000 would
    // not resolve, while 0x7000200 gives frame 0xF0000.
    const std::uint64_t pa = physicalOf(base + i * PAGE_SIZE + (i == 0 ? m->ByteOffset : 0));
    KernelCheck(pa != ~0ull, "MDL for memory without physical pages");
    m->Pfns[i] = pa / PAGE_SIZE;
  }
  m->Flags |= MDL_SOURCE_IS_NONPAGED_POOL;
  m->MappedSystemVa = MmGetMdlVirtualAddress(m);
}

void MmProbeAndLockPages(MDL* m, KPROCESSOR_MODE mode, LOCK_OPERATION) {
  KernelCheck(KeGetCurrentIrql() <= DISPATCH_LEVEL, "MmProbeAndLockPages above dispatch level");
  KernelCheck(!(m->Flags & MDL_PAGES_LOCKED), "MmProbeAndLockPages of locked pages");
  if (ShouldFail(Fail::LockPages)) throw AccessViolation();
  // The whole user range is probed before the first frame is locked, so a bad buffer throws with
  // nothing to release. Kernel-mode callers are not probed.
  if (mode == UserMode) ProbeUser(MmGetMdlVirtualAddress(m), m->ByteCount);
  board::PhysicalSpace& phys = S().machine->Phys();
  // Each frame number stored here is what MmUnlockPages later hands back to ReleaseFrame, so
  // neither Pfns nor PageCount may change while the pages are locked.
  for (std::size_t i = 0; i < m->PageCount; ++i)
    m->Pfns[i] = phys.LockFrame(static_cast<char*>(m->StartVa) + i * PAGE_SIZE);
  m->Flags |= MDL_PAGES_LOCKED;
  std::lock_guard lock(S().mutex);
  S().lockedPages += m->PageCount;
}

void MmUnlockPages(MDL* m) {
  KernelCheck(m->Flags & MDL_PAGES_LOCKED, "MmUnlockPages of pages that are not locked");
  // After the violation is recorded the call does nothing, so frames are not released twice and
  // lockedPages does not drop below its true count.
  if (!(m->Flags & MDL_PAGES_LOCKED)) return;
  board::PhysicalSpace& phys = S().machine->Phys();
  for (std::size_t i = 0; i < m->PageCount; ++i) phys.ReleaseFrame(m->Pfns[i]);
  m->Flags &= ~MDL_PAGES_LOCKED;
  std::lock_guard lock(S().mutex);
  S().lockedPages -= m->PageCount;
}

// Driver and caller share one process, so no second view is made: the result is the buffer's own
// address. The requested address and cache type are ignored.
void* MmMapLockedPagesSpecifyCache(MDL* m, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, void*, bool,
                                   MM_PAGE_PRIORITY) {
  KernelCheck(m->Flags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL),
              "mapping an MDL that describes no resident pages");
  if (mode == UserMode) {
    KernelCheck(KeGetCurrentIrql() <= APC_LEVEL, "user-mode mapping above APC level");
    // One injected failure setting serves both modes, but a user-mode mapping reports it by
    // throwing and a kernel-mode one by returning null.
    if (ShouldFail(Fail::MapUser)) throw AccessViolation();
  } else if (ShouldFail(Fail::MapUser)) {
    return nullptr;
  }
  void* address = MmGetMdlVirtualAddress(m);
  if (mode == UserMode) {
    std::lock_guard lock(S().mutex);
    // Only user-mode mappings are entered, so only they show up in the userMappings count.
    S().userMappings.insert({reinterpret_cast<std::uintptr_t>(address), m});
  }
  return address;
}

void MmUnmapLockedPages(void* address, MDL* m) {
  std::lock_guard lock(S().mutex);
  // Several MDLs can be mapped at the same address, so the entry must match the MDL as well, and
  // only one is removed per call.
  auto range = S().userMappings.equal_range(reinterpret_cast<std::uintptr_t>(address));
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == m) {
      S().userMappings.erase(it);
      return;
    }
  // Kernel-mode mappings of nonpaged memory are the memory itself: nothing to remove.
  if (!(m->Flags & MDL_SOURCE_IS_NONPAGED_POOL) || address != MmGetMdlVirtualAddress(m))
    S().violations.emplace_back("MmUnmapLockedPages of an address that is not mapped");
}

void* MmMapIoSpace(PHYSICAL_ADDRESS physical, std::size_t bytes, MEMORY_CACHING_TYPE cache) {
  KernelCheck(KeGetCurrentIrql() <= DISPATCH_LEVEL, "MmMapIoSpace above dispatch level");
  if (ShouldFail(Fail::MapIoSpace) || bytes == 0) return nullptr;
  // The host address is used directly as the mapping; a physical range that does not resolve gives
  // null and records nothing.
  void* host = S().machine->Phys().Resolve(static_cast<std::uint64_t>(physical.QuadPart), bytes);
  if (!host) return nullptr;
  std::lock_guard lock(S().mutex);
  S().ioMappings.insert({reinterpret_cast<std::uintptr_t>(host), {static_cast<std::uint64_t>(physical.QuadPart), bytes, cache}});
  // Unmapping leaves this entry in place, so the last cache type can still be read afterwards; a
  // new mapping of the same physical address overwrites it.
  S().lastCache[static_cast<std::uint64_t>(physical.QuadPart)] = cache;
  return host;
}

// Both address and length must be those of the mapping. Unmapping 0x800 bytes of a 0x1000-byte
// mapping records a violation and leaves the mapping in place.
void MmUnmapIoSpace(void* address, std::size_t bytes) {
  std::lock_guard lock(S().mutex);
  auto range = S().ioMappings.equal_range(reinterpret_cast<std::uintptr_t>(address));
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.bytes == bytes) {
      S().ioMappings.erase(it);
      return;
    }
  S().violations.emplace_back("MmUnmapIoSpace of a range that is not mapped");
}

// --- DMA adapter ------------------------------------------------------------------------------------------------

namespace {
// The public DMA_ADAPTER must remain the first member: the operations receive a pointer to it and
// cast it back to Adapter.
struct Adapter {
  DMA_ADAPTER adapter;
  // Common buffers still allocated through this adapter, changed under the state mutex.
  std::size_t buffers = 0;
};

void putAdapter(DMA_ADAPTER* a) {
  auto* ad = reinterpret_cast<Adapter*>(a);
  // Leftover buffers are recorded but not freed; they stay in commonBuffers, and the adapter is
  // deleted all the same.
  KernelCheck(ad->buffers == 0, "DMA adapter released with common buffers left");
  {
    std::lock_guard lock(S().mutex);
    --S().adapters;
  }
  delete ad;
}

void* allocateCommon(DMA_ADAPTER* a, ULONG length, PHYSICAL_ADDRESS* logical, bool) {
  KernelCheck(KeGetCurrentIrql() == PASSIVE_LEVEL, "AllocateCommonBuffer above passive level");
  // Cleared first, so that a failed allocation leaves logical address 0 with the null result.
  logical->QuadPart = 0;
  if (ShouldFail(Fail::CommonBuffer)) return nullptr;
  std::uint64_t pa = 0;
  void* host = S().machine->Phys().AllocateContiguous(length, &pa);
  if (!host) return nullptr;
  logical->QuadPart = static_cast<std::int64_t>(pa);
  std::lock_guard lock(S().mutex);
  // This entry lets physicalOf translate addresses in the buffer, which an MDL built over it
  // needs, and lets freeCommon check its arguments.
  S().commonBuffers[reinterpret_cast<std::uintptr_t>(host)] = {pa, length};
  ++reinterpret_cast<Adapter*>(a)->buffers;
  return host;
}

void freeCommon(DMA_ADAPTER* a, ULONG length, PHYSICAL_ADDRESS logical, void* va, bool) {
  {
    std::lock_guard lock(S().mutex);
    auto it = S().commonBuffers.find(reinterpret_cast<std::uintptr_t>(va));
    // Address, logical address and length must all match the allocation; otherwise the buffer
    // stays allocated and counted.
    if (it == S().commonBuffers.end() || it->second.first != static_cast<std::uint64_t>(logical.QuadPart) ||
        it->second.second != length) {
      S().violations.emplace_back("FreeCommonBuffer of a buffer that was not allocated so");
      return;
    }
    S().commonBuffers.erase(it);
    --reinterpret_cast<Adapter*>(a)->buffers;
  }
  // Runs after the entry is gone and the mutex released, so no lookup can resolve an address in
  // memory already given back.
  S().machine->Phys().FreeContiguous(static_cast<std::uint64_t>(logical.QuadPart));
}

// One table shared by all adapters; the order must follow the fields of DMA_OPERATIONS.
DMA_OPERATIONS g_operations = {putAdapter, allocateCommon, freeCommon};
}  // namespace

DMA_ADAPTER* IoGetDmaAdapter(DEVICE_OBJECT* pdo, DEVICE_DESCRIPTION* d, ULONG* mapRegisters) {
  KernelCheck(KeGetCurrentIrql() == PASSIVE_LEVEL, "IoGetDmaAdapter above passive level");
  KernelCheck(Block(pdo) && Block(pdo)->boardIndex >= 0, "IoGetDmaAdapter for a device that is not physical");
  if (ShouldFail(Fail::DmaAdapter) || !d || d->Version > 2) return nullptr;
  // The extra register covers a transfer that starts inside a page: 65536 bytes give 16 + 1 = 17,
  // the most pages such a buffer can touch.
  if (mapRegisters) *mapRegisters = d->MaximumLength / PAGE_SIZE + 1;
  auto* a = new Adapter{};
  a->adapter.Version = 1;
  a->adapter.Size = sizeof(DMA_ADAPTER);
  a->adapter.DmaOperations = &g_operations;
  std::lock_guard lock(S().mutex);
  ++S().adapters;
  // The caller gives the adapter back through PutDmaAdapter in its operations table, which frees
  // the enclosing Adapter.
  return &a->adapter;
}

// --- Registers and ports ------------------------------------------------------------------------------------------

ULONG READ_REGISTER_ULONG(volatile ULONG* a) { return plat::RegRead32(a); }
void WRITE_REGISTER_ULONG(volatile ULONG* a, ULONG v) { plat::RegWrite32(a, v); }

namespace {
// Registers are read as whole aligned dwords and the wanted bytes shifted out: a byte at an
// address ending in 6 comes from bits 16 to 23 of the dword at 4. Each element costs its own dword
// read, so four bytes read the same register four times. An element must not cross a dword
// boundary.
template <class T>
void readNarrow(volatile T* a, T* buf, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    const auto p = reinterpret_cast<std::uintptr_t>(a + i);
    const ULONG v = plat::RegRead32(reinterpret_cast<volatile void*>(p & ~std::uintptr_t{3}));
    buf[i] = static_cast<T>(v >> (8 * (p & 3)));
  }
}
// Reads the dword, replaces one element and writes it all back. A 16-bit value at offset 2 has
// shift 16 and mask 0xFFFF0000, so the low half is rewritten with what was just read. The register
// therefore sees a read and a full write for each element.
template <class T>
void writeNarrow(volatile T* a, const T* buf, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    const auto p = reinterpret_cast<std::uintptr_t>(a + i);
    auto* dword = reinterpret_cast<volatile void*>(p & ~std::uintptr_t{3});
    const ULONG shift = 8 * (p & 3);
    const ULONG mask = static_cast<ULONG>((std::uint64_t{1} << (8 * sizeof(T))) - 1) << shift;
    plat::RegWrite32(dword, (plat::RegRead32(dword) & ~mask) | (static_cast<ULONG>(buf[i]) << shift));
  }
}
board::Machine& machine() { return *S().machine; }
}  // namespace

void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* a, UCHAR* b, ULONG n) { readNarrow(a, b, n); }
void READ_REGISTER_BUFFER_USHORT(volatile USHORT* a, USHORT* b, ULONG n) { readNarrow(a, b, n); }
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* a, ULONG* b, ULONG n) { plat::RegReadBuffer32(a, b, n); }
void WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* a, const UCHAR* b, ULONG n) { writeNarrow(a, b, n); }
void WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* a, const USHORT* b, ULONG n) { writeNarrow(a, b, n); }
void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* a, const ULONG* b, ULONG n) { plat::RegWriteBuffer32(a, b, n); }

ULONG READ_PORT_ULONG(ULONG port) { return machine().PortRead(port, 4); }
void WRITE_PORT_ULONG(ULONG port, ULONG v) { machine().PortWrite(port, 4, v); }
// Unlike the register buffers, which advance through memory, the port buffer routines move every
// element through the same port number; the second argument of PortRead and PortWrite is the
// element width in bytes.
void READ_PORT_BUFFER_UCHAR(ULONG port, UCHAR* b, ULONG n) {
  for (ULONG i = 0; i < n; ++i) b[i] = static_cast<UCHAR>(machine().PortRead(port, 1));
}
void READ_PORT_BUFFER_USHORT(ULONG port, USHORT* b, ULONG n) {
  for (ULONG i = 0; i < n; ++i) b[i] = static_cast<USHORT>(machine().PortRead(port, 2));
}
void READ_PORT_BUFFER_ULONG(ULONG port, ULONG* b, ULONG n) {
  for (ULONG i = 0; i < n; ++i) b[i] = machine().PortRead(port, 4);
}
void WRITE_PORT_BUFFER_UCHAR(ULONG port, const UCHAR* b, ULONG n) {
  for (ULONG i = 0; i < n; ++i) machine().PortWrite(port, 1, b[i]);
}
void WRITE_PORT_BUFFER_USHORT(ULONG port, const USHORT* b, ULONG n) {
  for (ULONG i = 0; i < n; ++i) machine().PortWrite(port, 2, b[i]);
}
void WRITE_PORT_BUFFER_ULONG(ULONG port, const ULONG* b, ULONG n) {
  for (ULONG i = 0; i < n; ++i) machine().PortWrite(port, 4, b[i]);
}

namespace test {
Counters Snapshot() {
  State& s = S();
  std::lock_guard lock(s.mutex);
  Counters c;
  // A tag with no live allocation gets no key, so an empty map means that no pool is held.
  for (auto& [p, e] : s.pool) ++c.poolByTag[e.tag];
  c.lockedPages = s.lockedPages;
  c.userMappings = s.userMappings.size();
  c.ioMappings = s.ioMappings.size();
  c.references = s.deviceRefs;
  // Event references are added to those on devices, so one device reference and an event held
  // twice read as 3.
  for (auto& [p, e] : s.events) c.references += static_cast<std::size_t>(e.refs);
  c.commonBuffers = s.commonBuffers.size();
  c.mdls = s.mdls;
  c.irps = s.irps;
  c.adapters = s.adapters;
  {
    // The interrupt mutex is taken inside the state mutex; code that needs both must keep this
    // order or it can deadlock.
    std::lock_guard g(s.intrMutex);
    c.interrupts = s.interrupts.size();
  }
  c.symbolicLinks = s.links.size();
  for (auto& [d, b] : s.devices)
    if (!b->deleted && d->DriverObject != s.busDriver) ++c.devices;
  return c;
}
}  // namespace test

}  // namespace kern
