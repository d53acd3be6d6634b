// The simulated physical address space of the machine. Three kinds of memory have physical addresses:
// contiguous RAM blocks (common buffers, all below 4 GB), page frames of user buffers while they are
// locked (below or above 4 GB, as a test asks), and device windows (the boards' BARs). Bus-master DMA
// reaches host memory only through Read and Write here; an access that lands on no RAM block and no
// locked frame is a fault, counted so that a test fails on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace board {

constexpr std::uint64_t kPageSize = 4096;

// A device window: the host memory behind it, and an access hook for DMA that targets it.
struct DeviceWindow {
  std::uint64_t base = 0;
  std::uint64_t bytes = 0;
  std::uint8_t* host = nullptr;  // what a mapping of the window shows
  std::string name;
};

class PhysicalSpace {
 public:
  PhysicalSpace();
  ~PhysicalSpace();
  PhysicalSpace(const PhysicalSpace&) = delete;
  PhysicalSpace& operator=(const PhysicalSpace&) = delete;

  // Contiguous, page-aligned, zero-filled RAM below 4 GB; null when none is left.
  std::uint8_t* AllocateContiguous(std::size_t bytes, std::uint64_t* physical);
  // False for an address that no block starts at.
  bool FreeContiguous(std::uint64_t physical);

  // A frame number for the host page at `page` (page-aligned), valid until ReleaseFrame.
  std::uint64_t LockFrame(void* page);
  void ReleaseFrame(std::uint64_t frame);
  // The next frames that LockFrame hands out lie at or above 4 GB (true) or below it.
  void SetFramesAbove4G(bool above);

  void AddDeviceWindow(const DeviceWindow& window);
  void RemoveDeviceWindow(std::uint64_t base);
  // Host address of a physical range inside RAM, a locked frame or a device window; null otherwise.
  // A range of locked frames resolves only within one frame.
  void* Resolve(std::uint64_t physical, std::size_t bytes);

  // DMA accesses; false (and a fault counted) when any byte lies outside RAM blocks and locked frames.
  bool Read(std::uint64_t physical, void* out, std::size_t bytes);
  bool Write(std::uint64_t physical, const void* in, std::size_t bytes);

  std::size_t Faults() const;
  std::string LastFault() const;
  std::size_t LockedFrames() const;
  std::size_t ContiguousBlocks() const;
  void SetFaultHook(std::function<void(const std::string&)> hook);

 private:
  struct Block {
    std::uint8_t* host;
    std::size_t bytes;
  };
  // Host address of `physical` for an access of at most `bytes` that stays in one block or frame.
  std::uint8_t* hostOf(std::uint64_t physical, std::size_t* span);
  bool access(std::uint64_t physical, std::uint8_t* buf, std::size_t bytes, bool write);
  void fault(const std::string& what);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Block> blocks_;         // by physical base
  std::map<std::uint64_t, std::uint8_t*> frames_;  // frame number -> host page
  std::map<std::uint64_t, DeviceWindow> windows_;
  std::uint64_t nextRam_;
  std::uint64_t nextLowFrame_;
  std::uint64_t nextHighFrame_;
  bool above4G_ = false;
  std::size_t faults_ = 0;
  std::string lastFault_;
  std::function<void(const std::string&)> faultHook_;
};

}  // namespace board
