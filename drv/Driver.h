// The VDX4270 driver's own data: the device extension of a board, its records, the driver-wide state
// and the routines that its parts share.
#pragma once
#include <cstddef>
#include <cstdint>

#include "BoardRequest.h"
#include "platform/kernel/kernel.h"

namespace vdx {
using namespace kern;

// Stored little-endian, 0x5F584456 lies in memory as the bytes 56 44 58 5F, which read as the four
// characters VDX_ in a pool listing.
constexpr ULONG kPoolTag = 0x5F584456;  // "VDX_"
constexpr DevStatus DEV_DMA_DONE = 536;
constexpr DevStatus DEV_DMA_BAD_COMMAND = 539;

// The same record type serves a listed physical buffer, the driver-wide common buffer and, by
// value, the descriptor buffer of a DMA channel. References counts for the listed kind only, so
// the lifetime of the other two cannot be read from it.
struct CommonBufferRecord {
  LIST_ENTRY Links;
  void* Owner;
  void* KernelAddress;
  std::uint64_t PhysicalAddress;
  // Kept apart from PhysicalAddress because a device may see memory at a different address than
  // the processor does. PhysBufferFree takes a bus address, not a kernel pointer, to name the
  // buffer.
  std::uint64_t BusAddress;
  std::uint32_t Size;
  MDL* Mdl;
  std::uint8_t CacheEnabled;
  LIST_ENTRY Mappings;
  // Held while a mapping is added, so that testing Unlinked and linking the mapping form one step.
  // Otherwise a mapping could slip in behind a free that has already unlinked the record.
  KSPIN_LOCK MappingLock;
  // Physical buffers only: one reference for the list, one for each request using the record
  // (counted under the list lock); the last one frees it.
  long References;
  // Set under MappingLock once the free has unlinked the record: no mapping is added after it.
  std::uint8_t Unlinked;
};

struct BarRecord {
  // For BAR 0 this is the base to which ReadBridge and WriteBridge add their offset, so it has to
  // stay mapped for as long as anything touches the bridge registers.
  void* KernelAddress;
  std::uint64_t BusAddress;
  std::uint64_t PhysicalAddress;
  std::uint64_t Size;
  std::uint8_t IsIoSpace;
  std::uint8_t Prefetchable;
  MDL* MdlChain;
};

// Remembers what an owner has mapped of one BAR, so that the mapping can be undone by owner as
// well as by an explicit unmap request.
struct UserMapping {
  LIST_ENTRY Links;
  void* Owner;
  std::uint8_t BarIndex;
  // Fixed room for ten addresses, indices 0 to 9; code that fills or walks the array must stop
  // there.
  void* UserAddresses[10];
};

// Ties the interrupt sources one owner asked for to an event. The fired words mirror the two
// wanted masks, so what has happened can be told apart from what is being waited for.
struct NotifyRecord {
  LIST_ENTRY Links;
  void* Owner;
  std::uint32_t SourceMask;
  // Second word of the source set, split in the same way as the two arguments of MaskToIntrSource;
  // a source may be in either word, so both need looking at.
  std::uint32_t FurtherMask;
  std::uint32_t FiredSources;
  std::uint32_t FiredFurther;
  KEVENT* Event;
  // The identity user mode holds in RecordId: drawn from a driver-wide count, never reused and
  // never the record's address.
  std::uint64_t Id;
};

struct DmaChannelRecord {
  void* Owner;
  std::uint8_t Open;
  std::uint8_t Busy;
  std::uint8_t ConstantLocalAddress;
  MDL* LockedBuffer;
  // Embedded by value, so the record itself lives as long as the board extension; only the memory
  // it describes comes and goes.
  CommonBufferRecord DescriptorBuffer;
};

// Ext() fetches this structure from the device object by a plain cast, so a device object given to
// that helper must have been created with this extension type. The three lists are each followed
// by their own spin lock. Holding a spin lock raises the processor to dispatch level, where code
// must neither wait nor touch pageable memory.
struct BoardExtension {
  DEVICE_OBJECT* Self;
  DMA_ADAPTER* DmaAdapter;
  DEVICE_OBJECT* LowerDevice;
  DEVICE_OBJECT* PhysicalDevice;
  DeviceKey Key;
  std::uint32_t ChipType;
  std::uint8_t ChipRevision;
  wchar_t LinkName[32];
  // Indexed 0 to 5, like the six base address registers of a PCI device header; index 0 holds the
  // bridge registers.
  BarRecord Bars[6];
  std::int32_t PowerState;
  KSPIN_LOCK DmaRegisterLock;
  KINTERRUPT* Interrupt;
  KDPC Dpc;
  // Set by the service routine when it clears INTCSR bit 8 for a DMA-done, cleared by the DPC that
  // sets the bit again; both under the interrupt's synchronisation.
  std::uint8_t InterruptHeldOff;
  LIST_ENTRY UserMappings;
  KSPIN_LOCK UserMappingsLock;
  LIST_ENTRY PhysBuffers;
  KSPIN_LOCK PhysBuffersLock;
  LIST_ENTRY Notifications;
  KSPIN_LOCK NotificationsLock;
  DmaChannelRecord DmaChannels[2];
  KSPIN_LOCK DmaChannelLock;
  // ReadBoard and WriteBoard take byte offsets, whereas indexing this pointer steps by four bytes:
  // ReadBoard(ext, 8) reads the same register as BoardRegs[2].
  volatile std::uint32_t* BoardRegs;
  std::uint32_t CaptureArmed[2];
  std::uint8_t Sgl64[2];
  std::uint32_t SglAddress[2];
  std::uint8_t CaptureChannel;
  KEVENT* MonitorEvent;
  // Guards MonitorEvent between its exchange by requests and the stop and its use by the DPC.
  KSPIN_LOCK MonitorLock;
  // The start counted this device in StartedDeviceCount.
  std::uint8_t Counted;
};

// Driver-wide state.
extern volatile long g_StartedDeviceCount;
extern CommonBufferRecord* g_GlobalCommonBuffer;
extern std::uint32_t g_GlobalCommonBufferSize;
extern DRIVER_OBJECT* g_Driver;

// Entry and device objects.
NTSTATUS BoardAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* physicalDevice);
void BoardUnload(DRIVER_OBJECT* driver);
void BoardRemoveDevice(DEVICE_OBJECT* device);
NTSTATUS BoardGetDmaAdapter(BoardExtension* ext);
NTSTATUS BoardPutDmaAdapter(BoardExtension* ext);

