// The kernel stand-in on its own, with a small driver of the test's making: checks of IRQL, locks and
// pool, the object manager, IRPs and their completion, device files through symbolic links, MDLs and
// locked frames, the DMA adapter, interrupts with DPCs, and what an unloading driver left behind.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>

#include "platform/board/machine.h"
#include "platform/kernel/kernel.h"
#include "platform/user/clock.h"
#include "platform/user/devices.h"
#include "platform/user/events.h"

using namespace kern;

namespace {

// Matches on a substring, so a test can quote just a fragment of the recorded text. Entries stay
// in the list until ClearViolations, so a test that expects the same kind of report later must
// clear first or an old entry will satisfy it.
bool hasViolation(const char* text) {
  for (const std::string& v : test::Violations())
    if (v.find(text) != std::string::npos) return true;
  return false;
}

// A minimal function driver: one device per board named \Device\KT-n with the link KT-n.
struct TestExtension {
  // The device that testAddDevice attached on top of. testPnp passes requests down to it and hands
  // it to IoDetachDevice at removal.
  DEVICE_OBJECT* lower;
  int opens, cleanups, closes, controls;
  // Kept only for comparing addresses. It is stale once the file is closed and must not be
  // dereferenced.
  void* lastFile;
  KINTERRUPT* interrupt;
  // Lives inside the extension, so testIsr can queue it without allocating anything. It has to be
  // initialised before the interrupt is connected.
  KDPC dpc;
  // Changed with interlocked operations and read with atomic loads, because a test thread polls
  // them while the interrupt path may be running.
  volatile long isrCalls, dpcCalls;
};
// Number for the next device name. It goes up only once a device has been created and attached, so
// a failed IoCreateDevice does not use up a number.
int g_devices = 0;
bool g_leakPool = false;

// Fills in the status block before completing, because the IRP may be gone once IoCompleteRequest
// returns. For the same reason the result comes from the parameter and is not read back from the
// IRP.
NTSTATUS complete(IRP* irp, NTSTATUS st, std::uintptr_t info = 0) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// One handler serves three major functions. Cleanup arrives when the last handle to the file is
// closed, close when its last reference is gone, so a single CloseHandle can lead to both.
NTSTATUS testCreateClose(DEVICE_OBJECT* d, IRP* irp) {
  auto* e = static_cast<TestExtension*>(d->DeviceExtension);
  IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
  if (loc->MajorFunction == IRP_MJ_CREATE) ++e->opens;
  if (loc->MajorFunction == IRP_MJ_CLEANUP) ++e->cleanups;
  if (loc->MajorFunction == IRP_MJ_CLOSE) ++e->closes;
  e->lastFile = loc->FileObject;
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS testControl(DEVICE_OBJECT* d, IRP* irp) {
  auto* e = static_cast<TestExtension*>(d->DeviceExtension);
  IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
  ++e->controls;
  // Input and output share this one system buffer, so adding one to each output byte shows the
  // data went both ways: 1, 2, 3 comes back as 2, 3, 4.
  auto* buf = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  for (ULONG i = 0; i < loc->Parameters.DeviceIoControl.OutputBufferLength; ++i) buf[i] = static_cast<std::uint8_t>(buf[i] + 1);
  // The bytes are already changed here, but the request fails with an information count of zero,
  // which lets a test check that the caller sees a failure.
  if (loc->Parameters.DeviceIoControl.IoControlCode == 0x99) return complete(irp, STATUS_INVALID_PARAMETER);
  // The pointer is dropped on purpose, so that unloading finds a block still allocated.
  if (g_leakPool) ExAllocatePoolWithTag(NonPagedPool, 16, 0x4C65616Bu);
  return complete(irp, STATUS_SUCCESS, loc->Parameters.DeviceIoControl.OutputBufferLength);
}

// Returns false when the board's status bit is clear, which tells the kernel that this device did
// not interrupt. That matters because the vector is connected as shareable.
bool testIsr(KINTERRUPT*, void* ctx) {
  auto* e = static_cast<TestExtension*>(ctx);
  board::Board& b = test::Current()->Machine().BoardAt(0);
  if (!(b.BoardRead(0) & 1)) return false;
  // The line is level sensitive: if it were still asserted on return, the routine would be called
  // again.
  b.BoardWrite(4, 2);  // acknowledge
  // Counted before the DPC is queued, so a test that sees dpcCalls above zero can rely on isrCalls
  // having been raised too.
  InterlockedIncrement(&e->isrCalls);
  KeInsertQueueDpc(&e->dpc, nullptr, nullptr);
  return true;
}

void testDpc(KDPC*, void* ctx, void*, void*) {
  auto* e = static_cast<TestExtension*>(ctx);
  KernelCheck(KeGetCurrentIrql() == DISPATCH_LEVEL, "test DPC below dispatch");
  InterlockedIncrement(&e->dpcCalls);
}

NTSTATUS testPnp(DEVICE_OBJECT* d, IRP* irp) {
  auto* e = static_cast<TestExtension*>(d->DeviceExtension);
  IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
  if (loc->MinorFunction == IRP_MN_START_DEVICE) {
    // The translated list is used because IoConnectInterrupt needs the system's own vector and
    // level, not the raw bus values.
    CM_PARTIAL_RESOURCE_LIST& t = loc->Parameters.StartDevice.AllocatedResourcesTranslated->List[0].PartialResourceList;
    // With no interrupt descriptor in the list, the interrupt field keeps the null from
    // testAddDevice, which is why removal tests it before disconnecting.
    for (ULONG i = 0; i < t.Count; ++i)
      if (t.PartialDescriptors[i].Type == CmResourceTypeInterrupt)
        IoConnectInterrupt(&e->interrupt, testIsr, e, nullptr, t.PartialDescriptors[i].Interrupt.Vector,
                           static_cast<KIRQL>(t.PartialDescriptors[i].Interrupt.Level),
                           static_cast<KIRQL>(t.PartialDescriptors[i].Interrupt.Level), LevelSensitive, true, 1, false);
    return complete(irp, STATUS_SUCCESS);
  }
  if (loc->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    // Must come before the device is deleted, since testIsr receives the extension as its context
    // and the extension goes away with the device.
    if (e->interrupt) IoDisconnectInterrupt(e->interrupt);
    // Skipping hands the lower device this same stack location, so no completion routine can be
    // set for this level. The IRP is not touched after the call; only the saved status is
    // returned.
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS st = IoCallDriver(e->lower, irp);
    UNICODE_STRING link;
    wchar_t name[32];
    std::swprintf(name, 32, L"\\DosDevices\\KT-%d", 0);
    RtlInitUnicodeString(&link, name);
    IoDeleteSymbolicLink(&link);
    // Detaching reads e->lower from the extension, so it has to happen before IoDeleteDevice frees
    // it.
    IoDetachDevice(e->lower);
    IoDeleteDevice(d);
    return st;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(e->lower, irp);
}

NTSTATUS testAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  wchar_t name[32], link[32];
  std::swprintf(name, 32, L"\\Device\\KT-%d", g_devices);
  std::swprintf(link, 32, L"\\DosDevices\\KT-%d", g_devices);
  UNICODE_STRING n, l;
  RtlInitUnicodeString(&n, name);
  RtlInitUnicodeString(&l, link);
  DEVICE_OBJECT* d = nullptr;
  NTSTATUS st = IoCreateDevice(driver, sizeof(TestExtension), &n, FILE_DEVICE_UNKNOWN, 0, false, &d);
  if (!NT_SUCCESS(st)) return st;
  auto* e = static_cast<TestExtension*>(d->DeviceExtension);
  // Has to precede KeInitializeDpc, which writes into the same structure and would otherwise be
  // wiped.
  std::memset(e, 0, sizeof *e);
  KeInitializeDpc(&e->dpc, testDpc, e);
  e->lower = IoAttachDeviceToDeviceStack(d, pdo);
  IoCreateSymbolicLink(&l, &n);
  ++g_devices;
  return STATUS_SUCCESS;
}

NTSTATUS testEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  driver->DriverExtension->AddDevice = testAddDevice;
  driver->MajorFunction[IRP_MJ_CREATE] = testCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = testCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = testCreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = testControl;
  driver->MajorFunction[IRP_MJ_PNP] = testPnp;
  // Each test loads the driver again in the same process, so numbering restarts here and the first
  // board is KT-0 every time.
  g_devices = 0;
  return STATUS_SUCCESS;
}

class Kernel : public ::testing::Test {
 protected:
  // Virtual time is switched on before the system is built, and violations and armed failures from
  // an earlier test are dropped so that they can't affect this one.
  void SetUp() override {
    plat::test::UseVirtualTime(true);
    test::ClearViolations();
    test::ClearFailures();
    g_leakPool = false;
    board::MachineConfig c;
    c.boards.resize(1);
    system = std::make_unique<System>(std::make_shared<board::Machine>(c), testEntry);
    ASSERT_EQ(system->AddBoard(0), STATUS_SUCCESS);
    ASSERT_EQ(system->StartBoard(0), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Unloading can itself record violations, so the system goes first and the list is cleared
    // after it.
    system.reset();
    test::ClearViolations();
    plat::test::UseVirtualTime(false);
  }
  // Valid only while board 0's function device exists. Fetch it again instead of keeping the
  // pointer across system.reset().
  TestExtension* ext() { return static_cast<TestExtension*>(system->FunctionDevice(0)->DeviceExtension); }
  std::unique_ptr<System> system;
};

TEST_F(Kernel, LinkIsADeviceFileWithCreateControlCleanupAndClose) {
  // The lower-case name opens a link created as KT-0, so the lookup has to ignore case.
  plat::HANDLE h = plat::CreateFile("\\\\.\\kt-0", plat::GENERIC_READ, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(ext()->opens, 1);
  std::uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint32_t returned = 0;
  ASSERT_TRUE(plat::DeviceIoControl(h, 0x222000, block, 8, block, 8, &returned));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(block[0], 2);
  EXPECT_FALSE(plat::DeviceIoControl(h, 0x99, block, 8, block, 8, &returned)) << "a failed request is not delivered";
  // Saved before CloseHandle, because cleanup and close overwrite lastFile. Equality afterwards
  // shows that all of them carried the same file object.
  void* file = ext()->lastFile;
  plat::CloseHandle(h);
  EXPECT_EQ(ext()->cleanups, 1);
  EXPECT_EQ(ext()->closes, 1);
  EXPECT_EQ(ext()->lastFile, file) << "one file object per handle";
  EXPECT_EQ(plat::CreateFile("\\\\.\\KT-1", plat::GENERIC_READ, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0),
            plat::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(test::Violations().empty());
}

TEST_F(Kernel, IrqlRulesAndSpinLockOrderAreChecked) {
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  KIRQL oa, ob;
  KeAcquireSpinLock(&a, &oa);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  void* p = ExAllocatePoolWithTag(PagedPool, 8, 0x54657374u);
  EXPECT_TRUE(hasViolation("pageable pool allocation above APC level"));
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, true);
  // The event is already signalled, so the wait has nothing to wait for and only the IRQL rule is
  // at stake.
  KeWaitForSingleObject(&ev, Executive, KernelMode, false, nullptr);
  EXPECT_TRUE(hasViolation("wait above APC level"));
  KeAcquireSpinLock(&b, &ob);
  // Locks are released in reverse order. ob holds DISPATCH_LEVEL and oa PASSIVE_LEVEL, so
  // restoring oa first would lower the IRQL while b was still held.
  KeReleaseSpinLock(&b, ob);
  KeReleaseSpinLock(&a, oa);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  test::ClearViolations();
  // Takes b before a, the reverse of the order above. One thread cannot deadlock this way, so the
  // report comes from remembered order, which ClearViolations evidently does not erase.
  KeAcquireSpinLock(&b, &ob);
  KeAcquireSpinLock(&a, &oa);
  KeReleaseSpinLock(&a, oa);
  KeReleaseSpinLock(&b, ob);
  EXPECT_TRUE(hasViolation("spin locks taken in both orders"));
  ExFreePoolWithTag(p, 0x54657374u);
}

TEST(KernelDeath, RecursiveSpinLockStopsTheKernel) {
  KSPIN_LOCK a;
  KeInitializeSpinLock(&a);
  // The lambda keeps the comma in the KIRQL declaration out of the macro's argument list.
  // EXPECT_DEATH runs it in a child process, so the test process survives.
  auto twice = [&] {
    KIRQL o1, o2;
    KeAcquireSpinLock(&a, &o1);
    KeAcquireSpinLock(&a, &o2);
  };
  EXPECT_DEATH(twice(), "recursive acquisition of a spin lock");
}

TEST_F(Kernel, PoolIsCountedByTagAndFailsOnRequest) {
  void* a = ExAllocatePoolWithTag(NonPagedPool, 32, 0x41414141u);
  void* b = ExAllocatePoolWithTag(NonPagedPool, 32, 0x41414141u);
  EXPECT_EQ(test::Snapshot().poolByTag[0x41414141u], 2u);
  // Lets one allocation through and fails the one after: c is valid and the next call returns
  // null.
  test::FailNext(Fail::Pool, 1, 1);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 8, 0x42424242u);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, 0x42424242u), nullptr);
  ExFreePoolWithTag(a, 0x41414141u);
  ExFreePoolWithTag(b, 0x58585858u);
  EXPECT_TRUE(hasViolation("pool freed with another tag"));
  ExFreePool(c);
  int local = 0;
  ExFreePool(&local);
  EXPECT_TRUE(hasViolation("ExFreePool of memory that is not pool"));
}

