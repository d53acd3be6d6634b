// The interrupt service routine, the deferred procedure, interrupt sources of the bridge and the
// notifications through which callers wait for DMA transfers.
#include <atomic>
#include <cstring>

#include "drv/Driver.h"

namespace vdx {

namespace {
// Handles the board's interrupts from the bridge up to the waiting callers. BoardIsr finds out
// whether a DMA channel or the board itself raised the interrupt and hands the source bits to
// BoardDpc, which clears the DMA source, releases descriptor buffers, signals matching
// notifications and lets the line through again. Callers switch sources on and off with IntrEnable
// and IntrDisable, and register an event whose fired sources NotifyStatus later reports. INTCSR is
// shared with the service routine, so other code changes it through KeSynchronizeExecution while
// an interrupt is connected.
constexpr std::uint32_t kSrcDma0 = 0x20;
constexpr std::uint32_t kSrcDma1 = 0x40;
constexpr std::uint32_t kSrcBoard = 0x100;

// Claims the interrupt only if register 0x08 has bit 0 set, the status has bit 0 set, and one
// group matches: 0x20 together with 0x02 or 0x04, or else 0x40 together with 0x08 or 0x10. Status
// 0x23 is claimed, 0x41 is not. Bit 0x20 takes precedence when both group bits are set.
bool boardCheckLocalInterrupt(BoardExtension* ext) {
  if (!ext->BoardRegs) return false;
  if (!(ReadBoard(ext, 0x08) & 1)) return false;
  const std::uint32_t status = ReadBoard(ext, 0x00);
  if (!(status & 1)) return false;
  bool ours;
  if (status & 0x20)
    ours = (status & 0x06) != 0;
  else if (status & 0x40)
    ours = (status & 0x18) != 0;
  else
    ours = false;
  if (!ours) return false;
  // The read that follows pushes the posted write out to the board before the next register is
  // written.
  WriteBoard(ext, 0x04, 2);
  (void)ReadBoard(ext, 0x08);
  WriteBoard(ext, 0x0C, 1);
  return true;
}

// Reads the caller's notification object after checking that it lies in the caller's memory.
bool readNotify(std::uint64_t address, NotifyObject* out) {
  // The object is copied once into kernel memory, so later steps work on values the caller can no
  // longer change.
  auto* p = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
  try {
    ProbeForRead(p, sizeof(NotifyObject), 4);
    if (!p) throw AccessViolation();
    std::memcpy(out, p, sizeof *out);
  } catch (const AccessViolation&) {
    return false;
  }
  return true;
}

// Ids start at 1 and count up. The caller is given this number rather than the record's address,
// which the pool could hand out again for another record.
std::atomic<std::uint64_t> g_nextRecordId{1};

std::uint64_t identityOf(const NotifyRecord* r) { return r->Id; }

// Runs at DISPATCH_LEVEL, as the lock calls demand. Fired bits pile up in the record until
// NotifyStatus collects them, so two transfers ending before one query are both reported.
void signalNotifications(BoardExtension* ext, std::uint32_t sources) {
  KeAcquireSpinLockAtDpcLevel(&ext->NotificationsLock);
  for (LIST_ENTRY* e = ext->Notifications.Flink; e != &ext->Notifications; e = e->Flink) {
    auto* r = CONTAINING_RECORD(e, NotifyRecord, Links);
    const std::uint32_t hit = r->SourceMask & sources;
    if (hit) {
      r->FiredSources |= hit;
      // Set while the lock is held: NotifyCancel must unlink the record under the same lock before
      // it drops the event reference, so the event cannot go away here.
      KeSetEvent(r->Event, 0, false);
    }
  }
  KeReleaseSpinLockFromDpcLevel(&ext->NotificationsLock);
}

// INTCSR bits of one request, as the enable and disable requests collect them.
std::uint32_t intcsrBits(BoardExtension* ext, const IntrSource& s, bool disable) {
  std::uint32_t bits = 0;
  if (s.Sources & 0x01) bits |= 1u << 8;
  if (s.Sources & 0x02) bits |= 1u << 10;
  if (s.Sources & 0x04) bits |= 1u << 11;
  if (s.MoreSources & 0x02) bits |= 1u << 12;
  if (s.Mask) bits |= 1u << 9;
  if (!disable && (s.MoreSources & 0x01)) bits |= 1u << 1;
  for (int ch = 0; ch < 2; ++ch) {
    if (!(s.Sources & (ch ? 0x20 : 0x10))) continue;
    if (!disable) {
      bits |= 1u << (18 + ch);
    } else {
      const std::uint32_t mode = ReadBridge(ext, DmaMode(ch));
      if (mode & (1u << 17)) {
        bits |= 1u << (18 + ch);
        WriteBridge(ext, DmaMode(ch), mode & ~(1u << 10));
      }
    }
  }
  return bits;
}
}  // namespace

// Has the signature KeSynchronizeExecution expects. The read and the write must not be split by
// BoardIsr, which rewrites the same register.
bool EnablePciInterrupt(void* context) {
  auto* ext = static_cast<BoardExtension*>(context);
  WriteBridge(ext, kIntcsr, ReadBridge(ext, kIntcsr) | (1u << 8));
  return true;
}

bool DisablePciInterrupt(void* context) {
  auto* ext = static_cast<BoardExtension*>(context);
  WriteBridge(ext, kIntcsr, ReadBridge(ext, kIntcsr) & ~(1u << 8));
  return true;
}

namespace {
bool resumeHeldOffInterrupt(void* context) {
  auto* ext = static_cast<BoardExtension*>(context);
  if (ext->InterruptHeldOff) {
    // The note is tested and cleared in the same synchronized call that enables the line, so the
    // service routine cannot set it in between and have it lost.
    ext->InterruptHeldOff = 0;
    EnablePciInterrupt(ext);
  }
  return true;
}

void resumeHeldOff(BoardExtension* ext) {
  if (ext->Interrupt)
    KeSynchronizeExecution(ext->Interrupt, resumeHeldOffInterrupt, ext);
  else
    resumeHeldOffInterrupt(ext);
}
}  // namespace

bool SyncRegisterUpdate(void* context) {
  auto* f = static_cast<SyncFrame*>(context);
  // Clear is applied after Set, so a bit named in both ends up cleared.
  WriteBridge(f->Ext, f->Offset, (ReadBridge(f->Ext, f->Offset) | f->Set) & ~f->Clear);
  return true;
}

void SyncUpdate(BoardExtension* ext, std::uint32_t offset, std::uint32_t set, std::uint32_t clear) {
  SyncFrame f{ext, offset, set, clear};
  // Without a connected interrupt there is no routine to keep apart from: the update is made directly.
  if (ext->Interrupt)
    KeSynchronizeExecution(ext->Interrupt, SyncRegisterUpdate, &f);
  else
    SyncRegisterUpdate(&f);
}

bool BoardIsr(KINTERRUPT*, void* context) {
  auto* ext = static_cast<BoardExtension*>(context);
  const std::uint32_t intcsr = ReadBridge(ext, kIntcsr);
  // All ones is what a read returns when no device answers on the bus. With bit 8 clear the line
  // is held off or disabled, so the interrupt belongs to someone else.
  if (intcsr == 0xFFFFFFFFu || !(intcsr & (1u << 8))) return false;
  std::uint32_t sources = 0;
  // A channel counts only if its active bit, its enable bit and bit 17 of its mode register are
  // all set. INTCSR 0x240100 has bits 21, 18 and 8, which gives source 0x20 if the mode agrees.
  // Both channels can be reported at once, as 0x60.
  if ((intcsr & (1u << 21)) && (intcsr & (1u << 18)) && (ReadBridge(ext, DmaMode(0)) & (1u << 17))) sources = kSrcDma0;
  if ((intcsr & (1u << 22)) && (intcsr & (1u << 19)) && (ReadBridge(ext, DmaMode(1)) & (1u << 17))) sources |= kSrcDma1;
  if (sources) {
    // The DMA source stays active until the DPC clears it: the line is held off until then, and the
    // DPC's last step enables it again. The note tells a DPC already queued for the board source that
    // it must do so too, or the line stays off for good.
    WriteBridge(ext, kIntcsr, intcsr & ~(1u << 8));
    ext->InterruptHeldOff = 1;
  } else {
    // Returning false lets other drivers on a shared line look at the interrupt.
    if (!boardCheckLocalInterrupt(ext)) return false;
    sources = kSrcBoard;
  }
  // If the DPC is already queued, the call does nothing and these source bits are dropped. A DMA
  // source is not lost by that, since it stays active and interrupts again once the line is let
  // through.
  KeInsertQueueDpc(&ext->Dpc, reinterpret_cast<void*>(static_cast<std::uintptr_t>(sources)), nullptr);
  return true;
}

void BoardDpc(KDPC*, void* context, void* arg, void*) {
  auto* ext = static_cast<BoardExtension*>(context);
  const auto sources = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
  if (!ext->Bars[0].KernelAddress) return;  // stopped meanwhile
  if (sources & kSrcBoard) {
    const std::uint32_t status = ext->BoardRegs ? ReadBoard(ext, 0x00) : 0;
    if (status & 0x20) {
      const int c = ext->CaptureChannel;
      if (ext->CaptureArmed[c] == 1) BoardStartCaptureDma(ext, c);
    } else if (status & 0x40) {
      KeAcquireSpinLockAtDpcLevel(&ext->MonitorLock);
      if (ext->MonitorEvent) KeSetEvent(ext->MonitorEvent, 0, false);
      KeReleaseSpinLockFromDpcLevel(&ext->MonitorLock);
    }
    // A DMA-done claimed while this DPC was already queued is still active: letting the line through
    // again makes it interrupt anew and reach a DPC of its own.
    resumeHeldOff(ext);
    // BoardIsr passes either the board source or DMA sources, never both, so no DMA work is
    // skipped here.
    return;
  }
  // Both channels share one control register, channel 1 using the bits eight places higher (3 and
  // 11), so each read and write back needs the lock.
  KeAcquireSpinLockAtDpcLevel(&ext->DmaRegisterLock);
  if (sources & kSrcDma0) {
    WriteBridge(ext, kDmaCsr, ReadBridge(ext, kDmaCsr) | (1u << 3));
    if (ReadBridge(ext, DmaMode(0)) & (1u << 9)) ReleaseSglBuffer(ext, 0);
  }
  if (sources & kSrcDma1) {
    WriteBridge(ext, kDmaCsr, ReadBridge(ext, kDmaCsr) | (1u << 11));
    if (ReadBridge(ext, DmaMode(1)) & (1u << 9)) ReleaseSglBuffer(ext, 1);
  }
  KeReleaseSpinLockFromDpcLevel(&ext->DmaRegisterLock);
  // Comes after the source is cleared and the descriptor buffer released, so a woken waiter finds
  // the channel finished with. The line is let through only after that, as a source still active
  // would interrupt again at once.
  signalNotifications(ext, sources);
  resumeHeldOff(ext);
}

// Translates the caller's source bits into the bits the DPC uses: 0x10 becomes 0x20 for channel 0
// and 0x20 becomes 0x40 for channel 1. Bits without an entry here are dropped. MaskToIntrSource is
// the inverse and must be changed with it.
std::uint32_t IntrSourceToMask(const IntrSource& s) {
  std::uint32_t m = 0;
  if (s.Sources & 0x02) m |= 0x04;
  if (s.Sources & 0x04) m |= 0x01;
  if (s.Sources & 0x10) m |= 0x20;
  if (s.Sources & 0x20) m |= 0x40;
  if (s.Sources & 0x80) m |= 0x10;
  return m;
}

IntrSource MaskToIntrSource(std::uint32_t mask, std::uint32_t further) {
  IntrSource s{};
  if (mask & 0x04) s.Sources |= 0x02;
  if (mask & 0x01) s.Sources |= 0x04;
  if (mask & 0x20) s.Sources |= 0x10;
  if (mask & 0x40) s.Sources |= 0x20;
  if (mask & 0x10) s.Sources |= 0x80;
  s.Mask = further;
  return s;
}

DevStatus IntrEnable(BoardExtension* ext, BoardRequest* r) {
  IntrSource s;
  std::memcpy(&s, r->Data, sizeof s);
  const std::uint32_t bits = intcsrBits(ext, s, false);
  // 0x20400 is bits 17 and 10. The mode is set before INTCSR is opened, because BoardIsr ignores a
  // channel whose bit 17 is clear.
  for (int ch = 0; ch < 2; ++ch)
    if (s.Sources & (ch ? 0x20 : 0x10)) WriteBridge(ext, DmaMode(ch), ReadBridge(ext, DmaMode(ch)) | 0x20400);
  const std::uint32_t qsr = ReadBridge(ext, kQsr);
  if (s.Sources & 0x80) WriteBridge(ext, kOpqim, 0);
  std::uint32_t newQsr = qsr;
  // These QSR bits work the other way round from INTCSR: cleared here to enable, set in
  // IntrDisable to disable.
  if (s.Sources & 0x40) newQsr &= ~(1u << 4);
  if (s.MoreSources & 0x01) newQsr &= ~(1u << 6);
  if (bits) SyncUpdate(ext, kIntcsr, bits, 0);
  if (newQsr != qsr) WriteBridge(ext, kQsr, newQsr);
  return DEV_SUCCESS;
}

DevStatus IntrDisable(BoardExtension* ext, BoardRequest* r) {
  IntrSource s;
  std::memcpy(&s, r->Data, sizeof s);
  const std::uint32_t bits = intcsrBits(ext, s, true);
  const std::uint32_t qsr = ReadBridge(ext, kQsr);
  if (s.Sources & 0x80) WriteBridge(ext, kOpqim, 8);
  std::uint32_t newQsr = qsr;
  if (s.Sources & 0x40) newQsr |= 1u << 4;
  if (s.MoreSources & 0x01) newQsr |= 1u << 6;
  if (bits) SyncUpdate(ext, kIntcsr, 0, bits);
  if (newQsr != qsr) WriteBridge(ext, kQsr, newQsr);
  return DEV_SUCCESS;
}

DevStatus NotifyRegister(BoardExtension* ext, BoardRequest* r, void* owner) {
  NotifyObject obj;
  if (!readNotify(r->Param0, &obj)) return DEV_INVALID_ADDRESS;
  void* event = nullptr;
  const HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(obj.Event)));
  // UserMode makes the handle be checked against the caller's own access rights. The reference
  // keeps the event alive even if the caller closes the handle.
  if (!NT_SUCCESS(ObReferenceObjectByHandle(h, EVENT_MODIFY_STATE, ObjectKind::Event, UserMode, &event)))
    return DEV_INVALID_HANDLE;
  auto* rec = static_cast<NotifyRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NotifyRecord), kPoolTag));
  if (!rec) {
    ObDereferenceObject(event);
    return DEV_INSUFFICIENT_RESOURCES;
  }
  rec->Id = g_nextRecordId.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t id = rec->Id;
  try {
    auto* p = reinterpret_cast<NotifyObject*>(static_cast<std::uintptr_t>(r->Param0));
    ProbeForWrite(p, sizeof *p, 4);
    // Written before the record is linked, so a fault here only has to free the record and drop
    // the event. The copy goes bytewise because the address was probed for 4-byte alignment only.
    std::memcpy(&p->RecordId, &id, sizeof id);
  } catch (const AccessViolation&) {
    ExFreePoolWithTag(rec, kPoolTag);
    ObDereferenceObject(event);
    return DEV_INVALID_ADDRESS;
  }
  IntrSource s;
  std::memcpy(&s, r->Data, sizeof s);
  rec->Owner = owner;
  rec->Event = static_cast<KEVENT*>(event);
  // Pool memory is not cleared, so a field must be given its value before the insertion below,
  // after which the DPC can reach the record.
  rec->FiredSources = rec->FiredFurther = 0;
  rec->SourceMask = IntrSourceToMask(s);
  rec->FurtherMask = s.Mask;
  ExInterlockedInsertTailList(&ext->Notifications, &rec->Links, &ext->NotificationsLock);
  return DEV_SUCCESS;
}

