// A scripted board device for the board API's tests: it registers as \\.\VDX4270-n, answers the
// requests of the library as the driver's contract says, keeps what each handle claimed, and logs every
// request (the block exactly as it arrived), every register write through the board's windows and
// every handle close, in one ordered log. Answers can be forced per control code.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoardRequest.h"
#include "platform/user/devices.h"
#include "platform/user/events.h"
#include "platform/user/regio.h"

namespace scripted {

constexpr std::size_t kBar0Bytes = 0x100;
constexpr std::size_t kBar2Bytes = 0x800000;
constexpr std::size_t kRegBlockBytes = 0x30;

struct LogEntry {
  enum Kind { Request, RegWrite, Close } kind;
  std::uint32_t code = 0;  // control code of a request
  BoardRequest block{};    // as it reached the device
  plat::FileId file = 0;
  int window = 0;  // 0 bridge, 2 board window (register writes)
  std::size_t offset = 0;
  std::uint32_t value = 0;
};

class ScriptedBoard : public plat::Device, public std::enable_shared_from_this<ScriptedBoard> {
 public:
  // Registers \\.\VDX4270-<deviceNumber> and claims the register ranges of both windows.
  static std::shared_ptr<ScriptedBoard> Install(int deviceNumber, std::uint32_t features = 0x0E);
  ~ScriptedBoard() override;
  void Uninstall();

  // Script.
  std::uint32_t version = kDriverVersion;
  int boardsServed = 1;               // boards that a find on this device reports
  bool signalFromThread = false;      // a transfer's done event comes from another thread
  bool transfersNeverEnd = false;     // a transfer starts but never ends (until EndRunningTransfers)
  bool doneSignalsLost = false;       // transfers end, but their done events are never set
  bool monitorAnswers = true;         // the show-frame command is answered by the monitor event
  DeviceKey boardKey{};               // the key a find answers (DeviceNumber filled per find)
  // The next request of `code` is answered with `status` (or not delivered at all).
  void ForceStatus(std::uint32_t code, std::uint32_t status);
  void DropNext(std::uint32_t code);
  // The next request of `code` is answered as usual (to script a failure of a later one).
  void PassNext(std::uint32_t code);

  // Observation.
  std::vector<LogEntry> Log();
  std::vector<LogEntry> Requests();
  std::vector<std::uint32_t> RequestCodes();
  void ClearLog();
  int Closes();
  std::size_t HeldNotifications();
  std::size_t HeldMappings();
  int DmaOwnerCount();
  bool CaptureArmed();
  bool MonitorEventHeld();
  plat::EventObject* MonitorEvent();  // the monitor event the board holds, or null
  void EndRunningTransfers();         // lets transfers that never end finish now (and signals them)

  std::uint8_t* bar0() { return bar0_.data(); }
  std::uint8_t* bar2() { return bar2_.get(); }
  std::uint32_t& reg(std::size_t offset) { return *reinterpret_cast<std::uint32_t*>(bar2() + offset); }
  // Answers to the reads of the board's status register; the last one repeats. Empty: the memory.
  std::deque<std::uint32_t> statusReads;

  bool OnOpen(plat::FileId file) override;
  bool OnControl(plat::FileId file, std::uint32_t code, const void* in, std::size_t inBytes, void* out,
                 std::size_t outBytes, std::size_t* returned) override;
  void OnClose(plat::FileId file) override;

  // Register model of one window.
  class Window : public plat::RegisterModel {
   public:
    Window(ScriptedBoard* board, int index, std::uint8_t* base) : board_(board), index_(index), base_(base) {}
    std::uint32_t ReadRegister(std::size_t offset) override;
    void WriteRegister(std::size_t offset, std::uint32_t value) override;

   private:
    ScriptedBoard* board_;
    int index_;
    std::uint8_t* base_;
  };

 private:
  struct Notify {
    plat::FileId file;
    std::uint64_t address;
    std::uint64_t recordId;
    std::uint8_t sources;
    std::shared_ptr<plat::EventObject> event;
  };
  std::uint32_t answer(plat::FileId file, std::uint32_t code, BoardRequest& r);
  void signalSources(std::uint8_t sources);

  std::string name_;
  std::mutex mutex_;
  std::vector<LogEntry> log_;
  std::map<std::uint32_t, std::deque<std::int64_t>> forced_;  // -1: not delivered, -2: as usual
  std::vector<std::uint8_t> bar0_;
  std::unique_ptr<std::uint8_t[]> bar2_;
  plat::RegisterClaim claim0_ = 0, claim2_ = 0;
  std::vector<Notify> notifies_;
  std::vector<std::pair<plat::FileId, std::uint64_t>> mappings_;
  plat::FileId dmaOwner_[2] = {0, 0};
  bool dmaRunning_[2] = {false, false};
  std::uint64_t nextRecord_ = 0x1000;
  DmaTransfer prepared_{};
  bool preparedValid_ = false;
  bool armed_ = false;
  void startTransfer(int channel, const DmaTransfer& t, std::unique_lock<std::mutex>& lock);
  void fireMonitor();
  std::shared_ptr<plat::EventObject> monitorEvent_;
  std::vector<std::thread> threads_;
  int closes_ = 0;
};

// A block of zeros with the given fields, for comparing byte for byte.
BoardRequest Block(std::uint64_t param0 = 0, std::uint64_t param1 = 0);
// The search key for board n: all ones with DeviceNumber n.
DeviceKey SearchKey(int n);
// The key the scripted board answers a find with (Tag and the library's fields as the driver leaves
// them).
DeviceKey FoundKey(int deviceNumber);

}  // namespace scripted
