/*
 * Simulates a PC with up to eight PCI capture boards: configuration space, bridge registers,
 * memory windows, DMA, serial EEPROM and the frame logic behind them. Accesses arrive through
 * claimed register ranges, port I/O or configuration cycles and end in a Board method that takes
 * the board's mutex. Work that takes time is posted to the Machine's timing thread, which runs
 * jobs in due order. A job carries the generation number current when it was posted, so a reset,
 * stop or abort cancels it by raising the number. State changes that can affect the interrupt line
 * recompute it and call the sink. LoadMachineFile builds the configuration from an ini file.
 */
#include "platform/board/machine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/user/clock.h"
#include "platform/user/profile.h"
#include "platform/user/regio.h"

namespace board {
namespace {
// Bridge register offsets.
constexpr std::uint32_t kRemap0 = 0x04;  // local base of space 0: where the BAR 2 window looks
constexpr std::uint32_t kOpqim = 0x34;
constexpr std::uint32_t kIntcsr = 0x68;
constexpr std::uint32_t kCntrl = 0x6C;
constexpr std::uint32_t kPciHardId = 0x70;
constexpr std::uint32_t kPciHardRev = 0x74;
constexpr std::uint32_t kDmaMode0 = 0x80;
constexpr std::uint32_t kDmaMode1 = 0x94;
constexpr std::uint32_t kDmaCsr = 0xA8;
constexpr std::uint32_t kDmaDac0 = 0xB4;
constexpr std::uint32_t kDmaDac1 = 0xB8;
constexpr std::uint32_t kQsr = 0xE8;
// Bit 15 is the board's interrupt input and bits 21 and 22 are the end-of-transfer flags of DMA
// channels 0 and 1. A write to the register cannot change them; the DMA flags are cleared through
// kDmaCsr.
constexpr std::uint32_t kIntcsrReadOnly = (1u << 15) | (1u << 21) | (1u << 22);

// Configuration space layout of the board.
constexpr std::uint32_t kCapPm = 0x40;
constexpr std::uint32_t kCapHotSwap = 0x48;
constexpr std::uint32_t kCapVpd = 0x4C;

// Board n gets the n-th slice of each range, so board 1 has BAR 0 at 0xF0001000, ports from 0xE100
// and BAR 2 at 0x90000000. kBar2Slot is therefore also the limit on the size of BAR 2.
constexpr std::uint64_t kBar0Base = 0xF0000000;
constexpr std::uint64_t kBar2Base = 0x80000000;
constexpr std::uint64_t kBar2Slot = 0x10000000;
constexpr std::uint32_t kBar1Port = 0xE000;

// memcpy avoids alignment and aliasing trouble when a dword is taken out of a byte array.
std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void wr32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Returns zeroed pages that the owner gives back with std::free. The size should be a multiple of
// kPageSize, as aligned_alloc expects.
std::uint8_t* pageAlloc(std::size_t bytes) {
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kPageSize, bytes));
  if (p) std::memset(p, 0, bytes);
  return p;
}

// Turns accesses to the BAR 0 page into bridge register calls. It keeps a reference to the board,
// so its claim must be released before the board goes away.
class BridgeWindow : public plat::RegisterModel {
 public:
  explicit BridgeWindow(Board& b) : b_(b) {}
  std::uint32_t ReadRegister(std::size_t off) override { return b_.BridgeRead(static_cast<std::uint32_t>(off)); }
  void WriteRegister(std::size_t off, std::uint32_t v) override { b_.BridgeWrite(static_cast<std::uint32_t>(off), v); }

 private:
  Board& b_;
};

// Does the same for the start of BAR 2, where WindowRead and WindowWrite decide whether registers
// or plain memory are visible.
class BoardWindow : public plat::RegisterModel {
 public:
  explicit BoardWindow(Board& b) : b_(b) {}
  std::uint32_t ReadRegister(std::size_t off) override { return b_.WindowRead(static_cast<std::uint32_t>(off)); }
  void WriteRegister(std::size_t off, std::uint32_t v) override { b_.WindowWrite(static_cast<std::uint32_t>(off), v); }

 private:
  Board& b_;
};

// Decodes a memory-mapped configuration address on bus 0: bits 15-19 are the slot, 12-14 the
// function, 2-11 the register. Offset 0x18034 is slot 3, function 0, register 0x34.
class EcamWindow : public plat::RegisterModel {
 public:
  explicit EcamWindow(Machine& m) : m_(m) {}
  std::uint32_t ReadRegister(std::size_t off) override {
    return m_.ConfigRead(0, static_cast<int>((off >> 15) & 31), static_cast<int>((off >> 12) & 7),
                         static_cast<std::uint32_t>(off & 0xFFC));
  }
  void WriteRegister(std::size_t off, std::uint32_t v) override {
    m_.ConfigWrite(0, static_cast<int>((off >> 15) & 31), static_cast<int>((off >> 12) & 7),
                   static_cast<std::uint32_t>(off & 0xFFC), v);
  }

 private:
  Machine& m_;
};
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Board