// Address 0 stands for all records of the owner. Each pass removes one record and starts again
// from the list head, because the lock is dropped in between and a kept position could be stale.
DevStatus NotifyCancel(BoardExtension* ext, std::uint64_t address, void* owner) {
  std::uint64_t id = 0;
  if (address) {
    NotifyObject obj;
    if (!readNotify(address, &obj)) return DEV_INVALID_ADDRESS;
    id = obj.RecordId;
  }
  for (;;) {
    KIRQL old;
    KeAcquireSpinLock(&ext->NotificationsLock, &old);
    NotifyRecord* hit = nullptr;
    for (LIST_ENTRY* e = ext->Notifications.Flink; e != &ext->Notifications; e = e->Flink) {
      auto* rec = CONTAINING_RECORD(e, NotifyRecord, Links);
      if (rec->Owner == owner && (!address || identityOf(rec) == id)) {
        hit = rec;
        break;
      }
    }
    if (hit) RemoveEntryList(&hit->Links);
    KeReleaseSpinLock(&ext->NotificationsLock, old);
    if (!hit) return DEV_FAILED;
    // The record is already off the list, so no other walk can reach it and it can be released
    // without the lock.
    ObDereferenceObject(hit->Event);
    ExFreePoolWithTag(hit, kPoolTag);
    if (address) return DEV_SUCCESS;
  }
}

