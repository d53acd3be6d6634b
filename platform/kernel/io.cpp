// I/O manager: device objects, symbolic links in the user-mode device namespace, IRPs and their
// completion, the PCI bus driver's physical device objects, and the Plug and Play and power sequences
// that a test (or the boot from a machine file) drives.
#include <algorithm>
#include <cstring>
#include <cwctype>

#include "platform/kernel/internal.h"
#include "platform/user/devices.h"
#include "platform/user/module.h"

namespace kern {
using namespace detail;

namespace test {
std::size_t HeldSpinLocks();
}

namespace detail {
// Looks up the private block behind a device object, or null for an unknown one. A deleted device
// that still has references is found too, so callers that care must test deleted.
DeviceBlock* Block(DEVICE_OBJECT* device) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  auto it = s.devices.find(device);
  return it == s.devices.end() ? nullptr : it->second;
}
}  // namespace detail

namespace {
// Device and link names are compared without regard to case by lowering both sides.
std::wstring lower(std::wstring w) {
  for (auto& c : w) c = static_cast<wchar_t>(std::towlower(c));
  return w;
}
// Length counts bytes and the buffer need not end in a null, so the size is converted to
// characters. A null string or buffer gives an empty name.
std::wstring text(const UNICODE_STRING* s) {
  return s && s->Buffer ? std::wstring(s->Buffer, s->Length / sizeof(wchar_t)) : std::wstring();
}
// The user-mode device table takes narrow names; characters outside ASCII become question marks.
std::string narrow(const std::wstring& w) {
  std::string n;
  for (wchar_t c : w) n += static_cast<char>(c < 128 ? c : '?');
  return n;
}

// Stands in for an empty MajorFunction slot. It must complete the request, because sendSynchronous
// checks for completion as soon as the dispatch call returns.
NTSTATUS defaultDispatch(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Requests enter a stack at its top, so this follows AttachedDevice upward; a device with nothing
// attached is its own top.
DEVICE_OBJECT* topOf(DEVICE_OBJECT* d) {
  while (d->AttachedDevice) d = d->AttachedDevice;
  return d;
}

// Skips deleted devices, so a name is free again at once even while old references keep the block
// in the map. Unnamed devices never match.
DEVICE_OBJECT* findByName(const std::wstring& name) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  for (auto& [obj, b] : s.devices)
    if (!b->deleted && !b->name.empty() && lower(b->name) == lower(name)) return obj;
  return nullptr;
}

// A request that the I/O manager sends to the top of a device's stack and waits for.
NTSTATUS sendSynchronous(DEVICE_OBJECT* target, UCHAR major, UCHAR minor, FILE_OBJECT* file,
                         void (*fill)(IO_STACK_LOCATION*, void*), void* fillContext, IO_STATUS_BLOCK* result,
                         void* systemBuffer = nullptr, KPROCESSOR_MODE mode = KernelMode,
                         NTSTATUS preset = STATUS_NOT_SUPPORTED) {
  // The target is the top of the stack, and its StackSize counts the devices from there down,
  // which gives each driver its own stack location.
  IRP* irp = IoAllocateIrp(target->StackSize, false);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // The preset is what the caller gets back if no driver touches the status. Plug and Play and
  // power requests keep STATUS_NOT_SUPPORTED, while opens, controls and closes pass
  // STATUS_SUCCESS.
  irp->IoStatus.Status = preset;
  irp->AssociatedIrp.SystemBuffer = systemBuffer;
  irp->RequestorMode = mode;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  next->FileObject = file;
  if (fill) fill(next, fillContext);
  // Level and spin lock count are sampled before the call so that a driver which leaks either is
  // caught at the request that did it.
  const KIRQL before = KeGetCurrentIrql();
  const std::size_t locks = test::HeldSpinLocks();
  NTSTATUS status = IoCallDriver(target, irp);
  KernelCheck(KeGetCurrentIrql() == before, "dispatch routine returned at another IRQL");
  KernelCheck(test::HeldSpinLocks() == locks, "dispatch routine returned holding a spin lock");
  KernelCheck(irp->Completed, "dispatch routine returned without completing the request");
  // The status stored in the IRP wins over the dispatch routine's return value, which may be
  // STATUS_PENDING even though the request has already been completed.
  if (irp->Completed) status = irp->IoStatus.Status;
  if (result) *result = irp->IoStatus;
  IoFreeIrp(irp);
  return status;
}

// The user-mode face of a symbolic link: opens, device-control requests and closes become IRPs.
class LinkDevice : public plat::Device {
 public:
  explicit LinkDevice(std::wstring target) : target_(std::move(target)) {}