Board::Board(Machine& machine, int index, const BoardConfig& config)
    : machine_(machine), index_(index), config_(config) {
  // ConfigWrite and applyRemap use the size minus one as a mask, which needs a power of two. The
  // size therefore grows by doubling and a request between two steps gets the larger one.
  std::uint64_t bytes = kBar2Bytes;
  while (bytes < config_.bar2Bytes && bytes < kBar2Slot) bytes *= 2;
  config_.bar2Bytes = bytes;
  bar0_ = pageAlloc(kPageSize);
  // The board's local address space is a shared memory file; the BAR 2 window is a view of it whose
  // base the remap register slides, so that every mapping of the window sees the move.
  localBytes_ = 4 * config_.bar2Bytes;
  memfd_ = memfd_create("vdx4270-local", MFD_CLOEXEC);
  if (memfd_ < 0 || ftruncate(memfd_, static_cast<off_t>(localBytes_)) != 0) std::abort();
  // local_ maps the whole file and stays put, so DMA and the code that must reach a fixed local
  // address use it. bar2_ is the view that slides.
  local_ = static_cast<std::uint8_t*>(mmap(nullptr, localBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0));
  bar2_ = static_cast<std::uint8_t*>(mmap(nullptr, config_.bar2Bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0));
  if (local_ == MAP_FAILED || bar2_ == MAP_FAILED) std::abort();
  // Words the configuration does not give read 0xFFFF, like erased cells; a longer image is cut
  // after 256 words.
  eeprom_.assign(256, 0xFFFF);
  for (std::size_t i = 0; i < config_.eeprom.size() && i < 256; ++i) eeprom_[i] = config_.eeprom[i];
  bar0Claim_ = plat::ClaimRegisterRange(bar0_, kBar0Bytes, std::make_shared<BridgeWindow>(*this));
  // The claim covers the registers at the start of the window and not the image memory behind
  // them, which is reached directly in the shared mapping.
  bar2Claim_ = plat::ClaimRegisterRange(bar2_, kBoardRegisterBytes, std::make_shared<BoardWindow>(*this));

  // Must come before the header is filled, because it clears the interrupt line byte at 0x3C that
  // is set further down.
  resetBridge();
  std::uint8_t* c = config_space_;
  wr32(c + 0x00, (std::uint32_t{kBridgeDeviceId} << 16) | kBridgeVendorId);
  // The low half switches on I/O, memory and bus mastering. Bit 4 of the upper half, the status,
  // announces the capability list that starts at the pointer in 0x34.
  wr32(c + 0x04, 0x02900007);
  wr32(c + 0x08, 0x04000000u | config_.pciRevision);
  wr32(c + 0x10, static_cast<std::uint32_t>(Bar(0).base));
  // Bit 0 marks an I/O range; in the memory BAR below, bit 3 marks it prefetchable.
  wr32(c + 0x14, static_cast<std::uint32_t>(Bar(1).base) | 1);
  wr32(c + 0x18, static_cast<std::uint32_t>(Bar(2).base) | (config_.bar2Prefetchable ? 8u : 0u));
  wr32(c + 0x2C, (std::uint32_t{config_.subDeviceId} << 16) | config_.subVendorId);
  // The chain runs power management, hot swap, VPD. Leaving out the first moves the start to hot
  // swap, and leaving out the last puts 0 in the hot swap entry's next pointer, which ends the
  // list.
  std::uint32_t first = config_.powerManagement ? kCapPm : kCapHotSwap;
  wr32(c + 0x34, first);
  // Byte 1 names pin INTA and byte 0 the vector; 0xFF stands for no connection.
  wr32(c + 0x3C, 0x100u | (config_.interrupt ? static_cast<std::uint32_t>(InterruptVector()) : 0xFFu));
  if (config_.powerManagement) {
    std::uint32_t pmc = 0x0002u | (config_.pmD1 ? 0x0200u : 0) | (config_.pmD2 ? 0x0400u : 0);
    wr32(c + kCapPm, 0x01u | (kCapHotSwap << 8) | (pmc << 16));
  }
  wr32(c + kCapHotSwap, 0x06u | ((config_.vpd ? kCapVpd : 0) << 8));
  if (config_.vpd) wr32(c + kCapVpd, 0x03u);
}

// The claims go first, since their windows refer to this board and its memory; after that the
// mappings can be taken down.
Board::~Board() {
  plat::ReleaseRegisterRange(bar0Claim_);
  plat::ReleaseRegisterRange(bar2Claim_);
  std::free(bar0_);
  munmap(bar2_, config_.bar2Bytes);
  munmap(local_, localBytes_);
  close(memfd_);
}

// Makes posted frame and DMA jobs return without effect. The Machine calls it before stopping its
// timing thread.
void Board::Halt() {
  std::lock_guard lock(mutex_);
  ++frameGeneration_;
  for (auto& ch : channels_) {
    ++ch.generation;
    ch.running = false;
  }
}

// Computed from the board index and not from configuration space. Rewriting a BAR register changes
// what configuration reads show, but the windows stay where they are. Other indexes give a default
// BarInfo.
BarInfo Board::Bar(int i) const {
  BarInfo b;
  switch (i) {
    case 0:
      b = {true, false, false, kBar0Base + static_cast<std::uint64_t>(index_) * 0x1000, kBar0Bytes};
      break;
    case 1:
      b = {true, true, false, kBar1Port + static_cast<std::uint64_t>(index_) * 0x100, kBar1Bytes};
      break;
    case 2:
      b = {true, false, config_.bar2Prefetchable, kBar2Base + static_cast<std::uint64_t>(index_) * kBar2Slot,
           config_.bar2Bytes};
      break;
    default:
      break;
  }
  return b;
}

std::uint32_t Board::ConfigRead(std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  if (offset >= 4096) return 0xFFFFFFFFu;
  return rd32(config_space_ + (offset & ~3u));
}

// Takes whole dwords. PortWrite merges narrower writes into the old value before it gets here.
void Board::ConfigWrite(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  offset &= ~3u;
  if (offset >= 4096) return;
  std::uint8_t* c = config_space_;
  const std::uint32_t old = rd32(c + offset);
  switch (offset) {
    case 0x00: case 0x08: case 0x2C: case 0x34:
      return;  // read-only
    case 0x04: {
      // Command bits are written; the status error bits 27-31 clear where a 1 is written.
      std::uint32_t status = (old >> 16) & ~((value >> 16) & 0xF800u);
      wr32(c + offset, (status << 16) | (value & 0xFFFF));
      return;
    }
    case 0x10: case 0x14: case 0x18: {
      const int i = static_cast<int>((offset - 0x10) / 4);
      const BarInfo b = Bar(i);
      const std::uint32_t flags = b.io ? 1u : (b.prefetchable ? 8u : 0u);
      // Supports the usual size probe: with an 8 MB BAR 2, writing 0xFFFFFFFF reads back
      // 0xFF800000 plus the flag bits, and the lowest address bit that stays set gives the size.
      wr32(c + offset, (value & ~static_cast<std::uint32_t>(b.bytes - 1) & ~3u) | flags);
      return;
    }
    case 0x3C:
      // The interrupt line byte can be changed; the pin and the bytes above it are kept.
      wr32(c + offset, (old & 0xFFFFFF00u) | (value & 0xFF));
      return;
    default:
      break;
  }
  if (config_.powerManagement && offset == kCapPm) return;
  if (config_.powerManagement && offset == kCapPm + 4) {
    // Power state in bits 0-1; the PME status (bit 15) clears where a 1 is written.
    std::uint32_t v = (value & ~0x8000u) | (old & 0x8000u & ~(value & 0x8000u));
    wr32(c + offset, v);
    return;
  }
  if (offset == kCapHotSwap) {
    // The low half holds the capability id and the next pointer and must survive, or the list
    // would break.
    wr32(c + offset, (old & 0xFFFFu) | (value & 0xFFFF0000u));
    return;
  }
  if (config_.vpd && offset == kCapVpd) {
    // The address counts bytes in steps of four, and two 16-bit words make a dword. Writing
    // 0x80080000 programs words 4 and 5 from the data register, which must be loaded beforehand;
    // the upper half goes into word 4. An address past word 255 programs nothing, yet the flag
    // still clears.
    const std::uint32_t address = (value >> 16) & 0x7FFC;
    if (value & 0x80000000u) {  // write: program the dword, then clear the flag
      const std::uint32_t data = rd32(c + kCapVpd + 4);
      if (address / 2 + 1 < 256) {
        eepromProgram(address / 2, static_cast<std::uint16_t>(data >> 16));
        eepromProgram(address / 2 + 1, static_cast<std::uint16_t>(data));
      }
      wr32(c + offset, (old & 0xFFFFu) | ((address & 0x7FFF) << 16));
    } else {  // read: fetch the dword, then set the flag
      // The fetch finishes within this write, so a caller that polls the flag finds it set at the
      // first read.
      wr32(c + kCapVpd + 4, eepromDword(address));
      wr32(c + offset, (old & 0xFFFFu) | ((address & 0x7FFF) << 16) | 0x80000000u);
    }
    return;
  }
  wr32(c + offset, value);
}

