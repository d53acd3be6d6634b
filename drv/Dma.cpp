// The bridge's two DMA channels: claiming and releasing, control and status, block transfers and
// scatter-gather transfers of locked caller buffers.
#include <cstring>

#include "drv/Driver.h"

namespace vdx {

namespace {
// Bits of one channel's byte in the DMA control register. Channel 0 uses bits 0 to 7 and channel 1
// bits 8 to 15, so kDone of channel 1 is 0x10 << 8 = 0x1000. csrBits shifts a channel's byte down
// to these values; chBit shifts a value up.
constexpr std::uint32_t kEnable = 1, kStart = 2, kAbort = 4, kDone = 0x10;

std::uint32_t csrBits(BoardExtension* ext, int ch) { return (ReadBridge(ext, kDmaCsr) >> (8 * ch)) & 0xFF; }
std::uint32_t chBit(int ch, std::uint32_t bit) { return bit << (8 * ch); }

// Packs the caller's property bytes into the mode register. Bits 10 and 17 are set whatever the
// caller asks, so all-zero properties give 0x20400. Bit 4 of the first byte becomes mode bit 11,
// which buildChain later reads back as the constant local address setting.
std::uint32_t modeFromProps(const DmaProps& p) {
  const std::uint8_t b0 = p.Bytes[0], b1 = p.Bytes[1], b2 = p.Bytes[2];
  std::uint32_t m = 0;
  if (b0 & 0x01) m |= 1u << 6;
  if (b0 & 0x02) m |= 1u << 8;
  if (b0 & 0x04) m |= 1u << 7;
  if (b0 & 0x08) m |= 1u << 13;
  if (b0 & 0x10) m |= 1u << 11;
  if (b1 & 0x02) m |= 1u << 12;
  if (b1 & 0x04) m |= 1u << 14;
  if (b1 & 0x10) m |= 1u << 15;
  // Two-bit and four-bit fields: b1 = 0x60 gives 3 in bits 0 and 1, b2 = 0x0F gives 0x3C in bits 2
  // to 5.
  m |= (b1 >> 5) & 3u;
  m |= static_cast<std::uint32_t>(b2 & 0x0F) << 2;
  return m | (1u << 10) | (1u << 17);
}

// A channel open by another handle is left alone.
bool foreign(BoardExtension* ext, int ch, void* owner) {
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  // A closed channel is not foreign, so callers that need an open one test Open themselves.
  const bool f = ext->DmaChannels[ch].Open && ext->DmaChannels[ch].Owner != owner;
  KeReleaseSpinLock(&ext->DmaChannelLock, old);
  return f;
}

// Carries out a command on a channel: 0 pauses, 1 resumes and 2 aborts. The caller has already
// checked the channel number.
DevStatus control(BoardExtension* ext, int ch, std::uint32_t command) {
  switch (command) {
    case 0:
      WriteBridge(ext, kDmaCsr, ReadBridge(ext, kDmaCsr) & ~chBit(ch, kEnable));
      return (csrBits(ext, ch) & kDone) ? DEV_DMA_DONE : DEV_SUCCESS;
    case 1:
      // Only a paused, unfinished transfer can resume; with either bit set there is nothing to
      // resume.
      if (csrBits(ext, ch) & (kEnable | kDone)) return DEV_DMA_BUSY;
      WriteBridge(ext, kDmaCsr, ReadBridge(ext, kDmaCsr) | chBit(ch, kEnable));
      return DEV_SUCCESS;
    case 2:
      // The channel is disabled before the abort bit is written. If the transfer has finished by
      // then, no abort is issued and DEV_DMA_DONE says so.
      WriteBridge(ext, kDmaCsr, ReadBridge(ext, kDmaCsr) & ~chBit(ch, kEnable));
      if (csrBits(ext, ch) & kDone) return DEV_DMA_DONE;
      WriteBridge(ext, kDmaCsr, ReadBridge(ext, kDmaCsr) | chBit(ch, kAbort));
      return DEV_SUCCESS;
    default:
      return DEV_DMA_BAD_COMMAND;
  }
}

// Gives back the channel's locked pages whether or not a transfer was started, unlike
// ReleaseSglBuffer. Taking the pointer out under the lock means a second caller finds null and
// cannot unlock the same pages again.
void releaseLocked(BoardExtension* ext, int ch) {
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  MDL* m = ext->DmaChannels[ch].LockedBuffer;
  ext->DmaChannels[ch].LockedBuffer = nullptr;
  ext->DmaChannels[ch].Busy = 0;
  KeReleaseSpinLock(&ext->DmaChannelLock, old);
  if (m) {
    MmUnlockPages(m);
    IoFreeMdl(m);
  }
}

// Writes the start sequence of a prepared chain: mode, descriptor pointer, enable, then start.
void startChain(BoardExtension* ext, int ch, std::uint32_t chain, bool longForm) {
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaRegisterLock, &old);
  // Bit 9 selects chained operation, which DmaBlockTransfer clears again. Bit 18 must agree with
  // the descriptor size BuildSgl chose, or the engine would step through the chain wrongly.
  std::uint32_t mode = ReadBridge(ext, DmaMode(ch)) | (1u << 9) | (1u << 10) | (1u << 17);
  mode = longForm ? mode | (1u << 18) : mode & ~(1u << 18);
  WriteBridge(ext, DmaMode(ch), mode);
  // Descriptors are aligned to 16 or 32 bytes, which leaves the low four address bits free for
  // flags.
  WriteBridge(ext, DmaDpr(ch), chain | 1);
  const std::uint32_t csr = ReadBridge(ext, kDmaCsr);
  WriteBridge(ext, kDmaCsr, csr | chBit(ch, kEnable));
  KeReleaseSpinLock(&ext->DmaRegisterLock, old);
  // Start is given in a write of its own, once the channel is enabled.
  WriteBridge(ext, kDmaCsr, csr | chBit(ch, kEnable | kStart));
}
}  // namespace