  bool OnOpen(plat::FileId id) override {
    DEVICE_OBJECT* dev = findByName(target_);
    if (!dev) return false;
    // This reference belongs to the open file. It is released in OnClose, or just below if the
    // driver refuses the create request.
    ObReferenceObject(dev);
    // The FILE_OBJECT is owned by files_ from a successful open until OnClose removes it, and
    // every request of this open carries the same pointer.
    auto* file = new FILE_OBJECT{id, dev, nullptr};
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = sendSynchronous(topOf(dev), IRP_MJ_CREATE, 0, file, nullptr, nullptr, &io, nullptr, UserMode,
                                        STATUS_SUCCESS);
    // A refused open never enters files_, so the driver sees neither cleanup nor close for it.
    if (!NT_SUCCESS(st)) {
      delete file;
      ObDereferenceObject(dev);
      return false;
    }
    std::lock_guard lock(mutex_);
    files_[id] = file;
    return true;
  }

  bool OnControl(plat::FileId id, std::uint32_t code, const void* in, std::size_t inBytes, void* out,
                 std::size_t outBytes, std::size_t* returned) override {
    *returned = 0;
    FILE_OBJECT* file = fileOf(id);
    // A handle can outlive its device: after IoDeleteDevice the reference keeps the block, but
    // control requests fail here without reaching a driver.
    if (!file || Block(file->DeviceObject) == nullptr || Block(file->DeviceObject)->deleted) return false;
    // Input and output share one system buffer sized for the larger: 8 bytes in and 32 out give
    // 32, with the 24 bytes after the input zeroed. The minimum of 1 keeps the pointer valid when
    // both sizes are zero.
    std::vector<unsigned char> buffer(std::max<std::size_t>(std::max(inBytes, outBytes), 1));
    if (inBytes) std::memcpy(buffer.data(), in, inBytes);
    struct Params {
      ULONG code, in, out;
    } p{code, static_cast<ULONG>(inBytes), static_cast<ULONG>(outBytes)};
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = sendSynchronous(
        topOf(file->DeviceObject), IRP_MJ_DEVICE_CONTROL, 0, file,
        [](IO_STACK_LOCATION* l, void* c) {
          auto* q = static_cast<Params*>(c);
          l->Parameters.DeviceIoControl.IoControlCode = q->code;
          l->Parameters.DeviceIoControl.InputBufferLength = q->in;
          l->Parameters.DeviceIoControl.OutputBufferLength = q->out;
        },
        &p, &io, buffer.data(), UserMode, STATUS_SUCCESS);
    if (!NT_SUCCESS(st)) return false;
    // Information is the driver's own count, so it is capped at the caller's buffer: 40 reported
    // for a 32-byte buffer copies 32. A failed request copies nothing and leaves the returned
    // count at zero.
    const std::size_t n = std::min<std::size_t>(io.Information, outBytes);
    if (n) std::memcpy(out, buffer.data(), n);
    *returned = n;
    return true;
  }

  void OnClose(plat::FileId id) override {
    FILE_OBJECT* file = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(id);
      // An id that was never opened, or is already closed, is ignored.
      if (it == files_.end()) return;
      file = it->second;
      files_.erase(it);
    }
    DEVICE_OBJECT* dev = file->DeviceObject;
    DeviceBlock* b = Block(dev);
    // A deleted device gets no more requests; only the file and its reference are released.
    if (b && !b->deleted) {
      sendSynchronous(topOf(dev), IRP_MJ_CLEANUP, 0, file, nullptr, nullptr, nullptr, nullptr, UserMode, STATUS_SUCCESS);
      sendSynchronous(topOf(dev), IRP_MJ_CLOSE, 0, file, nullptr, nullptr, nullptr, nullptr, UserMode, STATUS_SUCCESS);
    }
    delete file;
    // The reference goes last because the requests above still use the device.
    ObDereferenceObject(dev);
  }