TEST_F(Kernel, ObjectManagerReferencesEventsByHandle) {
  plat::HANDLE e = plat::CreateEvent(true, false);
  void* obj = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(e, EVENT_MODIFY_STATE, ObjectKind::Event, UserMode, &obj), STATUS_SUCCESS);
  void* again = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(e, EVENT_MODIFY_STATE, ObjectKind::Event, UserMode, &again), STATUS_SUCCESS);
  EXPECT_EQ(obj, again);
  // Two calls on one handle return the same pointer but count as two references, so each needs its
  // own ObDereferenceObject.
  EXPECT_EQ(test::Snapshot().references, 2u);
  plat::CloseHandle(e);  // the reference keeps the event alive
  KeSetEvent(static_cast<KEVENT*>(obj), 0, false);
  EXPECT_TRUE(static_cast<plat::EventObject*>(static_cast<KEVENT*>(obj)->user)->IsSignalled());
  ObDereferenceObject(obj);
  ObDereferenceObject(again);
  EXPECT_EQ(test::Snapshot().references, 0u);
  EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<plat::HANDLE>(0x7FFF0), 0, ObjectKind::Event, UserMode, &obj),
            STATUS_INVALID_HANDLE);
  // This handle carries only the synchronize right, so asking for EVENT_MODIFY_STATE is refused
  // although the handle itself is valid.
  plat::HANDLE noRights = plat::InsertHandle(std::make_shared<plat::EventObject>(true, false), plat::kSynchronize);
  EXPECT_EQ(ObReferenceObjectByHandle(noRights, EVENT_MODIFY_STATE, ObjectKind::Event, UserMode, &obj),
            STATUS_ACCESS_DENIED);
  plat::CloseHandle(noRights);
}

