// Kernel services for the board driver, as small as the driver needs them. The driver runs inside the
// process: device-control requests arrive in the calling thread at passive level, the interrupt
// routine runs on the kernel's interrupt thread at device level, deferred procedures on its DPC
// thread at dispatch level. Every service makes the checks a checked kernel would (IRQL, recursive spin
// locks, lock order, pool by tag, locked pages, mappings, references) and records what it finds as a
// violation that a test reads; chosen calls can be made to fail.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/user/handles.h"

namespace board {
class Machine;
}

namespace kern {

using NTSTATUS = std::int32_t;
using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using UCHAR = std::uint8_t;
using BOOLEAN = bool;
using KAFFINITY = std::uintptr_t;
using PFN_NUMBER = std::uint64_t;
using ACCESS_MASK = std::uint32_t;
using HANDLE = plat::HANDLE;

constexpr NTSTATUS St(std::uint32_t v) { return static_cast<NTSTATUS>(v); }
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
constexpr NTSTATUS STATUS_DEVICE_BUSY = St(0x80000011);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = St(0xC0000001);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = St(0xC0000005);
constexpr NTSTATUS STATUS_INVALID_HANDLE = St(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = St(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = St(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = St(0xC0000010);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = St(0xC0000016);
constexpr NTSTATUS STATUS_ACCESS_DENIED = St(0xC0000022);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = St(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = St(0xC0000035);
constexpr NTSTATUS STATUS_RESOURCE_TYPE_NOT_FOUND = St(0xC000008A);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = St(0xC000009A);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = St(0xC00000BB);
constexpr NTSTATUS STATUS_POWER_STATE_INVALID = St(0xC00002D3);
inline bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// --- Checks, failure injection, counters ----------------------------------------------------------

void KernelCheck(bool ok, const char* what);

enum class Fail { Pool, Mdl, MapUser, MapIoSpace, CommonBuffer, DmaAdapter, Interrupt, Irp, DeviceCreate,
                  SymbolicLink, BusConfig, LockPages };

// --- IRQL and spin locks ----------------------------------------------------------------------------

using KIRQL = std::uint8_t;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);

// Trivially constructible, so that it can live in a zero-filled device extension.
struct KSPIN_LOCK {
  std::uint64_t owner;
};
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

long InterlockedIncrement(volatile long* value);
long InterlockedDecrement(volatile long* value);

// --- Lists --------------------------------------------------------------------------------------------

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
void InitializeListHead(LIST_ENTRY* head);
bool IsListEmpty(const LIST_ENTRY* head);
void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry);
void RemoveEntryList(LIST_ENTRY* entry);
LIST_ENTRY* ExInterlockedInsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry, KSPIN_LOCK* lock);
#define CONTAINING_RECORD(address, type, field) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field))

// --- Pool -----------------------------------------------------------------------------------------------

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };
void* ExAllocatePoolWithTag(POOL_TYPE type, std::size_t bytes, ULONG tag);
void ExFreePoolWithTag(void* p, ULONG tag);
void ExFreePool(void* p);

// --- Strings, debug output, delays ---------------------------------------------------------------------

struct UNICODE_STRING {
  USHORT Length;  // bytes
  USHORT MaximumLength;
  wchar_t* Buffer;
};
void RtlInitUnicodeString(UNICODE_STRING* s, const wchar_t* text);
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

using KPROCESSOR_MODE = std::uint8_t;
constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;
struct LARGE_INTEGER {
  std::int64_t QuadPart;
};
using PHYSICAL_ADDRESS = LARGE_INTEGER;
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, bool alertable, const LARGE_INTEGER* interval);

// --- Events and the object manager ----------------------------------------------------------------------

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
struct KEVENT {
  std::uint32_t signaled;
  std::uint32_t type;
  void* user;  // the user-mode event object behind a referenced handle, or null
};
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool state);
long KeSetEvent(KEVENT* event, long increment, bool wait);
void KeClearEvent(KEVENT* event);
NTSTATUS KeWaitForSingleObject(KEVENT* event, int reason, KPROCESSOR_MODE mode, bool alertable,
                               const LARGE_INTEGER* timeout);