void ReleaseSglBuffer(BoardExtension* ext, int ch) {
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  MDL* m = nullptr;
  // Pages that BoardPrepareCapture locked for a transfer not yet started have Busy clear and are
  // left in place, since the stored chain still points to them.
  if (ext->DmaChannels[ch].Busy) {
    m = ext->DmaChannels[ch].LockedBuffer;
    ext->DmaChannels[ch].LockedBuffer = nullptr;
    ext->DmaChannels[ch].Busy = 0;
  }
  KeReleaseSpinLock(&ext->DmaChannelLock, old);
  if (m) {
    MmUnlockPages(m);
    IoFreeMdl(m);
  }
}

DevStatus DmaOpen(BoardExtension* ext, BoardRequest* r, void* owner) {
  const std::uint8_t ch = static_cast<std::uint8_t>(r->Param0);
  if (ch > 1) return DEV_DMA_INVALID_CHANNEL;
  DmaProps props;
  std::memcpy(&props, r->Data, sizeof props);
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  DmaChannelRecord& c = ext->DmaChannels[ch];
  // An open channel is refused even to the handle that opened it.
  if (c.Open) {
    KeReleaseSpinLock(&ext->DmaChannelLock, old);
    return DEV_DMA_NOT_OWNED;
  }
  // The claim is made before any register is written, so a competing open fails without disturbing
  // the channel.
  c.Open = 1;
  c.Owner = owner;
  c.Busy = 0;
  KeReleaseSpinLock(&ext->DmaChannelLock, old);
  KeAcquireSpinLock(&ext->DmaRegisterLock, &old);
  WriteBridge(ext, DmaMode(ch), modeFromProps(props));
  WriteBridge(ext, DmaDac(ch), 0);
  // Bit 18 belongs to channel 0 and bit 19 to channel 1.
  SyncUpdate(ext, kIntcsr, 1u << (18 + ch), 0);
  KeReleaseSpinLock(&ext->DmaRegisterLock, old);
  return DEV_SUCCESS;
}

namespace {
// The first checks of every request on a channel the caller must own: the channel number, then the owner.
DevStatus ownedChannel(BoardExtension* ext, const BoardRequest* r, void* owner, std::uint8_t* ch) {
  *ch = static_cast<std::uint8_t>(r->Param0);
  if (*ch > 1) return DEV_DMA_INVALID_CHANNEL;
  if (foreign(ext, *ch, owner)) return DEV_DMA_NOT_OWNED;
  return DEV_SUCCESS;
}

// A transfer request on an owned channel whose last transfer has ended.
DevStatus idleTransfer(BoardExtension* ext, const BoardRequest* r, void* owner, std::uint8_t* ch, DmaTransfer* t) {
  if (const DevStatus st = ownedChannel(ext, r, owner, ch); st != DEV_SUCCESS) return st;
  std::memcpy(t, r->Data, sizeof *t);
  if (!(csrBits(ext, *ch) & kDone)) return DEV_DMA_BUSY;
  return DEV_SUCCESS;
}
}  // namespace