TEST_F(Kernel, LockedPagesGetFramesAndBadBuffersRaise) {
  auto* buf = static_cast<std::uint8_t*>(aligned_alloc(4096, 3 * 4096));
  MDL* m = IoAllocateMdl(buf + 100, 2 * 4096, false, false, nullptr);
  ASSERT_NE(m, nullptr);
  // The range starts at offset 100 and runs 8192 bytes to offset 8292, just past the second page
  // boundary at 8192, so it touches three pages.
  EXPECT_EQ(m->PageCount, 3u);
  MmProbeAndLockPages(m, UserMode, IoModifyAccess);
  EXPECT_EQ(test::Snapshot().lockedPages, 3u);
  board::PhysicalSpace& phys = system->Machine().Phys();
  // Written after locking and through the virtual address. Reading frame 1 at offset 5 finds it,
  // which shows that the frame is the same memory and not a copy.
  buf[4096 + 5] = 0x77;
  std::uint8_t seen = 0;
  ASSERT_TRUE(phys.Read(MmGetMdlPfnArray(m)[1] * 4096 + 5, &seen, 1));
  EXPECT_EQ(seen, 0x77);
  IoFreeMdl(m);
  EXPECT_TRUE(hasViolation("IoFreeMdl of an MDL whose pages are locked"));
  test::ClearViolations();
  MmUnlockPages(m);
  EXPECT_EQ(test::Snapshot().lockedPages, 0u);
  EXPECT_FALSE(phys.Read(MmGetMdlPfnArray(m)[1] * 4096, &seen, 1)) << "an unlocked frame is a fault";
  EXPECT_EQ(phys.Faults(), 1u);
  IoFreeMdl(m);
  // Mapping a page and unmapping it at once yields a well-formed address with nothing behind it,
  // so the probe has to raise.
  void* hole = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(hole, 4096);
  MDL* bad = IoAllocateMdl(hole, 16, false, false, nullptr);
  EXPECT_THROW(MmProbeAndLockPages(bad, UserMode, IoReadAccess), AccessViolation);
  IoFreeMdl(bad);
  std::free(buf);
}