// Bit 15 is worked out at each read from the board's enable (register 0x08, bit 0) and its pending
// flag (status bit 0); it is not stored. The caller holds mutex_.
std::uint32_t Board::intcsrLocked() {
  std::uint32_t v = bridge_[kIntcsr / 4];
  if ((regs_[0x08 / 4] & 1) && (status_ & 1)) v |= 1u << 15;
  return v;
}

// Bit 8 is the master enable. Beyond it a source needs its own enable and its flag, and a DMA
// channel also needs bit 17 of its mode register. For channel 0, 0x00240100 (bits 8, 18, 21)
// raises the line once that mode bit is set.
bool Board::lineLocked() {
  const std::uint32_t i = intcsrLocked();
  if (!(i & (1u << 8))) return false;
  if ((i & (1u << 11)) && (i & (1u << 15))) return true;
  if ((i & (1u << 18)) && (i & (1u << 21)) && (bridge_[kDmaMode0 / 4] & (1u << 17))) return true;
  if ((i & (1u << 19)) && (i & (1u << 22)) && (bridge_[kDmaMode1 / 4] & (1u << 17))) return true;
  return false;
}

bool Board::InterruptAsserted() {
  std::lock_guard lock(mutex_);
  return config_.interrupt && lineLocked();
}

// Behaves like a level, not an edge: while the line is up, each call signals the sink again, even
// if nothing new happened. The sink runs with mutex_ held, on whichever thread caused the change.
void Board::lineChanged() {
  const bool line = config_.interrupt && lineLocked();
  lastLine_ = line;
  if (line) machine_.RaiseLine(InterruptVector());
}

// The offset wraps at 256 bytes. Bits that mirror live state are put together here; the remaining
// registers return what was stored.
std::uint32_t Board::BridgeRead(std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  offset &= 0xFC;
  switch (offset) {
    case kIntcsr:
      return intcsrLocked();
    case kCntrl: {
      // Bits 27 (EEPROM data out) and 28 (EEPROM present) come from the serial state. Without an
      // EEPROM both read 0.
      std::uint32_t v = bridge_[kCntrl / 4] & ~((1u << 27) | (1u << 28));
      if (config_.eepromPresent) {
        v |= 1u << 28;
        if (eeDo_) v |= 1u << 27;
      }
      return v;
    }
    case kPciHardId:
      return (std::uint32_t{kBridgeDeviceId} << 16) | kBridgeVendorId;
    case kPciHardRev:
      return config_.chipRevision;
    case kDmaCsr: {
      // Bits 4 and 12 report a channel as done whenever it is not running, so they are also set
      // before the first transfer.
      std::uint32_t v = bridge_[kDmaCsr / 4] & 0x0101u;
      if (!channels_[0].running) v |= 0x10;
      if (!channels_[1].running) v |= 0x1000;
      return v;
    }
    default:
      return bridge_[offset / 4];
  }
}

void Board::BridgeWrite(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  offset &= 0xFC;
  switch (offset) {
    case kIntcsr:
      // Keeps the DMA flags in bits 21 and 22 whatever the caller writes. Bit 15 is dropped
      // because intcsrLocked supplies it on reading.
      bridge_[kIntcsr / 4] = (value & ~kIntcsrReadOnly) | (bridge_[kIntcsr / 4] & kIntcsrReadOnly & ~(1u << 15));
      lineChanged();
      return;
    case kCntrl:
      cntrlWrite(value);
      return;
    case kPciHardId:
    case kPciHardRev:
      return;
    case kDmaCsr:
      dmacsrWrite(value);
      return;
    default:
      bridge_[offset / 4] = value;
      // Bit 17 of the mode registers takes part in lineLocked, so a change here can raise the line
      // for a flag that is already set.
      if (offset == kDmaMode0 || offset == kDmaMode1) lineChanged();
      if (offset == kRemap0) applyRemap();
      return;
  }
}

void Board::applyRemap() {
  if (!bar2_) return;
  // Rounds down to a multiple of the window size and wraps within the local space, which is four
  // windows long. With an 8 MB window, 0x02800000 wraps at 32 MB to 0x00800000.
  const std::uint64_t base = (bridge_[kRemap0 / 4] & ~(config_.bar2Bytes - 1)) & (localBytes_ - 1);
  if (base == windowBase_) return;
  // MAP_FIXED replaces the view in place, so pointers into the window and its register claim keep
  // their address.
  if (mmap(bar2_, config_.bar2Bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, memfd_,
           static_cast<off_t>(base)) == MAP_FAILED)
    std::abort();
  windowBase_ = base;
}

// The board registers sit at local address 0, so they show through the window while its base is 0.
// At another base the same offsets are ordinary memory. BoardRead locks mutex_ again, which is why
// the mutex has to be recursive.
std::uint32_t Board::WindowRead(std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  if (windowBase_ == 0) return BoardRead(offset);
  std::uint32_t v;
  std::memcpy(&v, local_ + windowBase_ + (offset & ~3u), 4);
  return v;
}

void Board::WindowWrite(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  if (windowBase_ == 0) return BoardWrite(offset, value);
  std::memcpy(local_ + windowBase_ + (offset & ~3u), &value, 4);
}