DevStatus DmaControl(BoardExtension* ext, BoardRequest* r, void* owner) {
  std::uint8_t ch = 0;
  if (const DevStatus st = ownedChannel(ext, r, owner, &ch); st != DEV_SUCCESS) return st;
  return control(ext, ch, static_cast<std::uint32_t>(r->Param1));
}

// Needs no ownership, so any handle may ask. Done is tested first; without it an enabled channel
// is busy, and a disabled one, such as a paused transfer, is not done.
DevStatus DmaStatus(BoardExtension* ext, BoardRequest* r) {
  const std::uint8_t ch = static_cast<std::uint8_t>(r->Param0);
  if (ch > 1) return DEV_DMA_INVALID_CHANNEL;
  const std::uint32_t bits = csrBits(ext, ch);
  if (bits & kDone) return DEV_DMA_DONE;
  return (bits & kEnable) ? DEV_DMA_BUSY : DEV_DMA_NOT_DONE;
}

// Moves one contiguous block without a descriptor chain. HostAddress is a bus address here,
// whereas DmaUserTransfer takes a virtual address of the caller.
DevStatus DmaBlockTransfer(BoardExtension* ext, BoardRequest* r, void* owner) {
  std::uint8_t ch = 0;
  DmaTransfer t;
  if (const DevStatus st = idleTransfer(ext, r, owner, &ch, &t); st != DEV_SUCCESS) return st;
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  const bool open = ext->DmaChannels[ch].Open;
  KeReleaseSpinLock(&ext->DmaChannelLock, old);
  // ownedChannel lets a closed channel through, so it is caught here.
  if (!open) return DEV_DMA_NOT_OWNED;
  // The host range must be memory the caller owns for the transfer: one of its physical buffers or the
  // global common buffer.
  const std::uint64_t host = t.HostAddress | (static_cast<std::uint64_t>(t.PciAddressHigh) << 32);
  // For a buffer of 0x1000 bytes at 0x8000, a transfer of 0x400 bytes may start at 0x8C00 at the
  // latest: the distance 0xC00 equals 0x1000 - 0x400.
  auto inside = [&](const CommonBufferRecord* b) {
    // Compared as distances from the buffer's start, so that no sum can wrap.
    return b && host >= b->BusAddress && t.ByteCount <= b->Size && host - b->BusAddress <= b->Size - t.ByteCount;
  };
  bool ok = inside(g_GlobalCommonBuffer);
  KeAcquireSpinLock(&ext->PhysBuffersLock, &old);
  for (LIST_ENTRY* e = ext->PhysBuffers.Flink; !ok && e != &ext->PhysBuffers; e = e->Flink) {
    auto* b = CONTAINING_RECORD(e, CommonBufferRecord, Links);
    ok = b->Owner == owner && inside(b);
  }
  KeReleaseSpinLock(&ext->PhysBuffersLock, old);
  if (!ok) return DEV_INVALID_ADDRESS;
  KeAcquireSpinLock(&ext->DmaRegisterLock, &old);
  // Clears the chain bits an earlier startChain may have left set; otherwise the engine would look
  // for descriptors instead of using the registers below.
  WriteBridge(ext, DmaMode(ch), (ReadBridge(ext, DmaMode(ch)) & ~((1u << 9) | (1u << 18))) | (1u << 10) | (1u << 17));
  WriteBridge(ext, DmaPadr(ch), static_cast<std::uint32_t>(t.HostAddress));
  WriteBridge(ext, DmaLadr(ch), t.BoardAddress);
  WriteBridge(ext, DmaSiz(ch), t.ByteCount);
  // Flag bits 0 and 1 move to bits 2 and 3; bit 3 is the direction bit that BuildSgl puts into its
  // descriptors.
  WriteBridge(ext, DmaDpr(ch), (t.Flags & 3) << 2);
  WriteBridge(ext, DmaDac(ch), t.PciAddressHigh);
  const std::uint32_t csr = ReadBridge(ext, kDmaCsr);
  WriteBridge(ext, kDmaCsr, csr | chBit(ch, kEnable));
  KeReleaseSpinLock(&ext->DmaRegisterLock, old);
  WriteBridge(ext, kDmaCsr, csr | chBit(ch, kEnable | kStart));
  return DEV_SUCCESS;
}