 private:
  FILE_OBJECT* fileOf(plat::FileId id) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : it->second;
  }
  // The link stores a name, not a device pointer, so each open looks up the device that bears the
  // name at that moment.
  std::wstring target_;
  std::mutex mutex_;
  std::map<plat::FileId, FILE_OBJECT*> files_;
};
}  // namespace

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name, ULONG type,
                        ULONG characteristics, bool, DEVICE_OBJECT** device) {
  KernelCheck(KeGetCurrentIrql() == PASSIVE_LEVEL, "IoCreateDevice above passive level");
  *device = nullptr;
  if (ShouldFail(Fail::DeviceCreate)) return STATUS_INSUFFICIENT_RESOURCES;
  const std::wstring n = text(name);
  // Only named devices can collide. findByName takes s.mutex itself, so the check comes before the
  // lock below.
  if (!n.empty() && findByName(n)) return STATUS_OBJECT_NAME_COLLISION;
  auto* b = new DeviceBlock;
  b->name = n;
  // The extension is zero-filled and never resized, so DeviceExtension stays valid for the life of
  // the block. For size 0 one byte is still held, but the driver sees a null pointer.
  b->extension.assign(extensionSize ? extensionSize : 1, 0);
  DEVICE_OBJECT* d = &b->object;
  d->DriverObject = driver;
  d->DeviceExtension = extensionSize ? b->extension.data() : nullptr;
  d->DeviceType = type;
  d->Characteristics = characteristics;
  // The creator clears this flag once the device is ready, as AddBoard does for a physical device.
  d->Flags = DO_DEVICE_INITIALIZING;
  // A lone device needs one stack location; IoAttachDeviceToDeviceStack raises the count when the
  // device joins a stack.
  d->StackSize = 1;
  State& s = S();
  std::lock_guard lock(s.mutex);
  d->NextDevice = driver->DeviceObject;  // the system lists a driver's newest device first
  driver->DeviceObject = d;
  s.devices[d] = b;
  *device = d;
  return STATUS_SUCCESS;
}

// Removes the device from its driver's list and marks it deleted. The block is freed here only if
// nothing refers to it; otherwise it remains in the map, where Block finds it but findByName does
// not.
void IoDeleteDevice(DEVICE_OBJECT* device) {
  DeviceBlock* b = Block(device);
  if (!b || b->deleted) {
    KernelCheck(false, "IoDeleteDevice of a device that does not exist");
    return;
  }
  KernelCheck(device->AttachedDevice == nullptr, "IoDeleteDevice of a device that has a device attached");
  // A queued DPC may live in the device extension, so the queue is drained before the memory can
  // go. s.mutex is not yet held, which lets those routines call functions that take it.
  FlushDpcs();
  PurgeLockOrder(b->extension.data(), b->extension.size());
  State& s = S();
  std::lock_guard lock(s.mutex);
  // Walking the address of each link lets the head and the middle of the list be unlinked the same
  // way.
  DEVICE_OBJECT** p = &device->DriverObject->DeviceObject;
  while (*p && *p != device) p = &(*p)->NextDevice;
  if (*p) *p = device->NextDevice;
  b->deleted = true;
  if (b->refs == 0) {
    s.devices.erase(device);
    delete b;
  }
}

NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* deviceName) {
  KernelCheck(KeGetCurrentIrql() == PASSIVE_LEVEL, "IoCreateSymbolicLink above passive level");
  if (ShouldFail(Fail::SymbolicLink)) return STATUS_INSUFFICIENT_RESOURCES;
  const std::wstring l = text(link), target = text(deviceName);
  static const std::wstring kPrefix = L"\\dosdevices\\";
  // The link must start with the prefix in any case and have at least one character after it.
  if (lower(l).rfind(kPrefix, 0) != 0 || l.size() == kPrefix.size()) return STATUS_INVALID_PARAMETER;
  // The target must exist when the link is made, although LinkDevice looks it up again at each
  // open.
  if (!findByName(target)) return STATUS_OBJECT_NAME_COLLISION;
  State& s = S();
  {
    std::lock_guard lock(s.mutex);
    if (s.links.count(lower(l))) return STATUS_OBJECT_NAME_COLLISION;
  }
  if (!plat::RegisterDevice(narrow(l.substr(kPrefix.size())), std::make_shared<LinkDevice>(target)))
    return STATUS_OBJECT_NAME_COLLISION;
  std::lock_guard lock(s.mutex);
  s.links[lower(l)] = target;
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link) {
  const std::wstring l = lower(text(link));
  State& s = S();
  {
    std::lock_guard lock(s.mutex);
    if (!s.links.erase(l)) return STATUS_OBJECT_NAME_COLLISION;
  }
  plat::UnregisterDevice(narrow(l.substr(12)));
  return STATUS_SUCCESS;
}