constexpr int Executive = 0;

enum class ObjectKind { Event };
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
// The event object named by a handle of the calling process, referenced; STATUS_INVALID_HANDLE,
// STATUS_OBJECT_TYPE_MISMATCH or STATUS_ACCESS_DENIED as the object manager answers.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, ObjectKind kind, KPROCESSOR_MODE mode,
                                   void** object);
void ObReferenceObject(void* object);
void ObDereferenceObject(void* object);

// --- Exceptions of user-mode accesses (the stand-in for structured exception handling) -------------------

struct AccessViolation : std::runtime_error {
  AccessViolation() : std::runtime_error("access violation") {}
};
// Throw AccessViolation when the range is not accessible user memory of the process.
void ProbeForRead(const void* address, std::size_t length, ULONG alignment);
void ProbeForWrite(void* address, std::size_t length, ULONG alignment);

// --- I/O manager ---------------------------------------------------------------------------------------------

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
struct FILE_OBJECT {
  std::uint64_t Id;
  DEVICE_OBJECT* DeviceObject;
  void* FsContext;
};

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr int IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

constexpr ULONG PCI_WHICHSPACE_CONFIG = 0;
enum DEVICE_RELATION_TYPE { BusRelations = 0, EjectionRelations = 1, PowerRelations = 2, RemovalRelations = 3 };
struct DEVICE_RELATIONS {
  ULONG Count;
  DEVICE_OBJECT* Objects[1];
};

enum SYSTEM_POWER_STATE { PowerSystemUnspecified = 0, PowerSystemWorking = 1, PowerSystemSleeping1 = 2,
                          PowerSystemSleeping2 = 3, PowerSystemSleeping3 = 4, PowerSystemHibernate = 5,
                          PowerSystemShutdown = 6 };
enum DEVICE_POWER_STATE { PowerDeviceUnspecified = 0, PowerDeviceD0 = 1, PowerDeviceD1 = 2, PowerDeviceD2 = 3,
                          PowerDeviceD3 = 4 };
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};

// Resources as the Plug and Play manager hands them to a start.
constexpr UCHAR CmResourceTypePort = 1;
constexpr UCHAR CmResourceTypeInterrupt = 2;
constexpr UCHAR CmResourceTypeMemory = 3;
constexpr USHORT CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE = 0;
constexpr USHORT CM_RESOURCE_INTERRUPT_LATCHED = 1;
constexpr USHORT CM_RESOURCE_MEMORY_PREFETCHABLE = 0x0004;
constexpr USHORT CM_RESOURCE_PORT_IO = 0x0001;
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  struct {
    PHYSICAL_ADDRESS Start;
    ULONG Length;
  } Port, Memory;
  struct {
    ULONG Level;
    ULONG Vector;
    KAFFINITY Affinity;
  } Interrupt;
};
struct CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[8];
};
struct CM_FULL_RESOURCE_DESCRIPTOR {
  ULONG InterfaceType;
  ULONG BusNumber;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};
struct CM_RESOURCE_LIST {
  ULONG Count;
  CM_FULL_RESOURCE_DESCRIPTOR List[1];
};

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  std::uintptr_t Information;
};

using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, void* context);
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  struct {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
    } DeviceIoControl;
    struct {
      CM_RESOURCE_LIST* AllocatedResources;
      CM_RESOURCE_LIST* AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    struct {
      ULONG WhichSpace;
      void* Buffer;
      ULONG Offset;
      ULONG Length;
    } ReadWriteConfig;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      POWER_STATE State;
      int ShutdownType;
    } Power;
  } Parameters;
  DEVICE_OBJECT* DeviceObject;
  FILE_OBJECT* FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  void* Context;
};

