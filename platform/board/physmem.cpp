/*
 * Hands out simulated physical addresses for host memory and turns them back into host pointers.
 * RAM blocks, locked frames and device windows sit in three maps under one mutex. DMA through Read
 * and Write goes to access, which asks hostOf for one contiguous piece at a time and ends in fault
 * when a piece has no owner. Resolve also looks at device windows, which DMA does not reach.
 */
#include "platform/board/physmem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace board {
namespace {
// RAM for common buffers from 256 MB up to 1 GB; locked frames below 4 GB from 1 GB to 2 GB, above
// from 4 GB. Device windows lie from 2 GB up.
constexpr std::uint64_t kRamBase = 0x10000000;
constexpr std::uint64_t kRamEnd = 0x40000000;
constexpr std::uint64_t kLowFrameBase = 0x40000000 / kPageSize;
constexpr std::uint64_t kLowFrameEnd = 0x80000000 / kPageSize;
constexpr std::uint64_t kHighFrameBase = 0x100000000ull / kPageSize;
}  // namespace

PhysicalSpace::PhysicalSpace()
    : nextRam_(kRamBase), nextLowFrame_(kLowFrameBase), nextHighFrame_(kHighFrameBase) {}

// Only the RAM blocks are freed here; the pages of locked frames and the memory behind windows
// stay with whoever supplied them.
PhysicalSpace::~PhysicalSpace() {
  for (auto& [pa, b] : blocks_) std::free(b.host);
}

std::uint8_t* PhysicalSpace::AllocateContiguous(std::size_t bytes, std::uint64_t* physical) {
  if (bytes == 0) return nullptr;
  // Rounded up to whole pages, since aligned_alloc expects a multiple of the alignment: 4097 bytes
  // become 8192.
  const std::size_t rounded = (bytes + kPageSize - 1) / kPageSize * kPageSize;
  std::lock_guard lock(mutex_);
  if (nextRam_ + rounded > kRamEnd) return nullptr;
  auto* host = static_cast<std::uint8_t*>(std::aligned_alloc(kPageSize, rounded));
  if (!host) return nullptr;
  std::memset(host, 0, rounded);
  const std::uint64_t pa = nextRam_;
  // Addresses only move upward and a freed range is not handed out again, so a stale address
  // faults instead of hitting a newer block.
  nextRam_ += rounded + kPageSize;  // a gap page, so that an overrun faults
  blocks_[pa] = Block{host, rounded};
  *physical = pa;
  return host;
}

bool PhysicalSpace::FreeContiguous(std::uint64_t physical) {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(physical);
  if (it == blocks_.end()) return false;
  std::free(it->second.host);
  blocks_.erase(it);
  return true;
}

// A call takes a new frame number even for a page that is already locked, so each lock needs its
// own ReleaseFrame.
std::uint64_t PhysicalSpace::LockFrame(void* page) {
  std::lock_guard lock(mutex_);
  std::uint64_t frame;
  if (above4G_) {
    frame = nextHighFrame_++;
  } else {
    frame = nextLowFrame_++;
    if (nextLowFrame_ == kLowFrameEnd) nextLowFrame_ = kLowFrameBase;
    while (frames_.count(frame)) frame = nextLowFrame_++;
  }
  frames_[frame] = static_cast<std::uint8_t*>(page);
  return frame;
}

void PhysicalSpace::ReleaseFrame(std::uint64_t frame) {
  std::lock_guard lock(mutex_);
  frames_.erase(frame);
}

void PhysicalSpace::SetFramesAbove4G(bool above) {
  std::lock_guard lock(mutex_);
  above4G_ = above;
}

void PhysicalSpace::AddDeviceWindow(const DeviceWindow& window) {
  std::lock_guard lock(mutex_);
  windows_[window.base] = window;
}

void PhysicalSpace::RemoveDeviceWindow(std::uint64_t base) {
  std::lock_guard lock(mutex_);
  windows_.erase(base);
}

// The caller must hold mutex_. The block that could hold pa is the last one starting at or below
// it: with 0x2000 bytes at 0x10000000, pa 0x10001800 gives offset 0x1800 and a span of 0x800.
std::uint8_t* PhysicalSpace::hostOf(std::uint64_t pa, std::size_t* span) {
  auto b = blocks_.upper_bound(pa);
  if (b != blocks_.begin()) {
    --b;
    if (pa - b->first < b->second.bytes) {
      *span = b->second.bytes - (pa - b->first);
      return b->second.host + (pa - b->first);
    }
  }
  auto f = frames_.find(pa / kPageSize);
  if (f != frames_.end()) {
    *span = kPageSize - pa % kPageSize;
    return f->second + pa % kPageSize;
  }
  return nullptr;
}

void* PhysicalSpace::Resolve(std::uint64_t pa, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto w = windows_.upper_bound(pa);
  if (w != windows_.begin()) {
    --w;
    // Compares bytes with the room left after the offset, because pa + bytes could overflow.
    if (pa - w->first < w->second.bytes && bytes <= w->second.bytes - (pa - w->first))
      return w->second.host + (pa - w->first);
  }
  std::size_t span = 0;
  std::uint8_t* p = hostOf(pa, &span);
  return p && bytes <= span ? p : nullptr;
}

bool PhysicalSpace::access(std::uint64_t pa, std::uint8_t* buf, std::size_t bytes, bool write) {
  std::unique_lock lock(mutex_);
  while (bytes) {
    std::size_t span = 0;
    std::uint8_t* p = hostOf(pa, &span);
    if (!p) {
      char text[120];
      std::snprintf(text, sizeof text, "DMA %s of unowned physical address 0x%llx", write ? "write" : "read",
                    static_cast<unsigned long long>(pa));
      // fault locks mutex_ again and the mutex is not recursive, so it must be released first.
      // Pieces copied before the bad address stay copied.
      lock.unlock();
      fault(text);
      return false;
    }
    const std::size_t n = span < bytes ? span : bytes;
    if (write)
      std::memcpy(p, buf, n);
    else
      std::memcpy(buf, p, n);
    pa += n;
    buf += n;
    bytes -= n;
  }
  return true;
}

bool PhysicalSpace::Read(std::uint64_t pa, void* out, std::size_t bytes) {
  return access(pa, static_cast<std::uint8_t*>(out), bytes, false);
}
bool PhysicalSpace::Write(std::uint64_t pa, const void* in, std::size_t bytes) {
  return access(pa, static_cast<std::uint8_t*>(const_cast<void*>(in)), bytes, true);
}

void PhysicalSpace::fault(const std::string& what) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    ++faults_;
    lastFault_ = what;
    hook = faultHook_;
  }
  // Runs without the lock, so that a hook may itself call Faults, LastFault or SetFaultHook.
  if (hook) hook(what);
}

std::size_t PhysicalSpace::Faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}
std::string PhysicalSpace::LastFault() const {
  std::lock_guard lock(mutex_);
  return lastFault_;
}
std::size_t PhysicalSpace::LockedFrames() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}
std::size_t PhysicalSpace::ContiguousBlocks() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}
void PhysicalSpace::SetFaultHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  faultHook_ = std::move(hook);
}

}  // namespace board