// Puts source above the current top, which need not be target itself, and returns the device
// directly below. The caller keeps that pointer to send requests down and for IoDetachDevice.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  DEVICE_OBJECT* top = topOf(target);
  top->AttachedDevice = source;
  // Stack sizes grow upward: a physical device has 1, the function device on it 2, a filter above
  // that 3.
  source->StackSize = static_cast<signed char>(top->StackSize + 1);
  if (DeviceBlock* b = Block(source)) b->lower = top;
  return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the device that is
// being detached.
void IoDetachDevice(DEVICE_OBJECT* lower) {
  KernelCheck(lower->AttachedDevice != nullptr, "IoDetachDevice of a device with nothing attached");
  if (DEVICE_OBJECT* up = lower->AttachedDevice)
    if (DeviceBlock* b = Block(up)) b->lower = nullptr;
  lower->AttachedDevice = nullptr;
}

// The caller owns the reference and must release it with ObDereferenceObject.
DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device) {
  DEVICE_OBJECT* top = topOf(device);
  ObReferenceObject(top);
  return top;
}

IRP* IoAllocateIrp(signed char stackSize, bool) {
  if (ShouldFail(Fail::Irp)) return nullptr;
  KernelCheck(stackSize > 0 && stackSize < kMaxStack, "IoAllocateIrp with a stack size out of range");
  auto* irp = new IRP{};
  irp->StackCount = stackSize;
  // The location starts one past the top, so no driver owns the request yet. With StackCount 2 it
  // is 3, the next location is Stack[1], and the first IoCallDriver makes it 2, whose current
  // location is that same Stack[1].
  irp->CurrentLocation = static_cast<signed char>(stackSize + 1);
  std::lock_guard lock(S().mutex);
  ++S().irps;
  return irp;
}

void IoFreeIrp(IRP* irp) {
  {
    std::lock_guard lock(S().mutex);
    // The count must be back at zero when the System is destroyed.
    --S().irps;
  }
  delete irp;
}

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return &irp->Stack[irp->CurrentLocation - 1]; }
IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) {
  KernelCheck(irp->CurrentLocation > 1, "no next stack location");
  return &irp->Stack[irp->CurrentLocation - 2];
}
// Undoes in advance the decrement in IoCallDriver, so the lower driver reuses this driver's
// location with its parameters. A completion routine must not be set after a skip, since it would
// overwrite the one the driver above placed there.
void IoSkipCurrentIrpStackLocation(IRP* irp) { ++irp->CurrentLocation; }
void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  *next = *IoGetCurrentIrpStackLocation(irp);
  // The completion routine in the current location belongs to the driver above. Copying it down
  // would make IoCompleteRequest run it twice.
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}
// The routine is stored in the next lower location, so it must be set after
// IoCopyCurrentIrpStackLocationToNext, which clears that field, and before IoCallDriver.
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, bool onSuccess, bool onError,
                            bool onCancel) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = static_cast<UCHAR>((onSuccess ? SL_INVOKE_ON_SUCCESS : 0) | (onError ? SL_INVOKE_ON_ERROR : 0) |
                                     (onCancel ? SL_INVOKE_ON_CANCEL : 0));
}
void IoMarkIrpPending(IRP* irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  KernelCheck(KeGetCurrentIrql() <= DISPATCH_LEVEL, "IoCallDriver above dispatch level");
  // Moving down one location makes what the caller filled in as next the current location of the
  // called driver. At 0 there is none left and the call is refused.
  --irp->CurrentLocation;
  if (irp->CurrentLocation <= 0) {
    KernelCheck(false, "IoCallDriver with no stack location left");
    return STATUS_INVALID_PARAMETER;
  }
  IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
  loc->DeviceObject = device;
  PDRIVER_DISPATCH d = device->DriverObject->MajorFunction[loc->MajorFunction];
  return (d ? d : defaultDispatch)(device, irp);
}