// Serves construction and the software reset. Zeroing the registers first lets applyRemap slide
// the window back to 0, and the new generations cancel transfers still queued. The board's own
// status and registers, the BARs and the serial EEPROM state are left alone.
void Board::resetBridge() {
  std::memset(bridge_, 0, sizeof bridge_);
  bridge_[kQsr / 4] = 0x50;
  bridge_[kOpqim / 4] = 0x08;
  applyRemap();
  for (auto& ch : channels_) {
    ++ch.generation;
    ch.running = false;
    ch.held = false;
  }
  std::uint8_t* c = config_space_;
  wr32(c + 0x3C, rd32(c + 0x3C) & 0xFFFFFF00u);
  if (config_.powerManagement) wr32(c + kCapPm + 4, 0);
  wr32(c + kCapHotSwap, rd32(c + kCapHotSwap) & 0xFFFFu);
}

// --- DMA engines -----------------------------------------------------------------------------------

void Board::dmacsrWrite(std::uint32_t value) {
  for (int ch = 0; ch < 2; ++ch) {
    const std::uint32_t b = (value >> (8 * ch)) & 0xFF;
    const std::uint32_t enableBit = 1u << (8 * ch);
    const bool wasEnabled = bridge_[kDmaCsr / 4] & enableBit;
    if (b & 1)
      bridge_[kDmaCsr / 4] |= enableBit;
    else
      bridge_[kDmaCsr / 4] &= ~enableBit;
    if (b & 8) bridge_[kIntcsr / 4] &= ~(1u << (21 + ch));
    Channel& c = channels_[ch];
    // Handled before the start bit, so that a value of 7 aborts the old transfer and begins a new
    // one.
    if ((b & 4) && c.running) {  // abort
      c.running = false;
      ++c.generation;
    }
    // Start counts when enable is set in the same write and the channel is not busy. Otherwise, a
    // rising enable resumes a channel that runChannel had parked.
    if ((b & 2) && (b & 1) && !c.running) {
      startChannel(ch);
    } else if ((b & 1) && !wasEnabled && c.running && c.held && !holdDma_) {
      c.held = false;  // resumed
      const std::uint64_t g = c.generation;
      machine_.Post(0, [this, ch, g] { runChannel(ch, g); });
    }
  }
  lineChanged();
}

// The transfer is posted and not run inside the register write, so the writer gets control back
// while the channel still shows busy. The new generation invalidates jobs from earlier starts.
void Board::startChannel(int ch) {
  Channel& c = channels_[ch];
  c.running = true;
  c.held = false;
  const std::uint64_t g = ++c.generation;
  machine_.Post(0, [this, ch, g] { runChannel(ch, g); });
}

void Board::SetCameraSignal(bool on) {
  std::lock_guard lock(mutex_);
  config_.cameraSignal = on;
}

// Lets a caller freeze transfers before they begin. Release restarts parked channels whose enable
// bit is set; the others wait for dmacsrWrite.
void Board::HoldDma(bool hold) {
  std::lock_guard lock(mutex_);
  holdDma_ = hold;
  if (hold) return;
  for (int ch = 0; ch < 2; ++ch) {
    Channel& c = channels_[ch];
    if (c.running && c.held && (bridge_[kDmaCsr / 4] & (1u << (8 * ch)))) {
      c.held = false;
      const std::uint64_t g = c.generation;
      machine_.Post(0, [this, ch, g] { runChannel(ch, g); });
    }
  }
}

// Addresses are local ones, so the remap register has no influence. Accesses that start among the
// registers, or use a constant address, go dword by dword so that each register access has its
// normal effect; the rest is one copy. Leaving the local space counts a bus fault and returns
// false, and dwords moved before it stay moved.
bool Board::localAccess(std::uint32_t local, std::uint8_t* buf, std::size_t bytes, bool write, bool constant) {
  if (local < kBoardRegisterBytes || constant) {
    for (std::size_t i = 0; i < bytes; i += 4) {
      const std::uint32_t a = constant ? local : local + static_cast<std::uint32_t>(i);
      if (a >= localBytes_) {
        ++busFaults_;
        return false;
      }
      std::uint32_t v = 0;
      // The last piece may be shorter than a dword; on a register write its missing upper bytes
      // are zero.
      const std::size_t n = std::min<std::size_t>(4, bytes - i);
      if (a < kBoardRegisterBytes) {
        if (write) {
          std::memcpy(&v, buf + i, n);
          BoardWrite(a & ~3u, v);
        } else {
          v = BoardRead(a & ~3u);
          std::memcpy(buf + i, &v, n);
        }
      } else if (write) {
        std::memcpy(local_ + a, buf + i, n);
      } else {
        std::memcpy(buf + i, local_ + a, n);
      }
    }
    return true;
  }
  if (static_cast<std::uint64_t>(local) + bytes > localBytes_) {
    ++busFaults_;
    return false;
  }
  if (write)
    std::memcpy(local_ + local, buf, bytes);
  else
    std::memcpy(buf, local_ + local, bytes);
  return true;
}

// Runs on the timing thread and holds mutex_ for the whole transfer, so other threads see a
// channel either before or after it, not in the middle.
void Board::runChannel(int ch, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  Channel& c = channels_[ch];
  if (c.generation != generation || !c.running) return;
  if (holdDma_ || !(bridge_[kDmaCsr / 4] & (1u << (8 * ch)))) {
    c.held = true;  // paused: resumes when enabled again or released
    return;
  }
  const std::uint32_t base = ch ? kDmaMode1 : kDmaMode0;
  const std::uint32_t mode = bridge_[base / 4];
  // Bit 11 keeps the local address fixed, so that the same register or dword is used for the whole
  // count.
  const bool constant = mode & (1u << 11);
  PhysicalSpace& phys = machine_.Phys();
  std::vector<std::uint8_t> chunk;
  auto copy = [&](std::uint64_t pci, std::uint32_t local, std::uint32_t count, bool toHost) {
    // Moves at most 1 MB at a time. A 720 x 480 frame of 1,382,400 bytes goes as 1,048,576 and
    // then 333,824. A count of zero copies nothing and succeeds.
    chunk.resize(std::min<std::size_t>(count, 1 << 20));
    while (count) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(count, chunk.size()));
      if (toHost) {
        if (!localAccess(local, chunk.data(), n, false, constant) || !phys.Write(pci, chunk.data(), n)) return false;
      } else {
        if (!phys.Read(pci, chunk.data(), n) || !localAccess(local, chunk.data(), n, true, constant)) return false;
      }
      pci += n;
      if (!constant) local += n;
      count -= n;
    }
    return true;
  };
  if (mode & (1u << 9)) {  // scatter-gather: walk the descriptor chain in host memory
    const bool dual = mode & (1u << 18);
    // The low four bits of the pointer are flags: 1 for a descriptor in host memory, 2 for the end
    // of the chain, 8 for the direction board to host. The address is what remains, a multiple of
    // 16.
    std::uint32_t dpr = bridge_[(base + 0x10) / 4];
    std::uint64_t at = dpr & ~0xFull;
    // The bound ends a chain that links back to itself.
    for (int guard = 0; guard < (1 << 20); ++guard) {
      if (!(dpr & 1)) {
        ++busFaults_;  // descriptors in local space are not modelled
        break;
      }
      std::uint32_t w[5] = {};
      if (!phys.Read(at, w, dual ? 20 : 16)) break;
      // A descriptor holds the PCI address, local address, byte count and next pointer with flags;
      // bit 18 of the mode adds a fifth dword with the upper half of the PCI address.
      const std::uint64_t pci = w[0] | (dual ? static_cast<std::uint64_t>(w[4]) << 32 : 0);
      if (!copy(pci, w[1], w[2] & 0x7FFFFF, w[3] & 8)) break;
      // Tested after the copy, because the descriptor that carries the end flag still has data to
      // move.
      if (w[3] & 2) break;
      dpr = w[3];
      at = w[3] & ~0xFull;
    }
  } else {
    const std::uint64_t pci = bridge_[(base + 4) / 4] |
                              static_cast<std::uint64_t>(bridge_[(ch ? kDmaDac1 : kDmaDac0) / 4]) << 32;
    copy(pci, bridge_[(base + 8) / 4], bridge_[(base + 0xC) / 4] & 0x7FFFFF, bridge_[(base + 0x10) / 4] & 8);
  }
  // A transfer broken off by an error ends like a complete one: the channel shows done and, if
  // mode bit 10 asks for it, the interrupt flag is set.
  c.running = false;
  if (mode & (1u << 10)) bridge_[kIntcsr / 4] |= 1u << (21 + ch);
  lineChanged();
}