// Locks the caller's buffer and describes it to the engine with one descriptor per page, linked by
// bus address. On success the locked pages belong to the channel and stay locked until
// releaseLocked or ReleaseSglBuffer; on failure nothing stays locked. chainAddress receives the
// first descriptor's bus address, without flags.
DevStatus BuildSgl(BoardExtension* ext, int ch, const DmaTransfer* t, std::uint32_t* chainAddress, bool* longForm) {
  *chainAddress = 0;
  *longForm = false;
  void* va = reinterpret_cast<void*>(static_cast<std::uintptr_t>(t->HostAddress));
  MDL* mdl = IoAllocateMdl(va, t->ByteCount, false, false, nullptr);
  if (!mdl) return DEV_BUFFER_NOT_DESCRIBED;
  try {
    // The probe raises an exception for an address the caller may not use. No page is locked then,
    // so only the MDL is freed.
    MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
  } catch (const AccessViolation&) {
    IoFreeMdl(mdl);
    return DEV_BUFFER_NOT_LOCKED;
  }
  const std::size_t pages = mdl->PageCount;
  const PFN_NUMBER* pfn = MmGetMdlPfnArray(mdl);
  // Page number 0x100000 x 4096 bytes is 4 GB. A single page at or above it needs an upper address
  // half, and the whole chain then uses the 32-byte form, because one mode bit covers all
  // descriptors.
  for (std::size_t i = 0; i < pages; ++i)
    if (pfn[i] >= 0x100000) {
      *longForm = true;
      break;
    }
  const std::uint32_t d = *longForm ? 32 : 16;
  // The extra descriptor leaves room for alignment. Three pages in short form take 4 x 16 = 64
  // bytes; if the buffer starts 8 bytes past a boundary, the chain uses 8 + 48 = 56 of them.
  const std::uint32_t needed = static_cast<std::uint32_t>((pages + 1) * d);
  CommonBufferRecord& buf = ext->DmaChannels[ch].DescriptorBuffer;
  // The descriptor buffer is kept between transfers and replaced only when too small. The next
  // test allocates only if KernelAddress is null after the free.
  if (buf.KernelAddress && buf.Size < needed) CommonBufferFree(ext, &buf);
  if (!buf.KernelAddress) {
    buf.Size = needed;
    buf.CacheEnabled = 0;
    if (!CommonBufferAllocate(ext, &buf)) {
      buf.Size = 0;
      MmUnlockPages(mdl);
      IoFreeMdl(mdl);
      return DEV_INSUFFICIENT_RESOURCES;
    }
  }
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  ext->DmaChannels[ch].LockedBuffer = mdl;
  const bool constant = ext->DmaChannels[ch].ConstantLocalAddress;
  KeReleaseSpinLock(&ext->DmaChannelLock, old);

  const auto kernelStart = reinterpret_cast<std::uintptr_t>(buf.KernelAddress);
  const std::uintptr_t kernelFirst = (kernelStart + d - 1) & ~static_cast<std::uintptr_t>(d - 1);
  // The bus address moves by the same distance as the kernel address, so both name the same
  // descriptor.
  const std::uint64_t busFirst = buf.BusAddress + (kernelFirst - kernelStart);
  auto* desc = reinterpret_cast<std::uint32_t*>(kernelFirst);
  std::uint64_t descBus = busFirst;
  const std::uint32_t direction = (t->Flags & kDmaFlagBoardToHost) ? 8 : 0;
  std::uint32_t left = t->ByteCount;
  std::uint32_t local = t->BoardAddress;
  std::uint32_t offset = MmGetMdlByteOffset(mdl);
  // Only the first page can start at an offset. A buffer of 0x1200 bytes at page offset 0xF00
  // becomes pieces of 0x100, 0x1000 and 0x100 bytes.
  for (std::size_t i = 0; i < pages; ++i) {
    const std::uint32_t room = static_cast<std::uint32_t>(PAGE_SIZE) - offset;
    const std::uint32_t piece = left < room ? left : room;
    const std::uint64_t pci = pfn[i] * PAGE_SIZE + offset;
    desc[0] = static_cast<std::uint32_t>(pci);
    desc[1] = local;
    desc[2] = piece;
    if (*longForm) desc[4] = static_cast<std::uint32_t>(pci >> 32);
    left -= piece;
    if (left) {
      // Links to the next descriptor, with the flags in its free low bits.
      desc[3] = static_cast<std::uint32_t>(descBus + d) | direction | 1;
      // With a constant local address every piece goes to the same board address.
      if (!constant) local += piece;
      desc += d / 4;
      descBus += d;
    } else {
      // The last descriptor carries no link; bit 1, set only here, ends the chain.
      desc[3] = direction | 3;
    }
    offset = 0;
  }
  *chainAddress = static_cast<std::uint32_t>(busFirst);
  return DEV_SUCCESS;
}