// Walks from the current location up to the top and runs the completion routines on the way. Each
// routine sits in the location below the driver that set it, and so is called with the device of
// the location above, or null when the sender of the request set it.
void IoCompleteRequest(IRP* irp, signed char) {
  KernelCheck(KeGetCurrentIrql() <= DISPATCH_LEVEL, "IoCompleteRequest above dispatch level");
  KernelCheck(!irp->Completed, "request completed twice");
  KernelCheck(irp->IoStatus.Status != STATUS_PENDING, "request completed with STATUS_PENDING");
  irp->Completed = true;
  while (irp->CurrentLocation <= irp->StackCount) {
    IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = loc->Control & SL_PENDING_RETURNED;
    const PIO_COMPLETION_ROUTINE routine = loc->CompletionRoutine;
    void* context = loc->Context;
    const UCHAR control = loc->Control;
    // Moves up before the routine runs, so that the routine sees its own driver's location as
    // current. If it keeps the request, the second completion resumes from there and does not call
    // it again.
    ++irp->CurrentLocation;
    DEVICE_OBJECT* upper =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    const bool ok = NT_SUCCESS(irp->IoStatus.Status);
    if (routine && ((ok && (control & SL_INVOKE_ON_SUCCESS)) || (!ok && (control & SL_INVOKE_ON_ERROR)) ||
                    (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)))) {
      if (routine(upper, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
        irp->Completed = false;  // the routine's owner takes the request back and completes it again
        return;
      }
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // With no routine to pass the pending mark on, it is copied to the location above so that it
      // reaches the top.
      IoMarkIrpPending(irp);
    }
  }
}

void IoInvalidateDeviceRelations(DEVICE_OBJECT*, DEVICE_RELATION_TYPE) {
  std::lock_guard lock(S().mutex);
  // Only counts the call; nothing is enumerated again here.
  if (S().system) S().system->invalidatedCount()++;
}

NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* pdo, DEVICE_REGISTRY_PROPERTY property, ULONG length, void* buffer,
                             ULONG* resultLength) {
  DeviceBlock* b = Block(pdo);
  *resultLength = 0;
  // Only a physical device made by AddBoard has a board index; for any other device the request is
  // invalid.
  if (!b || b->boardIndex < 0 || !S().machine) return STATUS_INVALID_PARAMETER;
  board::Board& board = S().machine->BoardAt(b->boardIndex);
  ULONG value;
  if (property == DevicePropertyBusNumber) {
    value = board.Bus();
  } else if (property == DevicePropertyAddress) {
    if (S().hideAddress) return STATUS_INVALID_DEVICE_REQUEST;
    // The slot goes in the high 16 bits and the function in the low: slot 5, function 1 gives
    // 0x00050001.
    value = (static_cast<ULONG>(board.Slot()) << 16) | board.Function();
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  *resultLength = 4;
  if (length < 4) return St(0xC0000023);  // buffer too small
  std::memcpy(buffer, &value, 4);
  return STATUS_SUCCESS;
}

NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp) { return IoCallDriver(device, irp); }
// Power requests are not queued one behind another here, so there is no next one to release.
void PoStartNextPowerIrp(IRP*) {}
// Records the new state and returns the previous one, or a zeroed state for an unknown device.
POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE, POWER_STATE state) {
  POWER_STATE old{};
  if (DeviceBlock* b = Block(device)) {
    old = b->power;
    b->power = state;
  }
  return old;
}

// --- The PCI bus driver -------------------------------------------------------------------------------------