constexpr int kMaxStack = 8;
struct IRP {
  IO_STATUS_BLOCK IoStatus;
  struct {
    void* SystemBuffer;
  } AssociatedIrp;
  KPROCESSOR_MODE RequestorMode;
  bool PendingReturned;
  bool Cancel;
  signed char StackCount;
  signed char CurrentLocation;
  bool Completed;
  IO_STACK_LOCATION Stack[kMaxStack];
};

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT* driver, DEVICE_OBJECT* physicalDevice);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver);
using PDRIVER_ENTRY = NTSTATUS (*)(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);

struct DRIVER_EXTENSION {
  PDRIVER_ADD_DEVICE AddDevice;
};
struct DRIVER_OBJECT {
  DEVICE_OBJECT* DeviceObject;  // first of the driver's devices, linked by NextDevice
  DRIVER_EXTENSION* DriverExtension;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
  DRIVER_EXTENSION Extension;
};

constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x100;
constexpr ULONG DO_BUFFERED_IO = 0x0004;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x0080;
constexpr ULONG DO_POWER_PAGABLE = 0x2000;

struct DEVICE_OBJECT {
  DRIVER_OBJECT* DriverObject;
  DEVICE_OBJECT* NextDevice;
  DEVICE_OBJECT* AttachedDevice;  // the device attached above this one
  void* DeviceExtension;
  ULONG Flags;
  ULONG Characteristics;
  ULONG DeviceType;
  signed char StackSize;
};

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name, ULONG type,
                        ULONG characteristics, bool exclusive, DEVICE_OBJECT** device);
void IoDeleteDevice(DEVICE_OBJECT* device);
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* deviceName);
NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link);
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
void IoDetachDevice(DEVICE_OBJECT* lower);
DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device);

IRP* IoAllocateIrp(signed char stackSize, bool chargeQuota);
void IoFreeIrp(IRP* irp);
IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp);
IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp);
void IoSkipCurrentIrpStackLocation(IRP* irp);
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, bool onSuccess,
                            bool onError, bool onCancel);
void IoMarkIrpPending(IRP* irp);
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);
void IoCompleteRequest(IRP* irp, signed char priorityBoost);
constexpr signed char IO_NO_INCREMENT = 0;
void IoInvalidateDeviceRelations(DEVICE_OBJECT* physicalDevice, DEVICE_RELATION_TYPE type);

enum DEVICE_REGISTRY_PROPERTY { DevicePropertyBusNumber = 0x11, DevicePropertyAddress = 0x1C };
NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* physicalDevice, DEVICE_REGISTRY_PROPERTY property, ULONG length,
                             void* buffer, ULONG* resultLength);

// --- Power manager ---------------------------------------------------------------------------------------

NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp);
void PoStartNextPowerIrp(IRP* irp);
POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state);

// --- Interrupts and DPCs -------------------------------------------------------------------------------------

struct KINTERRUPT;
struct KDPC;
using PKSERVICE_ROUTINE = bool (*)(KINTERRUPT* interrupt, void* context);
using PKSYNCHRONIZE_ROUTINE = bool (*)(void* context);
using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, void* context, void* argument1, void* argument2);
enum KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 };

NTSTATUS IoConnectInterrupt(KINTERRUPT** interrupt, PKSERVICE_ROUTINE routine, void* context, KSPIN_LOCK* lock,
                            ULONG vector, KIRQL irql, KIRQL synchronizeIrql, KINTERRUPT_MODE mode, bool shared,
                            KAFFINITY affinity, bool floatingSave);
void IoDisconnectInterrupt(KINTERRUPT* interrupt);
bool KeSynchronizeExecution(KINTERRUPT* interrupt, PKSYNCHRONIZE_ROUTINE routine, void* context);

struct KDPC {
  PKDEFERRED_ROUTINE Routine;
  void* Context;
  void* Argument1;
  void* Argument2;
  std::uint32_t Queued;
};
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context);
bool KeInsertQueueDpc(KDPC* dpc, void* argument1, void* argument2);
// Waits until every queued deferred procedure has run.
void KeFlushQueuedDpcs();

// --- Memory manager ------------------------------------------------------------------------------------------

