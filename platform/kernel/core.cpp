// Checks, IRQL, spin locks, pool, lists, events, the object manager and debug output.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/internal.h"
#include "platform/user/clock.h"
#include "platform/user/events.h"

namespace kern {
using namespace detail;

namespace detail {
State& S() {
  static State* s = new State;  // lives to the end of the process: threads may outlast statics
  return *s;
}

// Decides whether an injected failure is due. The skipped calls are used up first: with skip 2 and
// count 1, two calls pass, the third fails, and the rule is then removed.
bool ShouldFail(Fail f) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  auto it = s.failures.find(f);
  if (it == s.failures.end()) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  if (it->second.count <= 0) return false;
  if (--it->second.count == 0) s.failures.erase(it);
  return true;
}

// Forgets the recorded lock pairs that touch a memory range, end excluded. Pairs are kept by
// address, so a new lock placed in reused memory would otherwise inherit the order of the old one
// and cause false reports.
void PurgeLockOrder(const void* begin, std::size_t bytes) {
  const auto b = reinterpret_cast<std::uintptr_t>(begin);
  State& s = S();
  std::lock_guard lock(s.mutex);
  for (auto it = s.lockOrder.begin(); it != s.lockOrder.end();) {
    const bool inside = (it->first >= b && it->first < b + bytes) || (it->second >= b && it->second < b + bytes);
    it = inside ? s.lockOrder.erase(it) : std::next(it);
  }
}
}  // namespace detail

// Records a broken rule and lets the caller carry on, so a test can collect several violations
// from one run. The state mutex is recursive, so the calling thread may already hold it.
void KernelCheck(bool ok, const char* what) {
  if (ok) return;
  State& s = S();
  std::lock_guard lock(s.mutex);
  s.violations.emplace_back(what);
  if (std::getenv("ZEL_KERNEL_DEBUG")) std::fprintf(stderr, "kernel check: %s\n", what);
}

namespace {
// The interrupt level is simulated for each thread separately: raising it here does not hold back
// other threads.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// Locks held by this thread, in the order they were taken.
thread_local std::vector<KSPIN_LOCK*> t_held;
// Tokens start at 1 because an owner of 0 means that a spin lock is free. Each thread draws its
// token once, at its first call.
std::uint64_t threadToken() {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t token = next++;
  return token;
}
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "kernel stop: %s\n", what);
  std::abort();
}
}  // namespace

KIRQL KeGetCurrentIrql() { return t_irql; }
void KeRaiseIrql(KIRQL n, KIRQL* old) {
  KernelCheck(n >= t_irql, "KeRaiseIrql to a lower level");
  *old = t_irql;
  t_irql = n;
}
void KeLowerIrql(KIRQL n) {
  KernelCheck(n <= t_irql, "KeLowerIrql to a higher level");
  t_irql = n;
}

void KeInitializeSpinLock(KSPIN_LOCK* lock) { __atomic_store_n(&lock->owner, 0, __ATOMIC_RELEASE); }

namespace {
// Takes the lock after checking for recursion and recording the order against the locks already
// held. The order is noted before the wait, so an inversion is reported even when it ends in a
// real deadlock.
void acquire(KSPIN_LOCK* lock) {
  const std::uint64_t me = threadToken();
  // Waiting would go on forever here, since the thread that has to release the lock is the one
  // waiting.
  if (__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) == me) fatal("recursive acquisition of a spin lock");
  {
    State& s = S();
    std::lock_guard g(s.mutex);
    for (KSPIN_LOCK* h : t_held) {
      const auto a = reinterpret_cast<std::uintptr_t>(h), b = reinterpret_cast<std::uintptr_t>(lock);
      // If one thread took A and then B, the pair (A, B) is stored. A thread that holds B and asks
      // for A looks up that same pair and is reported.
      if (s.lockOrder.count({b, a})) {
        s.violations.emplace_back("spin locks taken in both orders");
      }
      s.lockOrder.insert({a, b});
    }
  }
  // The state mutex has been let go by now. Spinning with it held could block the lock's owner in
  // its own checks, so that it would never get to the release.
  std::uint64_t expected = 0;
  while (!__atomic_compare_exchange_n(&lock->owner, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    // A failed exchange stores the current owner in expected. Without the reset the next try would
    // match that owner and take a lock that is still held.
    expected = 0;
    std::this_thread::yield();
  }
  t_held.push_back(lock);
}
void release(KSPIN_LOCK* lock) {
  KernelCheck(__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) == threadToken(),
              "spin lock released by a thread that does not hold it");
  // Locks may be released in another order than they were taken, so the list is searched from the
  // newest back. The next(it).base() form turns the reverse iterator into a forward one to the
  // same element.
  auto it = std::find(t_held.rbegin(), t_held.rend(), lock);
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
  // Release ordering makes writes done under the lock visible to the next thread that takes it.
  __atomic_store_n(&lock->owner, 0, __ATOMIC_RELEASE);
}
}  // namespace

