/*
 * Plays the board's side of the contract in the test process. OnControl logs a request, takes the
 * next forced answer for its code if one is queued, and otherwise lets answer work on the claims,
 * mappings and notifications held per file. Register writes arrive through Window, where a command
 * at offset 0x04 can start the prepared capture or the monitor event. Both paths end by setting
 * events with mutex_ released, since the signalling functions lock it themselves. Uninstall has to
 * run before the board's memory goes, and the destructor sees to that.
 */
#include "tests/boardapi/ScriptedBoard.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace scripted {
namespace {
constexpr std::uint32_t kStatusInvalidHandle = 0xC0000008u;
std::string deviceName(int n) { return "VDX4270-" + std::to_string(n); }
}  // namespace

// The memset clears padding as well as fields, because the tests compare whole blocks byte by
// byte.
BoardRequest Block(std::uint64_t param0, std::uint64_t param1) {
  BoardRequest r;
  std::memset(&r, 0, sizeof r);
  r.Param0 = param0;
  r.Param1 = param1;
  return r;
}

DeviceKey SearchKey(int n) {
  DeviceKey k;
  std::memset(&k, 0xFF, sizeof k);
  k.DeviceNumber = static_cast<std::uint8_t>(n);
  return k;
}

DeviceKey FoundKey(int deviceNumber) {
  DeviceKey k{};
  k.Tag = 0;
  k.Bus = 3;
  k.Slot = 7;
  k.Function = 0;
  k.VendorId = 0x10B5;
  k.DeviceId = 0x9054;
  k.SubVendorId = 0x1A2B;
  k.SubDeviceId = 0x4270;
  k.Revision = 0xAC;
  k.NameIndex = 3;   // the library sets it back to 0
  k.AccessMode = 7;  // likewise
  k.DeviceNumber = static_cast<std::uint8_t>(deviceNumber);
  return k;
}

// Both register windows are claimed before the device is registered, so an open that finds the
// board also finds its registers modelled. Each Window keeps a raw pointer to the board, so the
// claims have to be released before the board is destroyed.
std::shared_ptr<ScriptedBoard> ScriptedBoard::Install(int n, std::uint32_t features) {
  auto b = std::make_shared<ScriptedBoard>();
  b->name_ = deviceName(n);
  b->bar0_.assign(kBar0Bytes, 0);
  b->bar2_.reset(new std::uint8_t[kBar2Bytes]());
  // Written straight into the memory, not through a Window, so it leaves no entry in the log.
  b->reg(0x14) = features;
  b->claim0_ = plat::ClaimRegisterRange(b->bar0(), kBar0Bytes, std::make_shared<Window>(b.get(), 0, b->bar0()));
  // Of the 8 MiB window, the claim covers just the 0x30 bytes of the register block. Accesses to
  // image memory behind it are plain memory and do not show up in the log.
  b->claim2_ =
      plat::ClaimRegisterRange(b->bar2(), kRegBlockBytes, std::make_shared<Window>(b.get(), 2, b->bar2()));
  plat::RegisterDevice(b->name_, b);
  return b;
}

ScriptedBoard::~ScriptedBoard() { Uninstall(); }