// --- Serial EEPROM ---------------------------------------------------------------------------------

std::uint32_t Board::eepromDword(std::uint32_t o) {
  const std::uint32_t w = (o / 2) & 0xFF;
  return (std::uint32_t{eeprom_[w]} << 16) | eeprom_[(w + 1) & 0xFF];
}

void Board::eepromProgram(std::uint32_t word, std::uint16_t value) {
  if (config_.eepromPresent && config_.eepromWritable && word < 256) eeprom_[word] = value;
}

// Bit 24 is the serial clock, 25 chip select, 26 data in and 30 the software reset. The EEPROM is
// driven by successive writes that toggle these bits.
void Board::cntrlWrite(std::uint32_t v) {
  const std::uint32_t old = bridge_[kCntrl / 4];
  bridge_[kCntrl / 4] = v & ~((1u << 27) | (1u << 28));
  // Reset acts when bit 30 goes from 0 to 1. It wipes this register too, so the written value is
  // stored again; otherwise the next write with the bit still set would reset once more.
  if ((v & (1u << 30)) && !(old & (1u << 30))) {
    resetBridge();
    bridge_[kCntrl / 4] = v & ~((1u << 27) | (1u << 28));
  }
  if (!config_.eepromPresent) return;
  const bool cs = v & (1u << 25);
  const bool clk = v & (1u << 24);
  if (!cs) {
    // Programming happens when chip select drops after 16 data bits. With fewer bits the command
    // is lost, and with writes disabled the cell keeps its value although ready is still shown.
    if (eeSelected_ && eeState_ == Ee::WriteData && eeBits_ >= 16) {
      if (eeWriteEnabled_) eepromProgram(eeAddress_, static_cast<std::uint16_t>(eeShift_));
      eeState_ = Ee::Ready;
    } else if (eeState_ != Ee::Ready) {
      eeState_ = Ee::Command;
    }
    eeSelected_ = false;
    eeDo_ = false;
    eeBits_ = 0;
    eeShift_ = 0;
  } else if (!eeSelected_) {
    eeSelected_ = true;
    eeDo_ = eeState_ == Ee::Ready;  // a finished programming cycle shows ready
    eeBits_ = 0;
    eeShift_ = 0;
  }
  // Bits move on a rising clock while selected. Selection is handled above, so one write that
  // raises both select and clock already counts as a clock.
  if (cs && clk && !eeClock_) eepromClockEdge(v);
  eeClock_ = clk;
}

void Board::eepromClockEdge(std::uint32_t cntrl) {
  const std::uint32_t di = (cntrl >> 26) & 1;
  // The first clock ends the ready display and is itself examined as a possible start bit.
  if (eeState_ == Ee::Ready) {
    eeState_ = Ee::Command;
    eeBits_ = 0;
    eeShift_ = 0;
  }
  switch (eeState_) {
    case Ee::Command: {
      if (eeBits_ == 0 && !di) return;  // waiting for the start bit
      eeShift_ = (eeShift_ << 1) | di;
      // A command has 11 bits: start bit, two opcode bits, eight address bits. Reading word 5
      // shifts in 0x605, which gives opcode 2 and address 5.
      if (++eeBits_ < 11) return;
      const std::uint32_t op = (eeShift_ >> 8) & 3;
      const std::uint32_t addr = eeShift_ & 0xFF;
      eeBits_ = 0;
      eeShift_ = 0;
      if (op == 2) {
        eeState_ = Ee::ReadOut;
        eeAddress_ = addr;
      } else if (op == 1) {
        eeState_ = Ee::WriteData;
        eeAddress_ = addr;
      } else if (op == 3) {
        if (eeWriteEnabled_) eepromProgram(addr, 0xFFFF);
      } else if ((addr >> 6) == 3) {
        // Opcode 0 uses the two top address bits as a subcommand: 3 allows writes and 0 forbids
        // them; the other two values do nothing.
        eeWriteEnabled_ = true;
      } else if ((addr >> 6) == 0) {
        eeWriteEnabled_ = false;
      }
      return;
    }
    case Ee::ReadOut: {
      // Data leaves highest bit first and runs on into the next word, wrapping after word 255.
      // After 17 bits the next one is bit 14 of the second word.
      const std::uint32_t word = (eeAddress_ + static_cast<std::uint32_t>(eeBits_) / 16) & 0xFF;
      eeDo_ = (eeprom_[word] >> (15 - eeBits_ % 16)) & 1;
      ++eeBits_;
      return;
    }
    case Ee::WriteData:
      // Further bits are ignored; cntrlWrite stores the word at deselection.
      if (eeBits_ < 16) {
        eeShift_ = (eeShift_ << 1) | di;
        ++eeBits_;
      }
      return;
    case Ee::Ready:
      return;
  }
}

std::vector<std::uint16_t> Board::EepromWords() {
  std::lock_guard lock(mutex_);
  return eeprom_;
}