// Hands back the previous level in old, which the caller has to pass to KeReleaseSpinLock to get
// it restored.
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old) {
  KernelCheck(t_irql <= DISPATCH_LEVEL, "KeAcquireSpinLock above dispatch level");
  acquire(lock);
  *old = t_irql;
  t_irql = DISPATCH_LEVEL;
}
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old) {
  release(lock);
  t_irql = old;
}
// The level is left alone, so the caller must already be at dispatch level and use the matching
// release, which does not change it either.
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
  KernelCheck(t_irql >= DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel below dispatch level");
  acquire(lock);
}
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) { release(lock); }

namespace test {
// Counts the locks of the calling thread, not those of the whole process.
std::size_t HeldSpinLocks() { return t_held.size(); }
}  // namespace test

long InterlockedIncrement(volatile long* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
long InterlockedDecrement(volatile long* v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }

void InitializeListHead(LIST_ENTRY* h) { h->Flink = h->Blink = h; }
bool IsListEmpty(const LIST_ENTRY* h) { return h->Flink == h; }
// Inserting before the head puts the entry last, as the list is circular. The old tail is linked
// through h->Blink before that field is overwritten; on an empty list the old tail is the head
// itself.
void InsertTailList(LIST_ENTRY* h, LIST_ENTRY* e) {
  e->Flink = h;
  e->Blink = h->Blink;
  h->Blink->Flink = e;
  h->Blink = e;
}
void RemoveEntryList(LIST_ENTRY* e) {
  e->Blink->Flink = e->Flink;
  e->Flink->Blink = e->Blink;
  // With the links cleared, removing the same entry twice hits a null pointer at once instead of
  // damaging the neighbours.
  e->Flink = e->Blink = nullptr;
}
LIST_ENTRY* ExInterlockedInsertTailList(LIST_ENTRY* h, LIST_ENTRY* e, KSPIN_LOCK* lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  // The former tail has to be read before the insertion changes h->Blink; null tells the caller
  // that the list was empty.
  LIST_ENTRY* prev = IsListEmpty(h) ? nullptr : h->Blink;
  InsertTailList(h, e);
  KeReleaseSpinLock(lock, old);
  return prev;
}

void* ExAllocatePoolWithTag(POOL_TYPE type, std::size_t bytes, ULONG tag) {
  KernelCheck(t_irql <= DISPATCH_LEVEL, "pool allocation above dispatch level");
  KernelCheck(type != PagedPool || t_irql <= APC_LEVEL, "pageable pool allocation above APC level");
  if (ShouldFail(Fail::Pool)) return nullptr;
  // A request for zero bytes still gets an address of its own, which the pool map needs as a key.
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) return nullptr;
  std::memset(p, 0xCD, bytes);  // pool is not zeroed: uninitialised use shows
  State& s = S();
  std::lock_guard lock(s.mutex);
  s.pool[p] = {tag, bytes};
  return p;
}

// Frees a pool block after checking it against the record made at allocation. A tag of 0 accepts
// whatever tag the block has. A wrong tag is recorded and the block is freed all the same, while
// an unknown pointer is recorded and left alone.
void ExFreePoolWithTag(void* p, ULONG tag) {
  if (!p) {
    KernelCheck(false, "ExFreePool of a null pointer");
    return;
  }
  std::size_t bytes = 0;
  {
    State& s = S();
    std::lock_guard lock(s.mutex);
    auto it = s.pool.find(p);
    if (it == s.pool.end()) {
      s.violations.emplace_back("ExFreePool of memory that is not pool");
      return;
    }
    if (tag && it->second.tag != tag) s.violations.emplace_back("pool freed with another tag");
    bytes = it->second.bytes;
    s.pool.erase(it);
  }
  // The pool entry and lock pairs go before the memory does. After free another thread could be
  // given the same address, and its new records would be the ones erased.
  PurgeLockOrder(p, bytes);
  std::free(p);
}
void ExFreePool(void* p) { ExFreePoolWithTag(p, 0); }

// Both lengths are in bytes, and only MaximumLength counts the terminator: three characters give 3
// and 4 times sizeof(wchar_t). The text is not copied, so it has to outlive the string.
void RtlInitUnicodeString(UNICODE_STRING* s, const wchar_t* text) {
  s->Buffer = const_cast<wchar_t*>(text);
  const std::size_t n = text ? std::wcslen(text) : 0;
  s->Length = static_cast<USHORT>(n * sizeof(wchar_t));
  s->MaximumLength = static_cast<USHORT>(s->Length + sizeof(wchar_t));
}