namespace {
// The chain of a transfer on the channel's current constant-address mode; a failure leaves the channel
// not busy.
DevStatus buildChain(BoardExtension* ext, int ch, const DmaTransfer* t, std::uint32_t* chain, bool* longForm) {
  DmaChannelRecord& c = ext->DmaChannels[ch];
  const bool constant = (ReadBridge(ext, DmaMode(ch)) >> 11) & 1;
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  // Must be stored before BuildSgl runs, which reads it to decide whether the board address
  // advances.
  c.ConstantLocalAddress = constant;
  KeReleaseSpinLock(&ext->DmaChannelLock, old);
  const DevStatus st = BuildSgl(ext, ch, t, chain, longForm);
  if (st != DEV_SUCCESS) {
    KeAcquireSpinLock(&ext->DmaChannelLock, &old);
    c.Busy = 0;
    KeReleaseSpinLock(&ext->DmaChannelLock, old);
  }
  return st;
}
}  // namespace

// Transfers directly to or from the caller's own memory. It returns once the engine has been
// started, not when the data has moved; completion shows in DmaStatus.
DevStatus DmaUserTransfer(BoardExtension* ext, BoardRequest* r, void* owner) {
  std::uint8_t ch = 0;
  DmaTransfer t;
  if (const DevStatus st = idleTransfer(ext, r, owner, &ch, &t); st != DEV_SUCCESS) return st;
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  DmaChannelRecord& c = ext->DmaChannels[ch];
  if (!c.Open || c.Busy) {
    const DevStatus st = c.Open ? DEV_DMA_BUSY : DEV_DMA_NOT_OWNED;
    KeReleaseSpinLock(&ext->DmaChannelLock, old);
    return st;
  }
  // Claims the channel in the same lock hold as the test, so a concurrent request gets
  // DEV_DMA_BUSY. From here on each failure has to clear Busy again, or the channel would refuse
  // later transfers.
  c.Busy = 1;
  KeReleaseSpinLock(&ext->DmaChannelLock, old);
  // A chain needs at least one descriptor: a transfer of no bytes is refused.
  if (t.ByteCount == 0) {
    KeAcquireSpinLock(&ext->DmaChannelLock, &old);
    c.Busy = 0;
    KeReleaseSpinLock(&ext->DmaChannelLock, old);
    return DEV_INVALID_SIZE;
  }
  std::uint32_t chain = 0;
  bool longForm = false;
  const DevStatus st = buildChain(ext, ch, &t, &chain, &longForm);
  // buildChain has already cleared Busy.
  if (st != DEV_SUCCESS) return st;
  startChain(ext, ch, chain, longForm);
  return DEV_SUCCESS;
}

// Closes an open channel. With refuseWhileRunning an unfinished transfer keeps it open and the
// caller gets the reason; without it the transfer is aborted, as handle clean-up needs.
DevStatus DmaChannelClose(BoardExtension* ext, int ch, bool refuseWhileRunning) {
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  const bool open = ext->DmaChannels[ch].Open;
  KeReleaseSpinLock(&ext->DmaChannelLock, old);
  if (!open) return DEV_DMA_NOT_OWNED;
  const std::uint32_t bits = csrBits(ext, ch);
  if (!(bits & kDone)) {
    if (refuseWhileRunning) return (bits & kEnable) ? DEV_DMA_BUSY : DEV_DMA_NOT_DONE;
    control(ext, ch, 2);
    // The engine must have stopped writing before its buffer is unlocked.
    for (int i = 0; i < 1000 && !(csrBits(ext, ch) & kDone); ++i) DelayMs(1);
  }
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  ext->DmaChannels[ch].Owner = nullptr;
  ext->DmaChannels[ch].Open = 0;
  KeReleaseSpinLock(&ext->DmaChannelLock, old);
  // Called after the lock is released, because it takes the same lock. It also frees pages that
  // were prepared for a capture but never used.
  releaseLocked(ext, ch);
  return DEV_SUCCESS;
}