constexpr std::size_t PAGE_SIZE = 4096;
struct MDL {
  MDL* Next;
  void* StartVa;  // page-aligned
  ULONG ByteOffset;
  ULONG ByteCount;
  ULONG Flags;
  void* MappedSystemVa;
  PFN_NUMBER* Pfns;
  std::size_t PageCount;
};
constexpr ULONG MDL_PAGES_LOCKED = 0x0002;
constexpr ULONG MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

MDL* IoAllocateMdl(void* virtualAddress, ULONG length, bool secondaryBuffer, bool chargeQuota, IRP* irp);
void IoFreeMdl(MDL* mdl);
void MmBuildMdlForNonPagedPool(MDL* mdl);
// Throws AccessViolation when the buffer is not accessible memory of the caller.
void MmProbeAndLockPages(MDL* mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
void MmUnlockPages(MDL* mdl);
inline PFN_NUMBER* MmGetMdlPfnArray(MDL* mdl) { return mdl->Pfns; }
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
inline void* MmGetMdlVirtualAddress(const MDL* mdl) {
  return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}
inline std::size_t ADDRESS_AND_SIZE_TO_SPAN_PAGES(const void* va, std::size_t size) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(va);
  return size == 0 ? 0 : ((a + size - 1) / PAGE_SIZE) - (a / PAGE_SIZE) + 1;
}
// User-mode mappings throw AccessViolation on failure; kernel-mode ones return null.
void* MmMapLockedPagesSpecifyCache(MDL* mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache, void* requested,
                                   bool bugCheckOnFailure, MM_PAGE_PRIORITY priority);
void MmUnmapLockedPages(void* address, MDL* mdl);
void* MmMapIoSpace(PHYSICAL_ADDRESS physical, std::size_t bytes, MEMORY_CACHING_TYPE cache);
void MmUnmapIoSpace(void* address, std::size_t bytes);

// --- DMA adapter -------------------------------------------------------------------------------------------------

enum INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, Isa = 1, PCIBus = 5 };
struct DEVICE_DESCRIPTION {
  ULONG Version;
  bool Master;
  bool ScatterGather;
  bool DemandMode;
  bool AutoInitialize;
  bool Dma32BitAddresses;
  bool IgnoreCount;
  bool Reserved1;
  bool Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  INTERFACE_TYPE InterfaceType;
  int DmaWidth;
  int DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
};
struct DMA_ADAPTER;
struct DMA_OPERATIONS {
  void (*PutDmaAdapter)(DMA_ADAPTER* adapter);
  void* (*AllocateCommonBuffer)(DMA_ADAPTER* adapter, ULONG length, PHYSICAL_ADDRESS* logical, bool cacheEnabled);
  void (*FreeCommonBuffer)(DMA_ADAPTER* adapter, ULONG length, PHYSICAL_ADDRESS logical, void* virtualAddress,
                           bool cacheEnabled);
};
struct DMA_ADAPTER {
  USHORT Version;
  USHORT Size;
  DMA_OPERATIONS* DmaOperations;
};
DMA_ADAPTER* IoGetDmaAdapter(DEVICE_OBJECT* physicalDevice, DEVICE_DESCRIPTION* description,
                             ULONG* numberOfMapRegisters);

// --- Register and port access ------------------------------------------------------------------------------------

ULONG READ_REGISTER_ULONG(volatile ULONG* address);
void WRITE_REGISTER_ULONG(volatile ULONG* address, ULONG value);
void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* address, UCHAR* buffer, ULONG count);
void READ_REGISTER_BUFFER_USHORT(volatile USHORT* address, USHORT* buffer, ULONG count);
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* address, ULONG* buffer, ULONG count);
void WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* address, const UCHAR* buffer, ULONG count);
void WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* address, const USHORT* buffer, ULONG count);
void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* address, const ULONG* buffer, ULONG count);
ULONG READ_PORT_ULONG(ULONG port);
void WRITE_PORT_ULONG(ULONG port, ULONG value);
void READ_PORT_BUFFER_UCHAR(ULONG port, UCHAR* buffer, ULONG count);
void READ_PORT_BUFFER_USHORT(ULONG port, USHORT* buffer, ULONG count);
void READ_PORT_BUFFER_ULONG(ULONG port, ULONG* buffer, ULONG count);
void WRITE_PORT_BUFFER_UCHAR(ULONG port, const UCHAR* buffer, ULONG count);
void WRITE_PORT_BUFFER_USHORT(ULONG port, const USHORT* buffer, ULONG count);
void WRITE_PORT_BUFFER_ULONG(ULONG port, const ULONG* buffer, ULONG count);