DevStatus NotifyStatus(BoardExtension* ext, BoardRequest* r, void* owner) {
  NotifyObject obj;
  // Read before the lock is taken, since the caller's memory may page fault and that is not
  // allowed at DISPATCH_LEVEL.
  if (!readNotify(r->Param0, &obj)) return DEV_INVALID_ADDRESS;
  bool found = false;
  std::uint32_t fired = 0, further = 0;
  KIRQL old;
  KeAcquireSpinLock(&ext->NotificationsLock, &old);
  for (LIST_ENTRY* e = ext->Notifications.Flink; e != &ext->Notifications; e = e->Flink) {
    auto* rec = CONTAINING_RECORD(e, NotifyRecord, Links);
    if (identityOf(rec) == obj.RecordId && rec->Owner == owner) {
      fired = rec->FiredSources;
      further = rec->FiredFurther;
      // Reading and clearing in one hold of the lock means a source firing meanwhile is reported
      // either now or by the next query.
      rec->FiredSources = rec->FiredFurther = 0;
      found = true;
      break;
    }
  }
  KeReleaseSpinLock(&ext->NotificationsLock, old);
  if (!found) return DEV_FAILED;
  const IntrSource s = MaskToIntrSource(fired, further);
  std::memcpy(r->Data, &s, sizeof s);
  return DEV_SUCCESS;
}

}  // namespace vdx