DevStatus DmaCloseRequest(BoardExtension* ext, BoardRequest* r, void* owner) {
  std::uint8_t ch = 0;
  if (const DevStatus st = ownedChannel(ext, r, owner, &ch); st != DEV_SUCCESS) return st;
  return DmaChannelClose(ext, ch, true);
}

// --- Capture and monitor --------------------------------------------------------------------------------

DevStatus BoardPrepareCapture(BoardExtension* ext, BoardRequest* r) {
  // First of three capture steps: locks the buffer and builds its chain ahead of time, so that
  // BoardStartCaptureDma only has to write registers. Busy stays clear, since nothing runs yet.
  const std::uint8_t ch = static_cast<std::uint8_t>(r->Param0);
  if (ch > 1) return DEV_DMA_INVALID_CHANNEL;
  DmaTransfer t;
  std::memcpy(&t, r->Data, sizeof t);
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  DmaChannelRecord& c = ext->DmaChannels[ch];
  const bool busy = c.Busy;
  const bool held = c.LockedBuffer != nullptr;
  KeReleaseSpinLock(&ext->DmaChannelLock, old);
  if (busy) return DEV_DMA_BUSY;
  if (held) releaseLocked(ext, ch);  // an earlier preparation that never ran gives its buffer back
  if (t.ByteCount == 0) return DEV_INVALID_SIZE;
  std::uint32_t chain = 0;
  bool longForm = false;
  const DevStatus st = buildChain(ext, ch, &t, &chain, &longForm);
  if (st != DEV_SUCCESS) return st;
  // Kept for BoardStartCaptureDma, together with the descriptor form the chain was built in.
  ext->SglAddress[ch] = chain;
  ext->Sgl64[ch] = longForm;
  return DEV_SUCCESS;
}

// Second capture step: sets the board's registers and marks the channel as armed. No DMA starts
// here; BoardStartCaptureDma does that and removes the mark.
DevStatus BoardArmCapture(BoardExtension* ext, BoardRequest* r) {
  const std::uint8_t ch = static_cast<std::uint8_t>(r->Param0);
  if (ch > 1) return DEV_DMA_INVALID_CHANNEL;
  if (!ext->BoardRegs) return DEV_INVALID_ADDRESS;
  WriteBoard(ext, 0x08, ReadBoard(ext, 0x08) | 1);
  WriteBoard(ext, 0x04, 2);
  ext->CaptureArmed[ch] = 1;
  ext->CaptureChannel = ch;
  return DEV_SUCCESS;
}

DevStatus BoardStartCaptureDma(BoardExtension* ext, int ch) {
  // Cleared before any check, so a failed start uses up the arming too and BoardArmCapture must be
  // called again.
  ext->CaptureArmed[ch] = 0;
  if (!(csrBits(ext, ch) & kDone)) return DEV_DMA_BUSY;
  KIRQL old;
  KeAcquireSpinLock(&ext->DmaChannelLock, &old);
  DmaChannelRecord& c = ext->DmaChannels[ch];
  // The checks and the claim share one lock hold, so the channel cannot be closed or claimed
  // between them. Setting Busy also lets ReleaseSglBuffer release the pages later.
  DevStatus st = DEV_SUCCESS;
  if (!c.Open)
    st = DEV_DMA_NOT_OWNED;
  else if (c.Busy)
    st = DEV_DMA_BUSY;
  else if (!c.LockedBuffer)
    st = DEV_FAILED;  // nothing prepared: nothing starts
  else
    c.Busy = 1;
  KeReleaseSpinLock(&ext->DmaChannelLock, old);
  if (st != DEV_SUCCESS) return st;
  const bool constant = (ReadBridge(ext, DmaMode(ch)) >> 11) & 1;
  c.ConstantLocalAddress = constant;
  startChain(ext, ch, ext->SglAddress[ch], ext->Sgl64[ch] != 0);
  return DEV_SUCCESS;
}

}  // namespace vdx