TEST_F(Kernel, CommonBuffersLieBelow4GAndMustBeGivenBack) {
  DEVICE_DESCRIPTION d{};
  d.Master = true;
  d.ScatterGather = true;
  d.Dma32BitAddresses = true;
  d.InterfaceType = PCIBus;
  d.MaximumLength = 0x10000;
  DMA_ADAPTER* a = IoGetDmaAdapter(system->PhysicalDevice(0), &d, nullptr);
  ASSERT_NE(a, nullptr);
  PHYSICAL_ADDRESS pa{};
  void* va = a->DmaOperations->AllocateCommonBuffer(a, 10000, &pa, false);
  ASSERT_NE(va, nullptr);
  // Checks the end of the buffer, not just its start, since all 10000 bytes must be reachable with
  // 32-bit addresses.
  EXPECT_LT(static_cast<std::uint64_t>(pa.QuadPart) + 10000, 0x100000000ull);
  EXPECT_EQ(test::Snapshot().commonBuffers, 1u);
  test::FailNext(Fail::CommonBuffer);
  PHYSICAL_ADDRESS pb{};
  EXPECT_EQ(a->DmaOperations->AllocateCommonBuffer(a, 100, &pb, false), nullptr);
  // Released while va is still allocated. The adapter count drops to zero, but the buffer stays
  // counted until unload.
  a->DmaOperations->PutDmaAdapter(a);
  EXPECT_TRUE(hasViolation("DMA adapter released with common buffers left"));
  test::ClearViolations();
  EXPECT_EQ(test::Snapshot().adapters, 0u);
  // The buffer outlived its adapter; the system's shutdown reports it.
  system.reset();
  EXPECT_TRUE(hasViolation("common buffers left when the driver unloaded"));
  test::ClearViolations();
  board::MachineConfig c;
  c.boards.resize(1);
  system = std::make_unique<System>(std::make_shared<board::Machine>(c), testEntry);
}