// May run twice, as the fixture calls it and the destructor calls it again: by then the thread
// list is empty and both claims are 0. The joins make sure that no delayed Set is still pending
// when the test looks for leaks.
void ScriptedBoard::Uninstall() {
  plat::UnregisterDevice(name_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  if (claim0_) plat::ReleaseRegisterRange(claim0_);
  if (claim2_) plat::ReleaseRegisterRange(claim2_);
  claim0_ = claim2_ = 0;
}

// Answers queue up per code and are used in order, so PassNext followed by ForceStatus fails the
// second request. They are kept as 64-bit values, so that a status of 0xFFFFFFFF stays 4294967295
// and is not taken for the -1 of DropNext.
void ScriptedBoard::ForceStatus(std::uint32_t code, std::uint32_t status) {
  std::lock_guard lock(mutex_);
  forced_[code].push_back(status);
}
void ScriptedBoard::DropNext(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  forced_[code].push_back(-1);
}

void ScriptedBoard::PassNext(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  forced_[code].push_back(-2);
}

std::vector<LogEntry> ScriptedBoard::Log() {
  std::lock_guard lock(mutex_);
  return log_;
}
// Takes no lock of its own: Log locks mutex_ and returns a copy, and a second lock on the same
// thread would deadlock.
std::vector<LogEntry> ScriptedBoard::Requests() {
  std::vector<LogEntry> out;
  for (auto& e : Log())
    if (e.kind == LogEntry::Request) out.push_back(e);
  return out;
}
std::vector<std::uint32_t> ScriptedBoard::RequestCodes() {
  std::vector<std::uint32_t> out;
  for (auto& e : Requests()) out.push_back(e.code);
  return out;
}
void ScriptedBoard::ClearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}
int ScriptedBoard::Closes() {
  std::lock_guard lock(mutex_);
  return closes_;
}
std::size_t ScriptedBoard::HeldNotifications() {
  std::lock_guard lock(mutex_);
  return notifies_.size();
}
std::size_t ScriptedBoard::HeldMappings() {
  std::lock_guard lock(mutex_);
  return mappings_.size();
}
int ScriptedBoard::DmaOwnerCount() {
  std::lock_guard lock(mutex_);
  return (dmaOwner_[0] != 0) + (dmaOwner_[1] != 0);
}
bool ScriptedBoard::MonitorEventHeld() {
  std::lock_guard lock(mutex_);
  return monitorEvent_ != nullptr;
}
// The pointer is borrowed. It stays good while the board or someone else holds the event, so don't
// keep it across a release or a new monitor event.
plat::EventObject* ScriptedBoard::MonitorEvent() {
  std::lock_guard lock(mutex_);
  return monitorEvent_.get();
}

// Gathers the source bits of the running channels under the lock and signals after releasing it,
// because signalSources locks again. With nothing running the bits are 0 and match no
// notification.
void ScriptedBoard::EndRunningTransfers() {
  std::uint8_t sources = 0;
  {
    std::lock_guard lock(mutex_);
    for (int ch = 0; ch < 2; ++ch)
      if (dmaRunning_[ch]) {
        dmaRunning_[ch] = false;
        sources |= ch == 0 ? kSourceDma0Done : kSourceDma1Done;
      }
  }
  signalSources(sources);
}

// Sets the events of every notification registered for one of the sources.
void ScriptedBoard::signalSources(std::uint8_t sources) {
  // The copied shared pointers keep the events alive if a notification is cancelled between this
  // lock and the Set.
  std::vector<std::shared_ptr<plat::EventObject>> events;
  {
    std::lock_guard lock(mutex_);
    for (auto& n : notifies_)
      if (n.sources & sources) events.push_back(n.event);
  }
  if (events.empty()) return;
  if (!signalFromThread) {
    for (auto& e : events) e->Set();
    return;
  }
  std::lock_guard lock(mutex_);
  // The short sleep gives the caller time to enter its wait first. The thread owns its copy of the
  // events and doesn't touch the board.
  threads_.emplace_back([events] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    for (auto& e : events) e->Set();
  });
}

bool ScriptedBoard::OnOpen(plat::FileId) { return true; }

void ScriptedBoard::OnClose(plat::FileId file) {
  std::lock_guard lock(mutex_);
  LogEntry e{};
  e.kind = LogEntry::Close;
  e.file = file;
  log_.push_back(e);
  ++closes_;
  // A prepared capture is not kept per handle, so closing any handle drops it.
  armed_ = preparedValid_ = false;
  // As the driver's clean-up does: what the handle claimed goes with it.
  for (int ch = 0; ch < 2; ++ch)
    if (dmaOwner_[ch] == file) {
      dmaOwner_[ch] = 0;
      dmaRunning_[ch] = false;
    }
  notifies_.erase(std::remove_if(notifies_.begin(), notifies_.end(), [&](const Notify& n) { return n.file == file; }),
                  notifies_.end());
  mappings_.erase(std::remove_if(mappings_.begin(), mappings_.end(), [&](auto& m) { return m.first == file; }),
                  mappings_.end());
}