// --- The system: machine, driver, Plug and Play and power sequences ------------------------------------------

struct Counters {
  std::map<ULONG, std::size_t> poolByTag;  // live allocations per tag
  std::size_t lockedPages = 0;
  std::size_t userMappings = 0;
  std::size_t ioMappings = 0;
  std::size_t references = 0;  // references taken by ObReference* and not yet dropped
  std::size_t commonBuffers = 0;
  std::size_t mdls = 0;
  std::size_t irps = 0;
  std::size_t adapters = 0;
  std::size_t interrupts = 0;
  std::size_t symbolicLinks = 0;
  std::size_t devices = 0;
};

// One booted machine with the driver loaded. Only one exists at a time. The destructor removes every
// board, unloads the driver and records as violations what the driver left behind.
class System {
 public:
  System(std::shared_ptr<board::Machine> machine, PDRIVER_ENTRY entry);
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  board::Machine& Machine();
  DRIVER_OBJECT* Driver();
  NTSTATUS EntryStatus() const { return entryStatus_; }

  // The bus driver found board `index`: its physical device object is created and handed to the
  // driver's add-device routine, whose status is answered.
  NTSTATUS AddBoard(int index);
  DEVICE_OBJECT* PhysicalDevice(int index);
  DEVICE_OBJECT* FunctionDevice(int index);  // the device attached above the physical one, or null
  // Start with the board's resources; `withoutBar` leaves one BAR's range out of the lists.
  NTSTATUS StartBoard(int index, int withoutBar = -1);
  NTSTATUS Pnp(int index, UCHAR minor, IO_STATUS_BLOCK* result = nullptr, DEVICE_RELATION_TYPE relations = BusRelations);
  NTSTATUS QueryRemovalRelations(int index, std::vector<DEVICE_OBJECT*>* relations);
  // Sends IRP_MN_REMOVE_DEVICE and deletes the physical device object.
  NTSTATUS RemoveBoard(int index);
  NTSTATUS SetPower(int index, POWER_STATE_TYPE type, int state, bool query = false);
  // Adds and starts every board of the machine.
  void StartAll();
  void RemoveAll();
  int InvalidatedRelations() const { return invalidated_; }
  int& invalidatedCount();

 private:
  friend struct SystemAccess;
  std::shared_ptr<board::Machine> machine_;
  DRIVER_OBJECT* driver_ = nullptr;
  NTSTATUS entryStatus_ = STATUS_SUCCESS;
  std::vector<DEVICE_OBJECT*> pdos_;
  int invalidated_ = 0;
};

// Boots the machine named by VDX4270_MACHINE with the driver module VDX4270 on the first device open.
extern "C" void ZelKernelBootFromEnvironment();

namespace test {
std::vector<std::string> Violations();
void ClearViolations();
std::string DebugOutput();
void ClearDebugOutput();
Counters Snapshot();
// The next `count` calls of the service fail, after `skip` calls that succeed.
void FailNext(Fail service, int count = 1, int skip = 0);
void ClearFailures();
// Waits (real time, bounded) until no DPC is queued, no interrupt is pending and the machine is idle.
void Settle();
// Cache type of the most recent kernel mapping of `physical`.
MEMORY_CACHING_TYPE MappingCache(std::uint64_t physical);
// The address property of the physical devices is missing (the location falls back to a slot scan).
void HideAddressProperty(bool hide);
System* Current();
int InterruptsDelivered();
}  // namespace test

}  // namespace kern