ULONG DbgPrint(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  // Text longer than 1023 characters is cut to fit the buffer.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  State& s = S();
  std::lock_guard lock(s.mutex);
  s.debug += buf;
  if (std::getenv("ZEL_KERNEL_DEBUG")) std::fputs(buf, stderr);
  return 0;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, bool, const LARGE_INTEGER* interval) {
  KernelCheck(t_irql <= APC_LEVEL, "KeDelayExecutionThread above APC level");
  std::int64_t units = interval->QuadPart;
  if (units < 0) units = -units;
  // Intervals are in units of 100 nanoseconds, 10000 to a millisecond, so -50000 sleeps for 5 ms.
  plat::Sleep(static_cast<std::uint32_t>(units / 10000));
  return STATUS_SUCCESS;
}

// --- Events --------------------------------------------------------------------------------------------

namespace {
// One mutex and one condition variable serve the kernel events that have no user object behind
// them.
std::mutex g_eventMutex;
std::condition_variable g_eventCv;
}  // namespace

void KeInitializeEvent(KEVENT* e, EVENT_TYPE type, bool state) {
  e->signaled = state ? 1 : 0;
  e->type = type;
  e->user = nullptr;
}

long KeSetEvent(KEVENT* e, long, bool) {
  KernelCheck(t_irql <= DISPATCH_LEVEL, "KeSetEvent above dispatch level");
  // A proxy made by ObReferenceObjectByHandle carries a user event, and its state lives there, not
  // in signaled.
  if (e->user) {
    auto* ev = static_cast<plat::EventObject*>(e->user);
    const long was = ev->IsSignalled();
    ev->Set();
    return was;
  }
  std::lock_guard lock(g_eventMutex);
  const long was = e->signaled;
  e->signaled = 1;
  // Waiters on different events share the condition variable, so all of them are woken and each
  // checks its own event again.
  g_eventCv.notify_all();
  return was;
}

void KeClearEvent(KEVENT* e) {
  if (e->user) {
    static_cast<plat::EventObject*>(e->user)->Reset();
    return;
  }
  std::lock_guard lock(g_eventMutex);
  e->signaled = 0;
}

NTSTATUS KeWaitForSingleObject(KEVENT* e, int, KPROCESSOR_MODE, bool, const LARGE_INTEGER* timeout) {
  // A zero timeout only polls and cannot block, which is why dispatch level is accepted for it.
  const bool zero = timeout && timeout->QuadPart == 0;
  KernelCheck(t_irql <= APC_LEVEL || (zero && t_irql <= DISPATCH_LEVEL), "wait above APC level");
  KernelCheck(!e->user, "kernel wait on a user event");
  std::unique_lock lock(g_eventMutex);
  auto ready = [&] { return e->signaled != 0; };
  // No timeout waits without limit. Otherwise the 100-nanosecond units are divided by 10 into
  // microseconds, so -20000 waits up to 2 ms.
  if (!timeout) {
    g_eventCv.wait(lock, ready);
  } else if (!g_eventCv.wait_for(lock, std::chrono::microseconds((timeout->QuadPart < 0 ? -timeout->QuadPart : timeout->QuadPart) / 10), ready)) {
    return 0x102;  // STATUS_TIMEOUT
  }
  // Still under the mutex, so one set lets a single waiter through; others woken with it find the
  // event cleared and go on waiting.
  if (e->type == SynchronizationEvent) e->signaled = 0;
  return STATUS_SUCCESS;
}

// --- Object manager ---------------------------------------------------------------------------------------

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, ObjectKind, KPROCESSOR_MODE, void** object) {
  KernelCheck(t_irql == PASSIVE_LEVEL, "ObReferenceObjectByHandle above passive level");
  *object = nullptr;
  plat::RefStatus st;
  auto obj = plat::ReferenceHandle(handle, plat::ObjectType::Event, access, &st);
  switch (st) {
    case plat::RefStatus::Success:
      break;
    case plat::RefStatus::InvalidHandle:
      return STATUS_INVALID_HANDLE;
    case plat::RefStatus::TypeMismatch:
      return STATUS_OBJECT_TYPE_MISMATCH;
    case plat::RefStatus::AccessDenied:
      return STATUS_ACCESS_DENIED;
  }
  State& s = S();
  std::lock_guard lock(s.mutex);
  // An object that is already referenced gets its existing proxy back, so two handles to one event
  // yield the same pointer and share one count.
  for (auto& [proxy, entry] : s.events)
    if (entry.object == obj) {
      ++entry.refs;
      *object = proxy;
      return STATUS_SUCCESS;
    }
  // The proxy holds a plain pointer; the shared pointer in its map entry keeps the user event
  // alive until the last dereference.
  auto* proxy = new KEVENT{0, NotificationEvent, static_cast<plat::EventObject*>(obj.get())};
  s.events[proxy] = {obj, 1};
  *object = proxy;
  return STATUS_SUCCESS;
}