bool ScriptedBoard::OnControl(plat::FileId file, std::uint32_t code, const void* in, std::size_t inBytes, void* out,
                              std::size_t outBytes, std::size_t* returned) {
  BoardRequest r;
  // A request shorter than a full block is padded with zeros, so the log and the answer see
  // defined bytes.
  std::memset(&r, 0, sizeof r);
  std::memcpy(&r, in, std::min(inBytes, sizeof r));
  std::int64_t forced = 0;
  bool isForced = false;
  {
    std::lock_guard lock(mutex_);
    LogEntry e{};
    e.kind = LogEntry::Request;
    e.code = code;
    e.block = r;
    e.file = file;
    // Logged before the answer is chosen, so dropped and forced requests appear too, with the
    // block still as it arrived.
    log_.push_back(e);
    auto it = forced_.find(code);
    if (it != forced_.end() && !it->second.empty()) {
      forced = it->second.front();
      it->second.pop_front();
      isForced = true;
    }
  }
  // A dropped request leaves the output and the byte count alone. The value -2 falls through to
  // the usual answer below.
  if (isForced && forced == -1) return false;
  if (isForced && forced >= 0) {
    // A forced status replaces the whole handling: the board's state does not change, and the rest
    // of the block goes back as it came.
    r.Status = static_cast<std::uint32_t>(forced);
  } else {
    const std::uint32_t st = answer(file, code, r);
    // The version request returns its result in Param0, and its Status field goes back as the
    // caller sent it.
    if (code != BOARD_IOCTL_DRIVER_VERSION) r.Status = st;
  }
  std::memcpy(out, &r, std::min(outBytes, sizeof r));
  *returned = std::min(outBytes, sizeof r);
  return true;
}