// --- Board logic -----------------------------------------------------------------------------------

std::uint32_t Board::BoardRead(std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  offset &= ~3u;
  switch (offset) {
    case 0x00:
      return status_;
    case 0x10:
      return config_.dipSwitch;
    case 0x14:
      // Tells a driver what is fitted: bit 0 for 720-pixel lines, bit 1 for image memory 1, bit 2
      // for the camera, bit 3 for the monitor. A board with everything reads 0xF.
      return (config_.lineWidth == 720 ? 1u : 0u) | (config_.imageMemory1 ? 2u : 0u) | (config_.camera ? 4u : 0u) |
             (config_.monitor ? 8u : 0u);
    default:
      return offset < kBoardRegisterBytes ? regs_[offset / 4] : 0;
  }
}

// Status, switches and feature bits ignore writes, and 0x04 executes a command. Register 0x08
// holds the interrupt enable in bit 0, so writing it can change the line.
void Board::BoardWrite(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  offset &= ~3u;
  if (offset >= kBoardRegisterBytes) return;
  switch (offset) {
    case 0x00: case 0x10: case 0x14:
      return;
    case 0x04:
      command(value);
      return;
    default:
      regs_[offset / 4] = value;
      if (offset == 0x08) lineChanged();
      return;
  }
}

// The bits act in a fixed order: reset (0x01), acknowledge (0x02), stop (0x40), enter mode (0x20),
// then capture one frame (0x08) or show one (0x10). A single value can therefore combine steps, as
// 0x28 enters the mode and captures. Whole values are counted, so Commands(0x20) does not include
// 0x28.
void Board::command(std::uint32_t v) {
  auto it = std::find_if(commands_.begin(), commands_.end(), [&](auto& p) { return p.first == v; });
  if (it == commands_.end())
    commands_.push_back({v, 1});
  else
    ++it->second;
  if (v & 0x01) {
    status_ = 0;
    modeActive_ = false;
    ++frameGeneration_;
  }
  // The acknowledge ends the pending interrupt; bits 5 and 6 keep telling which one it was.
  if (v & 0x02) status_ &= ~0x01u;
  if (v & 0x40) {
    modeActive_ = false;
    ++frameGeneration_;
    status_ &= ~(0x08u | 0x10u);
  }
  if (v & 0x20) {
    modeActive_ = true;
    // The mode is latched here. Changing bit 3 of register 0x08 later has no effect on it until
    // the next command with 0x20.
    monitorMode_ = regs_[0x08 / 4] & 0x08;
    if (monitorMode_ && config_.monitor) status_ = (status_ & ~0x18u) | 0x08u;
    if (!monitorMode_ && !config_.imageMemory1) status_ = (status_ & ~0x02u) | 0x04u;
  }
  // Read after the reset and stop steps have raised it, so a frame requested in the same command
  // stays valid.
  const std::uint64_t g = frameGeneration_;
  // Without a camera or signal no job is posted, so neither a status change nor an interrupt
  // follows. One command yields one frame.
  if ((v & 0x08) && modeActive_ && !monitorMode_ && config_.camera && config_.cameraSignal)
    machine_.Post(kFrameMs, [this, g] { finishCapture(g); });
  if ((v & 0x10) && modeActive_ && monitorMode_ && config_.monitor)
    machine_.Post(kFrameMs, [this, g] { finishMonitor(g); });
  lineChanged();
}

void Board::finishCapture(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != frameGeneration_) return;
  // The frame lands in the memory the status names (memory 1 when it names none), where a reader
  // that looked at the status before the capture will fetch it.
  const int m = !config_.imageMemory1 ? 0 : (status_ & 0x02) ? 1 : (status_ & 0x04) ? 0 : 1;
  // A moving test card: blue runs along x, green along y, red with the frame number.
  std::uint8_t* out = ImageMemory(m);
  const int w = config_.lineWidth;
  const std::uint8_t t = static_cast<std::uint8_t>(cameraFrame_++);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = out + (static_cast<std::size_t>(y) * w + x) * 4;
      // The sum wraps at 256, so the pattern moves one pixel to the left per frame: in frame 3,
      // column 255 holds 2.
      p[0] = static_cast<std::uint8_t>(x + t);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = t;
      p[3] = 0;
    }
  // Names the memory just filled (0x02 for memory 1, 0x04 for memory 0), marks an interrupt
  // pending with 0x01 and gives capture as its cause with 0x20 in place of 0x40.
  status_ = (status_ & ~(0x06u | 0x40u)) | (m ? 0x02u : 0x04u) | 0x01u | 0x20u;
  ++framesCaptured_;
  lineChanged();
}

void Board::finishMonitor(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != frameGeneration_) return;
  // Bits 0x08 and 0x10 name memory 0 or 1 as the one to show. If neither is set the request ends
  // without an interrupt.
  const int m = (status_ & 0x08) ? 0 : (status_ & 0x10) ? 1 : -1;
  if (m < 0) return;
  const std::size_t bytes = static_cast<std::size_t>(config_.lineWidth) * 480 * 4;
  lastShown_.assign(ImageMemory(m), ImageMemory(m) + bytes);
  ++framesShown_;
  // The file is rewritten for each frame and so holds the latest one as raw 4-byte pixels. If it
  // cannot be opened, the frame still counts as shown.
  if (!config_.monitorSink.empty()) {
    if (FILE* f = std::fopen(config_.monitorSink.c_str(), "wb")) {
      std::fwrite(lastShown_.data(), 1, bytes, f);
      std::fclose(f);
    }
  }
  // Flips between 0x08 and 0x10 so that the next frame comes from the other memory. With a single
  // memory the bit stays.
  if (config_.imageMemory1) status_ ^= 0x18u;
  status_ = (status_ & ~0x20u) | 0x01u | 0x40u;
  lineChanged();
}

int Board::FramesShown() {
  std::lock_guard lock(mutex_);
  return framesShown_;
}
int Board::FramesCaptured() {
  std::lock_guard lock(mutex_);
  return framesCaptured_;
}
// Returns a copy made under the lock, since the timing thread replaces the frame.
std::vector<std::uint8_t> Board::LastShownFrame() {
  std::lock_guard lock(mutex_);
  return lastShown_;
}
std::uint32_t Board::Status() {
  std::lock_guard lock(mutex_);
  return status_;
}
int Board::Commands(std::uint32_t command) {
  std::lock_guard lock(mutex_);
  for (auto& p : commands_)
    if (p.first == command) return p.second;
  return 0;
}
std::size_t Board::BusFaults() {
  std::lock_guard lock(mutex_);
  return busFaults_;
}