void ObReferenceObject(void* object) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  // The address is only looked up, not followed, so an unknown pointer ends up as a violation and
  // not as a crash.
  if (auto it = s.events.find(static_cast<KEVENT*>(object)); it != s.events.end()) {
    ++it->second.refs;
    return;
  }
  if (auto it = s.devices.find(static_cast<DEVICE_OBJECT*>(object)); it != s.devices.end()) {
    ++it->second->refs;
    ++s.deviceRefs;
    return;
  }
  s.violations.emplace_back("ObReferenceObject of an unknown object");
}

void ObDereferenceObject(void* object) {
  State& s = S();
  std::unique_lock lock(s.mutex);
  if (auto it = s.events.find(static_cast<KEVENT*>(object)); it != s.events.end()) {
    // Dropping the last reference frees the proxy and, with the map entry, the hold on the user
    // event.
    if (--it->second.refs == 0) {
      delete it->first;
      s.events.erase(it);
    }
    return;
  }
  if (auto it = s.devices.find(static_cast<DEVICE_OBJECT*>(object)); it != s.devices.end()) {
    DeviceBlock* b = it->second;
    --s.deviceRefs;
    // A device needs both conditions to go: no references left and the deleted mark set. Otherwise
    // its block stays in the map.
    if (--b->refs == 0 && b->deleted) {
      s.devices.erase(it);
      delete b;
    }
    return;
  }
  s.violations.emplace_back("ObDereferenceObject of an unknown object");
}

// --- Probing user memory -------------------------------------------------------------------------------------

namespace {
// Throws AccessViolation unless the whole range is mapped. An empty range passes whatever its
// address is.
void probe(const void* address, std::size_t length) {
  if (length == 0) return;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  // Refuses the lowest 64 KiB, which covers null and small offsets from it, and ranges that wrap
  // past the end of the address space.
  if (a < 0x10000 || a + length < a) throw AccessViolation();
  const std::uintptr_t first = a & ~(PAGE_SIZE - 1);
  // mincore writes one byte for each page, so 64 entries match the 64 pages asked about in one
  // call.
  unsigned char vec[64];
  for (std::uintptr_t p = first; p < a + length; p += PAGE_SIZE * 64) {
    // Rounded up to whole pages: with 4096-byte pages, 0x20 bytes at 0x20FF0 start from page
    // 0x20000 and span two pages.
    const std::size_t span = std::min<std::size_t>(PAGE_SIZE * 64, ((a + length - p) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
    if (mincore(reinterpret_cast<void*>(p), span, vec) != 0) throw AccessViolation();
  }
}
}  // namespace

void ProbeForRead(const void* address, std::size_t length, ULONG) { probe(address, length); }
void ProbeForWrite(void* address, std::size_t length, ULONG) { probe(address, length); }
namespace detail {
void ProbeUser(const void* address, std::size_t length) { probe(address, length); }
}  // namespace detail

// --- Test access -----------------------------------------------------------------------------------------------

namespace test {
// Returns a copy made under the mutex, so the caller can walk it while other threads add entries.
std::vector<std::string> Violations() {
  std::lock_guard lock(S().mutex);
  return S().violations;
}
void ClearViolations() {
  std::lock_guard lock(S().mutex);
  S().violations.clear();
}
std::string DebugOutput() {
  std::lock_guard lock(S().mutex);
  return S().debug;
}
void ClearDebugOutput() {
  std::lock_guard lock(S().mutex);
  S().debug.clear();
}
void FailNext(Fail service, int count, int skip) {
  std::lock_guard lock(S().mutex);
  // Replaces an earlier rule for the same service, including what was left of its counts.
  S().failures[service] = {skip, count};
}
void ClearFailures() {
  std::lock_guard lock(S().mutex);
  S().failures.clear();
}
void HideAddressProperty(bool hide) {
  std::lock_guard lock(S().mutex);
  S().hideAddress = hide;
}
MEMORY_CACHING_TYPE MappingCache(std::uint64_t physical) {
  std::lock_guard lock(S().mutex);
  auto it = S().lastCache.find(physical);
  // An address with no recorded mapping reads as cached.
  return it == S().lastCache.end() ? MmCached : it->second;
}
System* Current() { return S().system; }
}  // namespace test

}  // namespace kern
