// Interrupt delivery and deferred procedure calls: one interrupt thread that runs the connected
// service routines at device level while a board's line is asserted, and one DPC thread at dispatch
// level.
#include <chrono>

#include "platform/kernel/internal.h"

namespace kern {
using namespace detail;

namespace {
// Each pass takes one vector from pendingVectors, copies the matching interrupt objects and calls
// their routines with intrMutex released, so a board can signal again meanwhile. The mutex is held
// again before the next wait.
void interruptLoop() {
  State& s = S();
  std::unique_lock lock(s.intrMutex);
  for (;;) {
    s.intrCv.wait(lock, [&] { return s.stopThreads || !s.pendingVectors.empty(); });
    if (s.stopThreads) return;
    const int vector = *s.pendingVectors.begin();
    s.pendingVectors.erase(s.pendingVectors.begin());
    // Set under the same lock that removed the vector, so Settle cannot see an empty set and an
    // idle thread while the vector is still to be served.
    s.intrRunning = true;
    // The shared pointers keep each object alive if IoDisconnectInterrupt erases it from the list
    // during the service loop.
    std::vector<std::shared_ptr<Interrupt>> connected;
    for (auto& i : s.interrupts)
      if (static_cast<int>(i->vector) == vector) connected.push_back(i);
    lock.unlock();
    board::Board* b = nullptr;
    if (s.machine)
      for (int k = 0; k < s.machine->BoardCount(); ++k)
        if (s.machine->BoardAt(k).InterruptVector() == vector) b = &s.machine->BoardAt(k);
    // A level-triggered line: serve it while it stays asserted and a routine claims it.
    for (int round = 0; b && round < 1000 && b->InterruptAsserted(); ++round) {
      bool claimed = false;
      for (auto& i : connected) {
        std::lock_guard g(i->lock);
        // The object may have been disconnected after the copy was taken; the flag is tested under
        // the object's own lock.
        if (!i->connected) continue;
        KIRQL old;
        KeRaiseIrql(i->irql, &old);
        // The routine stands left of the ||, so it runs even when an earlier one has claimed the
        // interrupt.
        claimed = i->routine(reinterpret_cast<KINTERRUPT*>(i.get()), i->context) || claimed;
        KeLowerIrql(old);
      }
      // Without this exit an asserted line that no routine claims would be polled for all 1000
      // rounds.
      if (!claimed) break;
      std::lock_guard g(s.intrMutex);
      ++s.delivered;
    }
    lock.lock();
    s.intrRunning = false;
  }
}

// Runs queued DPCs one at a time in insertion order. Unlike interruptLoop, it empties its queue
// before it obeys stopThreads.
void dpcLoop() {
  State& s = S();
  std::unique_lock lock(s.dpcMutex);
  for (;;) {
    s.dpcCv.wait(lock, [&] { return s.stopThreads || !s.dpcQueue.empty(); });
    if (s.dpcQueue.empty() && s.stopThreads) return;
    KDPC* dpc = s.dpcQueue.front();
    s.dpcQueue.pop_front();
    s.dpcRunning = true;
    // The arguments are copied and Queued cleared before the call, so the routine, or an interrupt
    // during it, can queue the same DPC again with new arguments.
    void* a1 = dpc->Argument1;
    void* a2 = dpc->Argument2;
    dpc->Queued = 0;
    lock.unlock();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    dpc->Routine(dpc, dpc->Context, a1, a2);
    KernelCheck(KeGetCurrentIrql() == DISPATCH_LEVEL, "deferred procedure returned at another IRQL");
    KeLowerIrql(old);
    lock.lock();
    s.dpcRunning = false;
    // Wakes FlushDpcs, which waits for an empty queue and no running routine.
    s.dpcCv.notify_all();
  }
}
}  // namespace

namespace detail {
void StartThreads() {
  State& s = S();
  s.stopThreads = false;
  s.intrThread = std::thread(interruptLoop);
  s.dpcThread = std::thread(dpcLoop);
  if (s.machine)
    s.machine->SetInterruptSink([](int vector) {
      State& st = S();
      {
        std::lock_guard g(st.intrMutex);
        st.pendingVectors.insert(vector);
      }
      st.intrCv.notify_all();
    });
}

void StopThreads() {
  State& s = S();
  if (s.machine) s.machine->SetInterruptSink(nullptr);
  {
    // Both mutexes are held for the change so neither thread can test its wait condition, miss the
    // flag and then sleep through the notification.
    std::lock_guard a(s.intrMutex);
    std::lock_guard b(s.dpcMutex);
    s.stopThreads = true;
  }
  s.intrCv.notify_all();
  s.dpcCv.notify_all();
  if (s.intrThread.joinable()) s.intrThread.join();
  if (s.dpcThread.joinable()) s.dpcThread.join();
  std::lock_guard a(s.intrMutex);
  s.pendingVectors.clear();
}

void FlushDpcs() {
  State& s = S();
  // A DPC that flushes would wait for itself, because dpcRunning stays true until its routine
  // returns.
  if (s.dpcThread.get_id() == std::this_thread::get_id()) return;
  std::unique_lock lock(s.dpcMutex);
  // The wait ends after ten seconds even if a routine is still running.
  s.dpcCv.wait_for(lock, std::chrono::seconds(10), [&] { return s.dpcQueue.empty() && !s.dpcRunning; });
}
}  // namespace detail

NTSTATUS IoConnectInterrupt(KINTERRUPT** out, PKSERVICE_ROUTINE routine, void* context, KSPIN_LOCK*, ULONG vector,
                            KIRQL irql, KIRQL syncIrql, KINTERRUPT_MODE, bool, KAFFINITY, bool) {
  KernelCheck(KeGetCurrentIrql() == PASSIVE_LEVEL, "IoConnectInterrupt above passive level");
  *out = nullptr;
  if (ShouldFail(Fail::Interrupt)) return STATUS_INSUFFICIENT_RESOURCES;
  auto i = std::make_shared<Interrupt>();
  i->routine = routine;
  i->context = context;
  i->vector = vector;
  // Device level must lie above dispatch level: a request for DISPATCH_LEVEL or less becomes
  // DISPATCH_LEVEL + 1, while 8 stays 8. The synchronisation level is then raised to at least this
  // value.
  i->irql = irql > DISPATCH_LEVEL ? irql : static_cast<KIRQL>(DISPATCH_LEVEL + 1);
  i->syncIrql = syncIrql > i->irql ? syncIrql : i->irql;
  State& s = S();
  {
    std::lock_guard g(s.intrMutex);
    s.interrupts.push_back(i);
    s.pendingVectors.insert(static_cast<int>(vector));  // a line already asserted is served at once
  }
  s.intrCv.notify_all();
  *out = reinterpret_cast<KINTERRUPT*>(i.get());
  return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(KINTERRUPT* interrupt) {
  KernelCheck(KeGetCurrentIrql() == PASSIVE_LEVEL, "IoDisconnectInterrupt above passive level");
  State& s = S();
  std::shared_ptr<Interrupt> found;
  {
    std::lock_guard g(s.intrMutex);
    for (auto it = s.interrupts.begin(); it != s.interrupts.end(); ++it)
      if (reinterpret_cast<KINTERRUPT*>(it->get()) == interrupt) {
        found = *it;
        s.interrupts.erase(it);
        break;
      }
  }
  KernelCheck(found != nullptr, "IoDisconnectInterrupt of an interrupt that is not connected");
  if (!found) return;
  std::lock_guard g(found->lock);  // waits for a service routine that still runs
  found->connected = false;
}

// Runs the routine under the same lock that interruptLoop holds around the service routine, so the
// two never overlap for one interrupt object.
bool KeSynchronizeExecution(KINTERRUPT* interrupt, PKSYNCHRONIZE_ROUTINE routine, void* context) {
  KernelCheck(interrupt != nullptr, "KeSynchronizeExecution without an interrupt object");
  if (!interrupt) return routine(context);
  auto* i = reinterpret_cast<Interrupt*>(interrupt);
  KIRQL old;
  KeRaiseIrql(i->syncIrql, &old);
  bool r;
  {
    std::lock_guard g(i->lock);
    r = routine(context);
  }
  KeLowerIrql(old);
  return r;
}

void KeFlushQueuedDpcs() {
  KernelCheck(KeGetCurrentIrql() == PASSIVE_LEVEL, "KeFlushQueuedDpcs above passive level");
  FlushDpcs();
}

// Use it only on a DPC that is not in the queue: clearing Queued would let KeInsertQueueDpc add it
// a second time.
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context) {
  dpc->Routine = routine;
  dpc->Context = context;
  dpc->Argument1 = dpc->Argument2 = nullptr;
  dpc->Queued = 0;
}

bool KeInsertQueueDpc(KDPC* dpc, void* a1, void* a2) {
  State& s = S();
  {
    std::lock_guard g(s.dpcMutex);
    // A DPC sits in the queue at most once; a second insert returns false and leaves the first
    // arguments in place.
    if (dpc->Queued) return false;
    dpc->Queued = 1;
    dpc->Argument1 = a1;
    dpc->Argument2 = a2;
    s.dpcQueue.push_back(dpc);
  }
  s.dpcCv.notify_all();
  return true;
}

namespace test {
// Waits for three idle samples in a row, about a millisecond apart, since an interrupt may queue a
// DPC and a DPC may start the board again. It gives up after 5000 samples.
void Settle() {
  State& s = S();
  int quiet = 0;
  for (int i = 0; i < 5000 && quiet < 3; ++i) {
    bool idle;
    {
      std::lock_guard a(s.intrMutex);
      std::lock_guard b(s.dpcMutex);
      idle = s.pendingVectors.empty() && !s.intrRunning && s.dpcQueue.empty() && !s.dpcRunning;
    }
    if (idle && s.machine && !s.machine->Idle()) idle = false;
    quiet = idle ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
int InterruptsDelivered() {
  std::lock_guard g(S().intrMutex);
  return S().delivered;
}
}  // namespace test

}  // namespace kern