// Runs under mutex_ for the whole switch, with a unique_lock because startTransfer has to let go
// of it while it signals.
std::uint32_t ScriptedBoard::answer(plat::FileId file, std::uint32_t code, BoardRequest& r) {
  std::unique_lock lock(mutex_);
  const std::uint64_t p0 = r.Param0;
  switch (code) {
    case BOARD_IOCTL_DRIVER_VERSION:
      r.Param0 = version;
      return 0;
    case BOARD_IOCTL_FIND_DEVICE:
      // Past the last board the answer carries the number of boards instead. With boardsServed 1,
      // index 0 is found and index 1 gets DEV_INVALID_OBJECT with Param0 = 1.
      if (static_cast<int>(p0) >= boardsServed) {
        r.Param0 = static_cast<std::uint64_t>(boardsServed) & 0xFF;
        return DEV_INVALID_OBJECT;
      }
      r.Key = FoundKey(static_cast<int>(p0));
      return DEV_SUCCESS;
    case BOARD_IOCTL_BAR_PROPERTIES: {
      if (p0 > 5) return DEV_INVALID_BAR_INDEX;
      BarProps b{};
      // Indexes 1, 3, 4 and 5 are valid but empty: they succeed with all properties zero. Index 6
      // is refused above.
      if (p0 == 0 || p0 == 2) {
        b.BusAddress = b.PhysicalAddress = p0 == 0 ? 0xFEB00000 : 0xFD000000;
        b.Size = p0 == 0 ? kBar0Bytes : kBar2Bytes;
      }
      std::memcpy(r.Data, &b, sizeof b);
      return DEV_SUCCESS;
    }
    case BOARD_IOCTL_BAR_MAP:
      if (p0 != 0 && p0 != 2) return DEV_INVALID_ADDRESS;
      r.Param1 = reinterpret_cast<std::uintptr_t>(p0 == 0 ? bar0() : bar2());
      // Each mapping is one entry for its handle and address, so mapping twice needs two unmaps.
      mappings_.emplace_back(file, r.Param1);
      return DEV_SUCCESS;
    case BOARD_IOCTL_BAR_UNMAP: {
      auto it = std::find(mappings_.begin(), mappings_.end(), std::make_pair(file, r.Param1));
      if (it == mappings_.end()) return DEV_INVALID_ADDRESS;
      mappings_.erase(it);
      return DEV_SUCCESS;
    }
    case BOARD_IOCTL_NOTIFY_REGISTER: {
      auto* obj = reinterpret_cast<NotifyObject*>(static_cast<std::uintptr_t>(p0));
      if (!obj) return DEV_NULL_ARGUMENT;
      plat::RefStatus st;
      auto ev = plat::ReferenceAs<plat::EventObject>(reinterpret_cast<plat::HANDLE>(obj->Event), plat::ObjectType::Event,
                                                     &st, plat::kEventModifyState);
      if (!ev) return DEV_INVALID_HANDLE;
      IntrSource src;
      std::memcpy(&src, r.Data, sizeof src);
      // The id goes back into the caller's object, and a cancel must match the handle, the
      // object's address and this id.
      obj->RecordId = nextRecord_++;
      notifies_.push_back({file, p0, obj->RecordId, src.Sources, ev});
      return DEV_SUCCESS;
    }
    case BOARD_IOCTL_NOTIFY_CANCEL: {
      auto* obj = reinterpret_cast<NotifyObject*>(static_cast<std::uintptr_t>(p0));
      auto it = std::find_if(notifies_.begin(), notifies_.end(), [&](const Notify& n) {
        return n.file == file && n.address == p0 && obj && n.recordId == obj->RecordId;
      });
      if (it == notifies_.end()) return DEV_FAILED;
      notifies_.erase(it);
      return DEV_SUCCESS;
    }
    case BOARD_IOCTL_DMA_OPEN:
      if (p0 > 1) return DEV_DMA_INVALID_CHANNEL;
      // An owner of 0 means the channel is free. A second open is refused even when it comes from
      // the owner.
      if (dmaOwner_[p0] != 0) return DEV_DMA_NOT_OWNED;
      dmaOwner_[p0] = file;
      return DEV_SUCCESS;
    case BOARD_IOCTL_DMA_CLOSE:
      if (p0 > 1) return DEV_DMA_INVALID_CHANNEL;
      if (dmaOwner_[p0] != file) return DEV_DMA_NOT_OWNED;
      if (dmaRunning_[p0]) return DEV_DMA_BUSY;
      dmaOwner_[p0] = 0;
      return DEV_SUCCESS;
    case BOARD_IOCTL_DMA_USER_TRANSFER: {
      if (p0 > 1) return DEV_DMA_INVALID_CHANNEL;
      if (dmaOwner_[p0] != file) return DEV_DMA_NOT_OWNED;
      if (dmaRunning_[p0]) return DEV_DMA_BUSY;
      DmaTransfer t;
      std::memcpy(&t, r.Data, sizeof t);
      if (!t.HostAddress) return DEV_BUFFER_NOT_DESCRIBED;
      startTransfer(static_cast<int>(p0), t, lock);
      return DEV_SUCCESS;
    }
    case BOARD_IOCTL_PREPARE_CAPTURE:
      if (p0 != 0) return DEV_DMA_INVALID_CHANNEL;
      std::memcpy(&prepared_, r.Data, sizeof prepared_);
      if (!prepared_.HostAddress) return DEV_BUFFER_NOT_DESCRIBED;
      preparedValid_ = true;
      return DEV_SUCCESS;
    case BOARD_IOCTL_ARM_CAPTURE:
      if (!preparedValid_) return DEV_FAILED;
      armed_ = true;
      return DEV_SUCCESS;
    case BOARD_IOCTL_SET_MONITOR_EVENT: {
      // The old event is let go before the new handle is looked up, so a bad handle leaves the
      // board with no monitor event.
      monitorEvent_.reset();
      plat::RefStatus st;
      monitorEvent_ = plat::ReferenceAs<plat::EventObject>(reinterpret_cast<plat::HANDLE>(p0), plat::ObjectType::Event,
                                                           &st, plat::kEventModifyState);
      return monitorEvent_ ? 0 : kStatusInvalidHandle;
    }
    case BOARD_IOCTL_RELEASE_MONITOR_EVENT:
      monitorEvent_.reset();
      return DEV_SUCCESS;
    default:
      return DEV_UNKNOWN_REQUEST;
  }
}