TEST_F(Kernel, LevelInterruptRunsTheServiceRoutineAndItsDpc) {
  board::Board& b = system->Machine().BoardAt(0);
  ASSERT_NE(ext()->interrupt, nullptr);
  b.BridgeWrite(0x68, (1u << 8) | (1u << 11));
  b.BoardWrite(0x08, 0x01);
  b.BoardWrite(0x04, 0x20);
  b.BoardWrite(0x04, 0x08);  // a captured frame raises the board's interrupt after a frame time
  // Sleeps in real time, not virtual time, and gives up after 2000 rounds of at least a
  // millisecond, so a missing interrupt fails the checks below instead of hanging.
  for (int i = 0; i < 2000 && __atomic_load_n(&ext()->dpcCalls, __ATOMIC_SEQ_CST) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  test::Settle();
  // Exactly one call also shows that the acknowledge took the line down, since a line left
  // asserted would have brought the routine back.
  EXPECT_EQ(__atomic_load_n(&ext()->isrCalls, __ATOMIC_SEQ_CST), 1);
  EXPECT_EQ(__atomic_load_n(&ext()->dpcCalls, __ATOMIC_SEQ_CST), 1);
  EXPECT_FALSE(b.InterruptAsserted());
  EXPECT_TRUE(test::Violations().empty());
}

TEST_F(Kernel, CompletionRoutineCanTakeTheRequestBack) {
  IRP* irp = IoAllocateIrp(system->PhysicalDevice(0)->StackSize, false);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_STOP_DEVICE;
  // Static, because the routine must be a lambda without captures to convert to a plain function
  // pointer. It is reset here since its value would survive a repeated run.
  static int calls;
  calls = 0;
  // The three flags ask for the call on success, error and cancel. Returning
  // STATUS_MORE_PROCESSING_REQUIRED stops completion there, so the test still owns the IRP and
  // must free it.
  IoSetCompletionRoutine(
      irp, [](DEVICE_OBJECT*, IRP*, void*) -> NTSTATUS { ++calls; return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
      true, true, true);
  EXPECT_EQ(IoCallDriver(system->PhysicalDevice(0), irp), STATUS_SUCCESS);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(irp->Completed);
  IoFreeIrp(irp);
  EXPECT_EQ(test::Snapshot().irps, 0u);
}

TEST_F(Kernel, WhatTheDriverLeavesIsReportedAtUnload) {
  g_leakPool = true;
  plat::HANDLE h = plat::CreateFile("\\\\.\\KT-0", plat::GENERIC_READ, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
  std::uint8_t block[4] = {};
  std::uint32_t returned = 0;
  plat::DeviceIoControl(h, 1, block, 4, block, 4, &returned);
  plat::CloseHandle(h);
  // The leak is only reported while the driver unloads, so the system must be destroyed before the
  // check.
  system.reset();
  EXPECT_TRUE(hasViolation("pool left allocated when the driver unloaded"));
  test::ClearViolations();
  board::MachineConfig c;
  c.boards.resize(1);
  system = std::make_unique<System>(std::make_shared<board::Machine>(c), testEntry);
}

TEST_F(Kernel, DelaysRunOnThePlatformClock) {
  const std::int64_t before = plat::test::NowNs();
  // A negative interval is relative, in units of 100 ns: 1,000,000 units make 100 ms, or
  // 100,000,000 ns. Virtual time lets the next check demand that exact figure.
  LARGE_INTEGER interval{-100 * 10000};
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, false, &interval), STATUS_SUCCESS);
  EXPECT_EQ(plat::test::NowNs() - before, 100'000'000);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeDelayExecutionThread(KernelMode, false, &interval);
  KeLowerIrql(old);
  EXPECT_TRUE(hasViolation("KeDelayExecutionThread above APC level"));
  test::ClearViolations();
  DbgPrint("value %d\n", 42);
  EXPECT_NE(test::DebugOutput().find("value 42\n"), std::string::npos);
}
}  // namespace