// Start, stop and shared support.
NTSTATUS BoardStartDevice(DEVICE_OBJECT* device, CM_PARTIAL_RESOURCE_LIST* raw, CM_PARTIAL_RESOURCE_LIST* translated);
void BoardStopDevice(DEVICE_OBJECT* device);
std::uint8_t FindBarIndex(BoardExtension* ext, std::uint64_t address, const std::uint32_t bars[6]);
NTSTATUS MapMemoryBar(BoardExtension* ext, int bar);
void UnmapMemoryBars(BoardExtension* ext);
void* CommonBufferAllocate(BoardExtension* ext, CommonBufferRecord* record);
void CommonBufferFree(BoardExtension* ext, CommonBufferRecord* record);
void ReadDeviceIdentity(BoardExtension* ext);
std::uint32_t FindCapability(BoardExtension* ext, std::uint8_t id);
void DelayMs(std::uint32_t ms);
NTSTATUS CompleteRequest(IRP* irp, NTSTATUS status);
NTSTATUS CompleteRequest(IRP* irp, NTSTATUS status, std::uintptr_t information);

// Plug and Play and power.
NTSTATUS BoardDispatchPnp(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS BoardDispatchPower(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS BoardForwardAndWait(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS BoardSignalCompletion(DEVICE_OBJECT* device, IRP* irp, void* context);
NTSTATUS BoardRequestDevicePower(DEVICE_OBJECT* device, DEVICE_POWER_STATE state, ULONG systemContext);
void BoardSetDevicePower(BoardExtension* ext, DEVICE_POWER_STATE state);
bool IsPowerStateSupported(BoardExtension* ext, int state);
DevStatus SetPciPowerState(BoardExtension* ext, int state);

// Dispatcher and clean-up.
NTSTATUS BoardDispatchCreateClose(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS BoardDispatchCleanup(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS BoardDispatchControl(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS BoardDispatchSystemControl(DEVICE_OBJECT* device, IRP* irp);
void CloseOwnerDmaChannels(BoardExtension* ext, void* owner);
void ReleaseOwnerMappings(BoardExtension* ext, void* owner);
void ReleaseBufferMappings(BoardExtension* ext, CommonBufferRecord* record, void* owner);
void ReleaseOwnerBuffers(BoardExtension* ext, void* owner);

// Discovery, chip identity, registers.
DevStatus FindDevice(BoardExtension* ext, BoardRequest* r);
DevStatus GetChipIdentity(BoardExtension* ext, const DeviceKey* key, std::uint32_t* chipType, std::uint8_t* revision);
DevStatus ChipTypeRequest(BoardExtension* ext, BoardRequest* r);
DevStatus PortProperties(BoardExtension* ext, BoardRequest* r);
// The result is a plain 32-bit value, not a DevStatus, so it cannot be tested for success as the
// result of RegisterWrite can.
std::uint32_t RegisterRead(BoardExtension* ext, BoardRequest* r, int first);
DevStatus RegisterWrite(BoardExtension* ext, BoardRequest* r, int first);

// BARs.
DevStatus BarProperties(BoardExtension* ext, BoardRequest* r);
DevStatus BarMap(BoardExtension* ext, BoardRequest* r, void* owner);
DevStatus BarUnmap(BoardExtension* ext, std::uint64_t userAddress, void* owner);

// Physical buffers and block transfers.
struct PhysBufferDesc {
  // Addresses travel as 64-bit integers instead of pointers, so the layout does not change with
  // the pointer size of the caller.
  std::uint64_t UserAddress;
  std::uint64_t BusAddress;
  std::uint64_t PhysicalAddress;
  std::uint32_t Size;
};
// Three 8-byte addresses put Size at offset 24. The members end at 28, and 8-byte alignment pads
// the structure to 32. The check stops the build if an edit shifts this layout.
static_assert(sizeof(PhysBufferDesc) == 32 && offsetof(PhysBufferDesc, Size) == 24);
DevStatus PhysBufferAllocate(BoardExtension* ext, PhysBufferDesc* desc, bool retry, void* owner);
DevStatus PhysBufferFree(BoardExtension* ext, std::uint64_t busAddress, void* owner);
DevStatus PhysBufferMap(BoardExtension* ext, PhysBufferDesc* desc, void* owner);
DevStatus PhysBufferUnmap(BoardExtension* ext, PhysBufferDesc* desc, void* owner);
// Takes the record itself instead of looking it up, so the caller must keep it alive until the
// call returns, by a reference in the case of a listed buffer.
DevStatus UnmapBufferMapping(CommonBufferRecord* record, PhysBufferDesc* desc, void* owner);
DevStatus PortBlockTransfer(BoardExtension* ext, BoardRequest* r, bool read);
DevStatus BarBlockTransfer(BoardExtension* ext, BoardRequest* r, bool read);
std::uint32_t RemapRegisterOffset(BoardExtension* ext, int bar);

// EEPROM, VPD, reset.
DevStatus EepromPresentRequest(BoardExtension* ext, BoardRequest* r);
DevStatus EepromProbe(BoardExtension* ext, BoardRequest* r);
DevStatus EepromReadDword(BoardExtension* ext, std::uint32_t offset, std::uint32_t* value);
DevStatus EepromWriteDword(BoardExtension* ext, std::uint32_t offset, std::uint32_t value);
DevStatus EepromRead16(BoardExtension* ext, std::uint32_t offset, std::uint16_t* value);
DevStatus EepromWrite16(BoardExtension* ext, std::uint32_t offset, std::uint16_t value);
DevStatus VpdRead(BoardExtension* ext, std::uint32_t offset, std::uint32_t* value);
DevStatus VpdWrite(BoardExtension* ext, std::uint32_t offset, std::uint32_t value);
DevStatus ChipReset(BoardExtension* ext);

// Configuration space.
DevStatus PciConfigRead(BoardExtension* ext, int bus, int slot, int function, std::uint32_t offset,
                        std::uint32_t* value);
DevStatus PciConfigWrite(BoardExtension* ext, int bus, int slot, int function, std::uint32_t offset,
                         std::uint32_t value);
DevStatus BusConfigRead(BoardExtension* ext, std::uint32_t offset, void* buffer, std::uint32_t length);
DevStatus BusConfigWrite(BoardExtension* ext, std::uint32_t offset, std::uint32_t value);
NTSTATUS FillDeviceLocation(DEVICE_OBJECT* physicalDevice, BoardExtension* ext, std::uint32_t bar0);
void ResetEcamBase();

// Interrupts, DPC, notifications.
bool BoardIsr(KINTERRUPT* interrupt, void* context);
void BoardDpc(KDPC* dpc, void* context, void* sources, void* unused);
// One untyped context pointer and a boolean result are the form the kernel expects of a routine
// run in synchronisation with an interrupt, hence void* instead of BoardExtension*.
bool EnablePciInterrupt(void* ext);
bool DisablePciInterrupt(void* ext);
// Packs the arguments of SyncUpdate into one object, because a synchronised routine such as
// SyncRegisterUpdate receives a single context pointer.
struct SyncFrame {
  BoardExtension* Ext;
  std::uint32_t Offset;
  std::uint32_t Set;
  std::uint32_t Clear;
};
bool SyncRegisterUpdate(void* frame);
// Matters for registers that the service routine changes too, such as INTCSR. With a bare
// ReadBridge and WriteBridge pair the interrupt could strike between the two, and the write would
// put back a stale bit.
void SyncUpdate(BoardExtension* ext, std::uint32_t offset, std::uint32_t set, std::uint32_t clear);
DevStatus IntrEnable(BoardExtension* ext, BoardRequest* r);
DevStatus IntrDisable(BoardExtension* ext, BoardRequest* r);
DevStatus NotifyRegister(BoardExtension* ext, BoardRequest* r, void* owner);
DevStatus NotifyCancel(BoardExtension* ext, std::uint64_t objectAddress, void* owner);
DevStatus NotifyStatus(BoardExtension* ext, BoardRequest* r, void* owner);
// Yields a single mask word, while MaskToIntrSource also wants the further word, so the two are
// not a complete round trip by themselves.
std::uint32_t IntrSourceToMask(const IntrSource& s);
IntrSource MaskToIntrSource(std::uint32_t mask, std::uint32_t further);

// DMA.
DevStatus DmaControl(BoardExtension* ext, BoardRequest* r, void* owner);
DevStatus DmaStatus(BoardExtension* ext, BoardRequest* r);
DevStatus DmaOpen(BoardExtension* ext, BoardRequest* r, void* owner);
DevStatus DmaBlockTransfer(BoardExtension* ext, BoardRequest* r, void* owner);
DevStatus DmaUserTransfer(BoardExtension* ext, BoardRequest* r, void* owner);
DevStatus DmaCloseRequest(BoardExtension* ext, BoardRequest* r, void* owner);
DevStatus DmaChannelClose(BoardExtension* ext, int channel, bool refuseWhileRunning);
DevStatus BuildSgl(BoardExtension* ext, int channel, const DmaTransfer* t, std::uint32_t* chainAddress, bool* longForm);
void ReleaseSglBuffer(BoardExtension* ext, int channel);

// Capture and monitor.
DevStatus BoardPrepareCapture(BoardExtension* ext, BoardRequest* r);
DevStatus BoardArmCapture(BoardExtension* ext, BoardRequest* r);
DevStatus BoardStartCaptureDma(BoardExtension* ext, int channel);

// Bridge and board register access through the kernel mappings.
inline std::uint32_t ReadBridge(BoardExtension* ext, std::uint32_t offset) {
  // The cast to char makes the offset count bytes, so kCntrl reaches the mapping base plus 0x6C.
  // BAR 0 must be mapped beforehand, and the offset must be a multiple of four.
  return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<char*>(ext->Bars[0].KernelAddress) + offset));
}
// Replaces the whole 32-bit register; to change one bit, read the register first and carry the
// others over.
inline void WriteBridge(BoardExtension* ext, std::uint32_t offset, std::uint32_t value) {
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<char*>(ext->Bars[0].KernelAddress) + offset), value);
}
inline std::uint32_t ReadBoard(BoardExtension* ext, std::uint32_t offset) {
  // Depends on BoardRegs being set, not on a BAR record, so it is usable only once that pointer
  // has been filled in.
  return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(reinterpret_cast<volatile char*>(ext->BoardRegs) + offset));
}
inline void WriteBoard(BoardExtension* ext, std::uint32_t offset, std::uint32_t value) {
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(reinterpret_cast<volatile char*>(ext->BoardRegs) + offset), value);
}
inline BoardExtension* Ext(DEVICE_OBJECT* device) { return static_cast<BoardExtension*>(device->DeviceExtension); }