// Moves the data at once; the end is signalled unless the script holds it back.
void ScriptedBoard::startTransfer(int ch, const DmaTransfer& t, std::unique_lock<std::mutex>& lock) {
  auto* host = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(t.HostAddress));
  // Added in 64 bits, so 0xFFFFFFF0 + 0x20 cannot wrap to 0x10 and pass. 0x7FFFE0 + 0x20 =
  // 0x800000 just fits. A transfer outside the window moves nothing but ends like the others.
  if (static_cast<std::uint64_t>(t.BoardAddress) + t.ByteCount <= kBar2Bytes) {
    if (t.Flags & kDmaFlagBoardToHost)
      std::memcpy(host, bar2() + t.BoardAddress, t.ByteCount);
    else
      std::memcpy(bar2() + t.BoardAddress, host, t.ByteCount);
  }
  if (transfersNeverEnd) {
    // The data has already moved; the channel merely stays busy, which makes a close or another
    // transfer on it answer DEV_DMA_BUSY.
    dmaRunning_[ch] = true;
    return;
  }
  if (doneSignalsLost) return;
  // The caller holds the lock and gets it back held, but its state may have changed meanwhile.
  lock.unlock();
  signalSources(ch == 0 ? kSourceDma0Done : kSourceDma1Done);
  lock.lock();
}

// Must be called without mutex_ held. It copies the event under the lock and sets it outside.
void ScriptedBoard::fireMonitor() {
  std::shared_ptr<plat::EventObject> ev;
  {
    std::lock_guard lock(mutex_);
    if (!monitorAnswers) return;
    ev = monitorEvent_;
  }
  if (!ev) return;
  if (!signalFromThread) return ev->Set();
  std::lock_guard lock(mutex_);
  threads_.emplace_back([ev] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ev->Set();
  });
}

bool ScriptedBoard::CaptureArmed() {
  std::lock_guard lock(mutex_);
  return armed_;
}

std::uint32_t ScriptedBoard::Window::ReadRegister(std::size_t offset) {
  if (index_ == 2 && offset == 0) {
    std::lock_guard lock(board_->mutex_);
    auto& q = board_->statusReads;
    if (!q.empty()) {
      const std::uint32_t v = q.front();
      // The last value stays in the queue: with 1 and 0 queued, the reads give 1, 0, 0 and so on.
      if (q.size() > 1) q.pop_front();
      return v;
    }
  }
  std::uint32_t v;
  std::memcpy(&v, base_ + offset, 4);
  return v;
}

void ScriptedBoard::Window::WriteRegister(std::size_t offset, std::uint32_t value) {
  std::lock_guard lock(board_->mutex_);
  LogEntry e{};
  e.kind = LogEntry::RegWrite;
  e.window = index_;
  e.offset = offset;
  e.value = value;
  board_->log_.push_back(e);
  std::memcpy(base_ + offset, &value, 4);
  if (index_ != 2 || offset != 0x04) return;
  // The board acts on its commands: a capture runs its prepared transfer, a show-frame raises the
  // monitor interrupt.
  if (value == 0x08 && board_->armed_) {
    // Cleared before the transfer starts, as startTransfer can drop the lock. A second 0x08 does
    // nothing until a capture is prepared and armed again.
    board_->armed_ = false;
    board_->preparedValid_ = false;
    // The mutex is already held by the lock_guard above. The unique_lock adopts it so
    // startTransfer can release it for a while, and release() then hands it back without
    // unlocking, or it would be unlocked twice.
    std::unique_lock relock(board_->mutex_, std::adopt_lock);
    board_->startTransfer(0, board_->prepared_, relock);
    relock.release();
  } else if (value == 0x10) {
    board_->mutex_.unlock();
    board_->fireMonitor();
    // Has to be locked again here, because the lock_guard unlocks it on return.
    board_->mutex_.lock();
  }
}

}  // namespace scripted