namespace {
// The bottom of every board's stack: it passes nothing down and completes each request itself.
NTSTATUS busPnp(DEVICE_OBJECT* pdo, IRP* irp) {
  IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
  DeviceBlock* b = Block(pdo);
  switch (loc->MinorFunction) {
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG: {
      KernelCheck(KeGetCurrentIrql() == PASSIVE_LEVEL, "configuration request above passive level");
      auto& rw = loc->Parameters.ReadWriteConfig;
      if (ShouldFail(Fail::BusConfig) || rw.WhichSpace != PCI_WHICHSPACE_CONFIG || rw.Offset + rw.Length > 4096) {
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        break;
      }
      board::Board& board = S().machine->BoardAt(b->boardIndex);
      auto* buf = static_cast<unsigned char*>(rw.Buffer);
      // The board is accessed in whole dwords, so a range is split at dword boundaries. Offset 6,
      // length 4 takes bytes 2 and 3 of the dword at 4, then bytes 0 and 1 of the dword at 8.
      for (ULONG i = 0; i < rw.Length;) {
        const ULONG off = rw.Offset + i;
        const ULONG dword = off & ~3u;
        std::uint32_t v = board.ConfigRead(dword);
        const ULONG n = std::min<ULONG>(4 - (off & 3), rw.Length - i);
        if (loc->MinorFunction == IRP_MN_READ_CONFIG) {
          std::memcpy(buf + i, reinterpret_cast<unsigned char*>(&v) + (off & 3), n);
        } else {
          // The new bytes are merged into the dword just read, so the other bytes are written back
          // with the values they had.
          std::memcpy(reinterpret_cast<unsigned char*>(&v) + (off & 3), buf + i, n);
          board.ConfigWrite(dword, v);
        }
        i += n;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = rw.Length;
      break;
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    default:
      break;  // the status as it came
  }
  // The status is copied before completion, because a completion routine further up may change it
  // or free the request.
  const NTSTATUS st = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// Accepts set and query requests at once; other minor codes keep the status they arrived with.
NTSTATUS busPower(DEVICE_OBJECT*, IRP* irp) {
  PoStartNextPowerIrp(irp);
  IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
  if (loc->MinorFunction == IRP_MN_SET_POWER || loc->MinorFunction == IRP_MN_QUERY_POWER)
    irp->IoStatus.Status = STATUS_SUCCESS;
  const NTSTATUS st = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

NTSTATUS busPassThrough(DEVICE_OBJECT*, IRP* irp) {
  const NTSTATUS st = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}
}  // namespace

namespace detail {
void InitBusDriver() {
  State& s = S();
  // The bus driver object is made once and serves every later System.
  if (s.busDriver) return;
  s.busDriver = new DRIVER_OBJECT{};
  s.busDriver->DriverExtension = &s.busDriver->Extension;
  s.busDriver->MajorFunction[IRP_MJ_PNP] = busPnp;
  s.busDriver->MajorFunction[IRP_MJ_POWER] = busPower;
  s.busDriver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = busPassThrough;
}
}  // namespace detail

// --- The system ---------------------------------------------------------------------------------------------------

System::System(std::shared_ptr<board::Machine> machine, PDRIVER_ENTRY entry) : machine_(std::move(machine)) {
  State& s = S();
  KernelCheck(s.system == nullptr, "a second system booted while one runs");
  InitBusDriver();
  // The machine must be set before StartThreads, which installs the interrupt sink on it, and both
  // must be ready before the entry routine runs.
  s.machine = machine_.get();
  s.system = this;
  StartThreads();
  driver_ = new DRIVER_OBJECT{};
  driver_->DriverExtension = &driver_->Extension;
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VDX4270");
  // A failed entry does not stop construction; the status is kept in entryStatus_.
  entryStatus_ = entry ? entry(driver_, &path) : STATUS_UNSUCCESSFUL;
}

// The order matters: boards are removed while the driver still works, late DPCs finish before its
// unload routine, and the threads stop after it. Only then are the counters read, so whatever is
// left is a leak of the driver.
System::~System() {
  RemoveAll();
  FlushDpcs();
  if (driver_->DriverUnload) driver_->DriverUnload(driver_);
  KernelCheck(driver_->DeviceObject == nullptr, "driver unloaded with device objects left");
  StopThreads();
  const Counters c = test::Snapshot();
  for (auto& [tag, n] : c.poolByTag)
    if (n) KernelCheck(false, "pool left allocated when the driver unloaded");
  KernelCheck(c.lockedPages == 0, "pages left locked when the driver unloaded");
  KernelCheck(c.userMappings == 0, "user mappings left when the driver unloaded");
  KernelCheck(c.ioMappings == 0, "device memory left mapped when the driver unloaded");
  KernelCheck(c.references == 0, "object references left when the driver unloaded");
  KernelCheck(c.commonBuffers == 0, "common buffers left when the driver unloaded");
  KernelCheck(c.mdls == 0, "MDLs left when the driver unloaded");
  KernelCheck(c.irps == 0, "IRPs left when the driver unloaded");
  KernelCheck(c.adapters == 0, "DMA adapters left when the driver unloaded");
  KernelCheck(c.interrupts == 0, "interrupts left connected when the driver unloaded");
  KernelCheck(c.symbolicLinks == 0, "symbolic links left when the driver unloaded");
  delete driver_;
  State& s = S();
  std::lock_guard lock(s.mutex);
  // Cleared last: the interrupt thread reads the machine pointer and has been joined by now, and a
  // new System may be built from here on.
  s.system = nullptr;
  s.machine = nullptr;
}

int& System::invalidatedCount() { return invalidated_; }
board::Machine& System::Machine() { return *machine_; }
DRIVER_OBJECT* System::Driver() { return driver_; }

NTSTATUS System::AddBoard(int index) {
  if (index < 0 || index >= machine_->BoardCount()) return STATUS_INVALID_PARAMETER;
  if (pdos_.size() <= static_cast<std::size_t>(index)) pdos_.resize(static_cast<std::size_t>(index) + 1, nullptr);
  // The physical device is made on the first call and reused after a failed AddDevice, so a
  // repeated call does not collide with its own name. Index 3 gives \Device\NTPNP_PCI0003.
  if (!pdos_[static_cast<std::size_t>(index)]) {
    DEVICE_OBJECT* pdo = nullptr;
    wchar_t name[64];
    std::swprintf(name, 64, L"\\Device\\NTPNP_PCI%04d", index);
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    const NTSTATUS st = IoCreateDevice(S().busDriver, 0, &n, FILE_DEVICE_UNKNOWN, 0, false, &pdo);
    if (!NT_SUCCESS(st)) return st;
    Block(pdo)->boardIndex = index;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    pdos_[static_cast<std::size_t>(index)] = pdo;
  }
  if (!driver_->DriverExtension->AddDevice) return STATUS_NOT_SUPPORTED;
  return driver_->DriverExtension->AddDevice(driver_, pdos_[static_cast<std::size_t>(index)]);
}

DEVICE_OBJECT* System::PhysicalDevice(int index) {
  return index >= 0 && static_cast<std::size_t>(index) < pdos_.size() ? pdos_[static_cast<std::size_t>(index)]
                                                                        : nullptr;
}
// Returns the device attached directly to the physical one, which is not the top of the stack when
// a filter sits above it.
DEVICE_OBJECT* System::FunctionDevice(int index) {
  DEVICE_OBJECT* p = PhysicalDevice(index);
  return p ? p->AttachedDevice : nullptr;
}

NTSTATUS System::Pnp(int index, UCHAR minor, IO_STATUS_BLOCK* result, DEVICE_RELATION_TYPE relations) {
  DEVICE_OBJECT* pdo = PhysicalDevice(index);
  if (!pdo) return STATUS_NO_SUCH_DEVICE;
  return sendSynchronous(
      topOf(pdo), IRP_MJ_PNP, minor, nullptr,
      [](IO_STACK_LOCATION* l, void* c) {
        // The relation type is written for any minor code, not only for relation queries.
        l->Parameters.QueryDeviceRelations.Type = *static_cast<DEVICE_RELATION_TYPE*>(c);
      },
      &relations, result);
}

// Builds the raw and translated resource lists from the board's BARs and interrupt, then sends the
// start request. A withoutBar from 0 to 5 leaves that BAR out, as if the system had not assigned
// it.
NTSTATUS System::StartBoard(int index, int withoutBar) {
  DEVICE_OBJECT* pdo = PhysicalDevice(index);
  if (!pdo) return STATUS_NO_SUCH_DEVICE;
  board::Board& b = machine_->BoardAt(index);
  auto raw = std::make_unique<CM_RESOURCE_LIST>();
  auto translated = std::make_unique<CM_RESOURCE_LIST>();
  raw->Count = translated->Count = 1;
  CM_PARTIAL_RESOURCE_LIST& r = raw->List[0].PartialResourceList;
  CM_PARTIAL_RESOURCE_LIST& t = translated->List[0].PartialResourceList;
  for (int i = 0; i < 6; ++i) {
    const board::BarInfo bar = b.Bar(i);
    if (!bar.present || i == withoutBar) continue;
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = bar.io ? CmResourceTypePort : CmResourceTypeMemory;
    d.Flags = bar.io ? CM_RESOURCE_PORT_IO : (bar.prefetchable ? CM_RESOURCE_MEMORY_PREFETCHABLE : 0);
    (bar.io ? d.Port : d.Memory).Start.QuadPart = static_cast<std::int64_t>(bar.base);
    (bar.io ? d.Port : d.Memory).Length = static_cast<ULONG>(bar.bytes);
    // Count is both the number of entries so far and the index of the next, so absent BARs leave
    // no gaps: with BARs 0 and 2 present, BAR 2 is entry 1.
    r.PartialDescriptors[r.Count++] = d;
    t.PartialDescriptors[t.Count++] = d;
  }
  if (b.HasInterrupt()) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    d.Interrupt.Level = d.Interrupt.Vector = static_cast<ULONG>(b.InterruptVector());
    d.Interrupt.Affinity = 1;
    r.PartialDescriptors[r.Count++] = d;
    // Only the level differs between the two lists; the vector is the same in both.
    d.Interrupt.Level = 8;  // the device level the interrupt runs at
    t.PartialDescriptors[t.Count++] = d;
  }
  struct Lists {
    CM_RESOURCE_LIST *raw, *translated;
  } lists{raw.get(), translated.get()};
  // The lists are freed when this function returns, so a driver has to copy what it needs while it
  // handles the request.
  return sendSynchronous(
      topOf(pdo), IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr,
      [](IO_STACK_LOCATION* l, void* c) {
        auto* q = static_cast<Lists*>(c);
        l->Parameters.StartDevice.AllocatedResources = q->raw;
        l->Parameters.StartDevice.AllocatedResourcesTranslated = q->translated;
      },
      &lists, nullptr);
}

NTSTATUS System::QueryRemovalRelations(int index, std::vector<DEVICE_OBJECT*>* relations) {
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = Pnp(index, IRP_MN_QUERY_DEVICE_RELATIONS, &io, RemovalRelations);
  relations->clear();
  if (NT_SUCCESS(st) && io.Information) {
    // The Plug and Play manager takes over the list and the references in it.
    auto* list = reinterpret_cast<DEVICE_RELATIONS*>(io.Information);
    for (ULONG i = 0; i < list->Count; ++i) {
      relations->push_back(list->Objects[i]);
      // The pointers handed back carry no reference, so they are only good for comparison unless
      // the device is known to exist.
      ObDereferenceObject(list->Objects[i]);
    }
    ExFreePool(list);
  }
  return st;
}

NTSTATUS System::RemoveBoard(int index) {
  DEVICE_OBJECT* pdo = PhysicalDevice(index);
  if (!pdo) return STATUS_NO_SUCH_DEVICE;
  const NTSTATUS st = Pnp(index, IRP_MN_REMOVE_DEVICE);
  KernelCheck(pdo->AttachedDevice == nullptr, "removal left a device attached to the physical device");
  // Breaks the link even after a failed check, so that the physical device can still be deleted.
  if (pdo->AttachedDevice) pdo->AttachedDevice = nullptr;
  IoDeleteDevice(pdo);
  // The slot is emptied whatever status the driver returned, and a later AddBoard makes a new
  // physical device.
  pdos_[static_cast<std::size_t>(index)] = nullptr;
  return st;
}

NTSTATUS System::SetPower(int index, POWER_STATE_TYPE type, int state, bool query) {
  DEVICE_OBJECT* pdo = PhysicalDevice(index);
  if (!pdo) return STATUS_NO_SUCH_DEVICE;
  struct P {
    POWER_STATE_TYPE type;
    int state;
  } p{type, state};
  return sendSynchronous(
      topOf(pdo), IRP_MJ_POWER, query ? IRP_MN_QUERY_POWER : IRP_MN_SET_POWER, nullptr,
      [](IO_STACK_LOCATION* l, void* c) {
        auto* q = static_cast<P*>(c);
        l->Parameters.Power.Type = q->type;
        // State holds either a system or a device power state, and the type decides which member
        // is filled.
        if (q->type == SystemPowerState)
          l->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(q->state);
        else
          l->Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(q->state);
        l->Parameters.Power.SystemContext = 0;
      },
      &p, nullptr);
}

void System::StartAll() {
  // A board that is added but fails to start is removed again; if AddBoard itself fails, a
  // physical device already made stays until RemoveAll.
  for (int i = 0; i < machine_->BoardCount(); ++i)
    if (NT_SUCCESS(AddBoard(i)) && !NT_SUCCESS(StartBoard(i))) RemoveBoard(i);
}

void System::RemoveAll() {
  // Counts down from the end, so the last board goes first. The test before the decrement lets the
  // unsigned index stop at 0 without wrapping.
  for (std::size_t i = pdos_.size(); i-- > 0;)
    if (pdos_[i]) RemoveBoard(static_cast<int>(i));
}

extern "C" void ZelKernelBootFromEnvironment() {
  const char* path = std::getenv("VDX4270_MACHINE");
  // Without the variable, or with a system already running, nothing is booted and no message is
  // printed.
  if (!path || !*path || S().system) return;
  board::MachineConfig config;
  std::string error;
  if (!board::LoadMachineFile(path, &config, &error)) {
    std::fprintf(stderr, "VDX4270_MACHINE: %s\n", error.c_str());
    return;
  }
  // The driver module and the machine stay until the process ends, as a PC's would.
  static plat::HMODULE module = plat::LoadLibrary("VDX4270.DLL");
  auto entry = module ? reinterpret_cast<PDRIVER_ENTRY>(plat::GetProcAddress(module, "DriverEntry")) : nullptr;
  if (!entry) {
    std::fprintf(stderr, "VDX4270_MACHINE: the driver module VDX4270 cannot be loaded\n");
    return;
  }
  static System* system = new System(std::make_shared<board::Machine>(config), entry);
  system->StartAll();
}

}  // namespace kern