// Bridge register offsets.
constexpr std::uint32_t kOpqim = 0x34;
constexpr std::uint32_t kIntcsr = 0x68;
// The EEPROM lines, the EEPROM present flag and the reset and reload bits share this register, so
// a write must preserve the bits it does not mean to change.
constexpr std::uint32_t kCntrl = 0x6C;
constexpr std::uint32_t kHardId = 0x70;
constexpr std::uint32_t kHardRevision = 0x74;
// A single offset for both channels, unlike the helpers below, so an update for one channel must
// leave the other's bits as they were.
constexpr std::uint32_t kDmaCsr = 0xA8;
constexpr std::uint32_t kQsr = 0xE8;
// Zero selects the first channel and any other value the second. The second block of registers
// lies 0x14 higher: mode 0x80 becomes 0x94, and size 0x8C becomes 0xA0.
constexpr std::uint32_t DmaMode(int ch) { return ch ? 0x94 : 0x80; }
constexpr std::uint32_t DmaPadr(int ch) { return ch ? 0x98 : 0x84; }
constexpr std::uint32_t DmaLadr(int ch) { return ch ? 0x9C : 0x88; }
constexpr std::uint32_t DmaSiz(int ch) { return ch ? 0xA0 : 0x8C; }
constexpr std::uint32_t DmaDpr(int ch) { return ch ? 0xA4 : 0x90; }
// Breaks the 0x14 spacing of the other channel registers: these two are neighbours, 0xB4 and 0xB8,
// so the offset cannot be derived from DmaMode.
constexpr std::uint32_t DmaDac(int ch) { return ch ? 0xB8 : 0xB4; }

}  // namespace vdx