// ---------------------------------------------------------------------------------------------------
// Machine

Machine::Machine(const MachineConfig& config) : config_(config) {
  if (config_.virtualTime && !plat::test::IsVirtualTime()) plat::test::UseVirtualTime(true);
  for (std::size_t i = 0; i < config_.boards.size() && i < 8; ++i) {
    boards_.push_back(std::make_unique<Board>(*this, static_cast<int>(i), config_.boards[i]));
    Board& b = *boards_.back();
    // Puts the BARs into physical space, so that physical accesses can reach a board as well as
    // memory.
    phys_.AddDeviceWindow({b.Bar(0).base, kBar0Bytes, b.Bar0Host(), "bar0"});
    phys_.AddDeviceWindow({b.Bar(2).base, b.Bar(2).bytes, b.Bar2Host(), "bar2"});
  }
  buildFirmware();
  timing_ = std::thread([this] { timingLoop(); });
}

// Boards are halted and the thread joined before anything is freed; queued jobs are dropped unrun.
// The physical windows are removed while the boards can still tell their addresses.
Machine::~Machine() {
  for (auto& b : boards_) b->Halt();
  {
    std::lock_guard lock(jobMutex_);
    running_ = false;
  }
  jobCv_.notify_all();
  timing_.join();
  for (auto& b : boards_) {
    phys_.RemoveDeviceWindow(b->Bar(0).base);
    phys_.RemoveDeviceWindow(b->Bar(2).base);
  }
  boards_.clear();
  plat::ReleaseRegisterRange(ecamClaim_);
  std::free(ecam_);
  std::free(firmware_);
}

// Lays out the ACPI chain by which a driver finds memory-mapped configuration space: the RSDP
// points to the RSDT, and that to the FACP and, if configured, the MCFG. Without the MCFG there is
// no ECAM window either, and configuration goes through the ports.
void Machine::buildFirmware() {
  constexpr std::size_t kFirmwareBytes = 0x20000;
  firmware_ = pageAlloc(kFirmwareBytes);
  std::uint8_t* rsdp = firmware_ + (kRsdpAddress - kFirmwareBase);
  std::memcpy(rsdp, "RSD PTR ", 8);
  const std::uint32_t rsdt = 0xF0100, facp = 0xF0180, mcfg = 0xF0200;
  wr32(rsdp + 16, rsdt);
  std::uint8_t* r = firmware_ + (rsdt - kFirmwareBase);
  std::memcpy(r, "RSDT", 4);
  // A 36-byte header and 4 bytes per entry: 44 with the MCFG, 40 without.
  wr32(r + 4, 36 + 4 * (config_.mcfg ? 2 : 1));
  wr32(r + 36, facp);
  if (config_.mcfg) wr32(r + 40, mcfg);
  std::memcpy(firmware_ + (facp - kFirmwareBase), "FACP", 4);
  wr32(firmware_ + (facp - kFirmwareBase) + 4, 36);
  if (config_.mcfg) {
    std::uint8_t* m = firmware_ + (mcfg - kFirmwareBase);
    std::memcpy(m, "MCFG", 4);
    // 36 bytes of header, 8 reserved and one 16-byte entry that starts at offset 44.
    wr32(m + 4, 60);
    wr32(m + 44, static_cast<std::uint32_t>(kEcamBase));
    wr32(m + 48, 0);
    m[54] = 0;  // buses 0 to 0
    m[55] = 0;
    // One bus takes 32 slots x 8 functions x 4096 bytes, which is 1 MB.
    ecam_ = pageAlloc(1 << 20);
    ecamClaim_ = plat::ClaimRegisterRange(ecam_, 1 << 20, std::make_shared<EcamWindow>(*this));
    phys_.AddDeviceWindow({kEcamBase, 1 << 20, ecam_, "ecam"});
  }
  phys_.AddDeviceWindow({kFirmwareBase, kFirmwareBytes, firmware_, "firmware"});
}

std::uint32_t Machine::ConfigRead(int bus, int slot, int function, std::uint32_t offset) {
  for (auto& b : boards_)
    if (b->Bus() == bus && b->Slot() == slot && b->Function() == function) return b->ConfigRead(offset);
  // All ones is what a probe of an empty slot expects to see.
  return 0xFFFFFFFFu;
}

void Machine::ConfigWrite(int bus, int slot, int function, std::uint32_t offset, std::uint32_t value) {
  for (auto& b : boards_)
    if (b->Bus() == bus && b->Slot() == slot && b->Function() == function) b->ConfigWrite(offset, value);
}

// Implements the 0xCF8 address and 0xCFC data pair, then the boards' I/O ranges, which show the
// same bridge registers as BAR 0. The lock covers one call, so callers that share the ports must
// keep address and data accesses together themselves.
std::uint32_t Machine::PortRead(std::uint32_t port, int width) {
  const std::uint32_t mask = width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
  std::lock_guard lock(portMutex_);
  if (port == 0xCF8 && width == 4) return cf8_;
  if (port >= 0xCFC && port < 0xD00) {
    if (!(cf8_ & 0x80000000u)) return mask;
    // With 0x80001810 in the address register the target is bus 0, slot 3, function 0, register
    // 0x10. A 2-byte read at 0xCFE then returns the upper half of that dword.
    const std::uint32_t off = (cf8_ & 0xFF) + (port - 0xCFC);
    const std::uint32_t v = ConfigRead((cf8_ >> 16) & 0xFF, (cf8_ >> 11) & 0x1F, (cf8_ >> 8) & 7, off & 0xFC);
    return (v >> (8 * (off & 3))) & mask;
  }
  for (auto& b : boards_) {
    const BarInfo io = b->Bar(1);
    if (port >= io.base && port < io.base + io.bytes) {
      const std::uint32_t off = static_cast<std::uint32_t>(port - io.base);
      return (b->BridgeRead(off & ~3u) >> (8 * (off & 3))) & mask;
    }
  }
  return mask;
}

void Machine::PortWrite(std::uint32_t port, int width, std::uint32_t value) {
  std::lock_guard lock(portMutex_);
  if (port == 0xCF8 && width == 4) {
    cf8_ = value;
    return;
  }
  const std::uint32_t mask = width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
  // Fits a narrow write into the old dword: one byte 0xAB at byte offset 2 turns 0x11223344 into
  // 0x11AB3344.
  auto merge = [&](std::uint32_t old, std::uint32_t byteOffset) {
    const std::uint32_t shift = 8 * (byteOffset & 3);
    return (old & ~(mask << shift)) | ((value & mask) << shift);
  };
  if (port >= 0xCFC && port < 0xD00) {
    if (!(cf8_ & 0x80000000u)) return;
    const std::uint32_t off = (cf8_ & 0xFF) + (port - 0xCFC);
    const int bus = (cf8_ >> 16) & 0xFF, slot = (cf8_ >> 11) & 0x1F, fn = (cf8_ >> 8) & 7;
    ConfigWrite(bus, slot, fn, off & 0xFC, merge(ConfigRead(bus, slot, fn, off & 0xFC), off));
    return;
  }
  for (auto& b : boards_) {
    const BarInfo io = b->Bar(1);
    if (port >= io.base && port < io.base + io.bytes) {
      const std::uint32_t off = static_cast<std::uint32_t>(port - io.base);
      // A full dword skips the read. A byte write to one DMA channel's control carries the other
      // channel's enable bit along, because BridgeRead returns it.
      b->BridgeWrite(off & ~3u, width == 4 ? value : merge(b->BridgeRead(off & ~3u), off));
      return;
    }
  }
}

void Machine::SetInterruptSink(std::function<void(int)> sink) {
  std::lock_guard lock(sinkMutex_);
  sink_ = std::move(sink);
}

// Works on a copy and calls it without sinkMutex_, so a sink may replace itself. A sink that was
// just replaced can still receive a last call.
void Machine::RaiseLine(int vector) {
  std::function<void(int)> sink;
  {
    std::lock_guard lock(sinkMutex_);
    sink = sink_;
  }
  if (sink) sink(vector);
}

void Machine::Post(std::uint32_t ms, std::function<void()> action) {
  {
    std::lock_guard lock(jobMutex_);
    // The sequence number keeps jobs with equal due times in the order they were posted.
    jobs_.push_back({plat::test::NowNs() + static_cast<std::int64_t>(ms) * 1'000'000, jobSeq_++, std::move(action)});
  }
  jobCv_.notify_all();
}

// A job leaves the queue before it runs, so busy_ is needed to see one in progress. A frame that
// is not yet due also counts as work.
bool Machine::Idle() {
  std::lock_guard lock(jobMutex_);
  return jobs_.empty() && !busy_;
}

void Machine::timingLoop() {
  std::unique_lock lock(jobMutex_);
  for (;;) {
    jobCv_.wait(lock, [&] { return !running_ || !jobs_.empty(); });
    if (!running_) return;
    auto next = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    const std::int64_t now = plat::test::NowNs();
    if (next->due > now) {
      const std::int64_t wait = next->due - now;
      if (plat::test::IsVirtualTime()) {
        // The board's own time passes: in virtual time its sleep moves the clock.
        lock.unlock();
        // Rounds up to whole milliseconds so as not to wake early: 1,500,000 ns sleeps 2 ms. The
        // mutex is released so that others can post meanwhile.
        plat::Sleep(static_cast<std::uint32_t>((wait + 999'999) / 1'000'000));
        lock.lock();
      } else {
        jobCv_.wait_for(lock, std::chrono::nanoseconds(wait));
      }
      // Chooses again after the wait, because an earlier job or a stop request may have come in.
      continue;
    }
    // Taken out of the list before it runs, since the action may post more jobs and move the
    // elements.
    Job job = std::move(*next);
    jobs_.erase(next);
    busy_ = true;
    // Actions take a board's mutex, while register writes hold that mutex and call Post. Keeping
    // jobMutex_ here would let the two threads block each other.
    lock.unlock();
    job.action();
    lock.lock();
    busy_ = false;
  }
}

// ---------------------------------------------------------------------------------------------------
// Machine files

bool LoadMachineFile(const std::string& path, MachineConfig* config, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = "machine file cannot be read: " + path;
    return false;
  }
  // Opened just to test that it can be read; the profile calls open it by path.
  std::fclose(f);
  const char* p = path.c_str();
  const int boards = plat::GetPrivateProfileInt("Machine", "Boards", 1, p);
  if (boards < 0 || boards > 4) {
    if (error) *error = "Boards must be 0 to 4";
    return false;
  }
  MachineConfig c;
  c.virtualTime = plat::GetPrivateProfileInt("Machine", "VirtualTime", 0, p) != 0;
  c.mcfg = plat::GetPrivateProfileInt("Machine", "Mcfg", 1, p) != 0;
  for (int i = 0; i < boards; ++i) {
    const std::string own = "Board" + std::to_string(i);
    // A key is looked up in the board's own section, then in the shared Board section, then the
    // default applies. With LineWidth=720 in Board and 640 in Board1, board 0 gets 720 and board 1
    // gets 640.
    auto num = [&](const char* key, int def) {
      return plat::GetPrivateProfileInt(own.c_str(), key, plat::GetPrivateProfileInt("Board", key, def, p), p);
    };
    auto text = [&](const char* key, const char* def) {
      return plat::ProfileString(own.c_str(), key, plat::ProfileString("Board", key, def, 4096, path).c_str(), 4096,
                                 path);
    };
    BoardConfig b;
    b.lineWidth = num("LineWidth", 640);
    if (b.lineWidth != 640 && b.lineWidth != 720) {
      if (error) *error = own + ": LineWidth must be 640 or 720";
      return false;
    }
    b.chipRevision = static_cast<std::uint32_t>(num("ChipRevision", 0x0C));
    b.pciRevision = static_cast<std::uint8_t>(num("PciRevision", 0x0B));
    b.imageMemory1 = num("ImageMemory1", 1) != 0;
    b.eepromPresent = num("EepromPresent", 1) != 0;
    b.eepromWritable = num("EepromWritable", 1) != 0;
    b.interrupt = num("Interrupt", 1) != 0;
    b.dipSwitch = static_cast<std::uint32_t>(num("DipSwitch", 0));
    b.bar2Bytes = static_cast<std::uint64_t>(num("Bar2Megabytes", 8)) << 20;
    b.bar2Prefetchable = num("Bar2Prefetchable", 0) != 0;
    const std::string camera = text("Camera", "pattern");
    // "absent" means no camera, "pattern" a camera with a signal, and any other word a camera
    // without one, whose captures do not complete.
    b.camera = camera != "absent";
    b.cameraSignal = camera == "pattern";
    b.monitor = num("MonitorOutput", 1) != 0;
    b.monitorSink = text("Monitor", "");
    std::istringstream words(text("Eeprom", "9054 10B5"));
    std::string w;
    while (words >> w) b.eeprom.push_back(static_cast<std::uint16_t>(std::strtoul(w.c_str(), nullptr, 16)));
    c.boards.push_back(b);
  }
  *config = c;
  return true;
}

}  // namespace board
