// The machine that stands in for the PC with its capture boards: the simulated physical address space,
// the PCI host (configuration mechanism 1 on ports 0xCF8/0xCFC, memory-mapped configuration space with
// its ACPI tables), and per board its configuration space, the 9054 bridge (local configuration
// registers, two DMA engines, serial EEPROM, VPD) and the board logic (register block, two image
// memories, camera input, monitor output, interrupts). The board's timing runs on the platform clock,
// so that a test in virtual time pays nothing for a frame.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/board/physmem.h"

namespace board {

constexpr std::uint16_t kBridgeVendorId = 0x10B5;
constexpr std::uint16_t kBridgeDeviceId = 0x9054;
constexpr std::uint64_t kBar0Bytes = 256;        // local configuration registers
constexpr std::uint64_t kBar1Bytes = 256;        // the same registers in I/O space
constexpr std::uint64_t kBar2Bytes = 0x800000;   // board window: register block and image memories (default)
constexpr std::uint64_t kBoardRegisterBytes = 0x1000;
constexpr std::uint32_t kImageMemory0 = 0x400000;
constexpr std::uint32_t kImageMemory1 = 0x600000;
constexpr std::uint32_t kFrameMs = 33;

struct BoardConfig {
  int lineWidth = 640;                   // 640 or 720
  std::uint32_t chipRevision = 0x0C;     // hard-wired revision register 0x74 (0x0A or 0x0C)
  std::uint8_t pciRevision = 0x0B;       // configuration offset 8
  std::uint16_t subVendorId = 0x10B5;
  std::uint16_t subDeviceId = 0x9054;
  bool imageMemory1 = true;
  bool camera = true;                    // camera capture and ADC present
  bool monitor = true;                   // monitor output and DAC present
  bool cameraSignal = true;              // false: no camera connected, a capture never completes
  bool eepromPresent = true;
  bool eepromWritable = true;
  std::vector<std::uint16_t> eeprom;     // up to 256 words; missing words read 0xFFFF
  bool vpd = true;                       // VPD capability in the configuration space
  bool powerManagement = true;
  bool pmD1 = false, pmD2 = false;
  bool interrupt = true;                 // the board has an interrupt resource
  std::uint32_t dipSwitch = 0;
  std::string monitorSink;               // file that receives every shown frame (raw 32-bit), or empty
  std::uint64_t bar2Bytes = kBar2Bytes;  // a power of two from 8 MB to 256 MB
  bool bar2Prefetchable = false;
};

struct MachineConfig {
  std::vector<BoardConfig> boards;
  bool virtualTime = false;
  bool mcfg = true;  // an ACPI MCFG table and memory-mapped configuration space for bus 0
};

// Reads a machine file (ini). False with a message when it cannot be read or holds nonsense.
//   [Machine]  Boards=0..4 (1), VirtualTime=0|1 (0), Mcfg=0|1 (1)
//   [Board] holds defaults for every board, [Board0] to [Board3] the keys of one board:
//   LineWidth=640|720, ChipRevision (0x0C; 0x0A for AA/AB), PciRevision (0x0B), ImageMemory1=0|1,
//   Eeprom=hex words separated by blanks ("9054 10B5"), EepromPresent, EepromWritable,
//   Camera=pattern|none|absent, Monitor=<file that receives each shown frame>, MonitorOutput=0|1,
//   Interrupt=0|1, DipSwitch, Bar2Megabytes (8), Bar2Prefetchable=0|1.
bool LoadMachineFile(const std::string& path, MachineConfig* config, std::string* error);

struct BarInfo {
  bool present = false;
  bool io = false;
  bool prefetchable = false;
  std::uint64_t base = 0;  // physical address or port
  std::uint64_t bytes = 0;
};

class Machine;

class Board {
 public:
  Board(Machine& machine, int index, const BoardConfig& config);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  int Index() const { return index_; }
  std::uint8_t Bus() const { return 0; }
  std::uint8_t Slot() const { return static_cast<std::uint8_t>(8 + index_); }
  std::uint8_t Function() const { return 0; }
  const BoardConfig& Config() const { return config_; }
  BarInfo Bar(int index) const;
  bool HasInterrupt() const { return config_.interrupt; }
  int InterruptVector() const { return 16 + index_; }
  bool InterruptAsserted();

  std::uint32_t ConfigRead(std::uint32_t offset);  // 32 bits at an aligned offset below 4096
  void ConfigWrite(std::uint32_t offset, std::uint32_t value);

  // Bridge registers by offset, as the BAR 0 window shows them.
  std::uint32_t BridgeRead(std::uint32_t offset);
  void BridgeWrite(std::uint32_t offset, std::uint32_t value);
  // Board register block by offset, as the BAR 2 window shows it.
  std::uint32_t BoardRead(std::uint32_t offset);
  void BoardWrite(std::uint32_t offset, std::uint32_t value);

  std::uint8_t* Bar0Host() const { return bar0_; }
  std::uint8_t* Bar2Host() const { return bar2_; }
  // The board's local memory, whatever the window shows.
  std::uint8_t* LocalMemory() const { return local_; }
  std::uint8_t* ImageMemory(int n) const { return local_ + (n ? kImageMemory1 : kImageMemory0); }
  // Accesses through the BAR 2 window's register page: the register block while the window starts at
  // local address 0, else the local memory it shows.
  std::uint32_t WindowRead(std::uint32_t offset);
  void WindowWrite(std::uint32_t offset, std::uint32_t value);

  // Test controls and observations.
  void HoldDma(bool hold);  // while held, started transfers do not finish
  void SetCameraSignal(bool on);  // without a signal a started capture never completes
  std::vector<std::uint16_t> EepromWords();
  int FramesShown();
  int FramesCaptured();
  std::vector<std::uint8_t> LastShownFrame();
  std::uint32_t Status();
  int Commands(std::uint32_t command);  // how often a command value was written
  std::size_t BusFaults();

  // Drops scheduled work; called when the machine shuts down.
  void Halt();

 private:
  struct Channel {
    bool running = false;
    bool held = false;
    std::uint64_t generation = 0;
  };
  std::uint32_t intcsrLocked();
  bool lineLocked();
  void lineChanged();
  void dmacsrWrite(std::uint32_t value);
  void startChannel(int ch);
  void runChannel(int ch, std::uint64_t generation);
  bool localAccess(std::uint32_t local, std::uint8_t* buf, std::size_t bytes, bool write, bool constant);
  void cntrlWrite(std::uint32_t value);
  void eepromClockEdge(std::uint32_t cntrl);
  void command(std::uint32_t value);
  void finishCapture(std::uint64_t generation);
  void finishMonitor(std::uint64_t generation);
  void resetBridge();
  void applyRemap();
  std::uint32_t eepromDword(std::uint32_t byteOffset);
  void eepromProgram(std::uint32_t word, std::uint16_t value);

  Machine& machine_;
  const int index_;
  BoardConfig config_;
  std::recursive_mutex mutex_;
  std::uint8_t* bar0_ = nullptr;
  std::uint8_t* bar2_ = nullptr;
  std::uint8_t* local_ = nullptr;
  std::uint64_t localBytes_ = 0;
  std::uint64_t windowBase_ = 0;
  int memfd_ = -1;
  std::uint64_t bar0Claim_ = 0, bar2Claim_ = 0;
  std::uint8_t config_space_[4096] = {};
  std::uint32_t bridge_[64] = {};
  std::uint32_t regs_[kBoardRegisterBytes / 4] = {};
  std::uint32_t status_ = 0;
  bool modeActive_ = false;
  bool monitorMode_ = false;
  std::uint64_t frameGeneration_ = 0;
  bool lastLine_ = false;
  Channel channels_[2];
  bool holdDma_ = false;
  // Serial EEPROM state.
  std::vector<std::uint16_t> eeprom_;
  bool eeSelected_ = false;
  bool eeClock_ = false;
  std::uint32_t eeShift_ = 0;
  int eeBits_ = 0;
  enum class Ee { Command, ReadOut, WriteData, Ready } eeState_ = Ee::Command;
  std::uint32_t eeAddress_ = 0;
  std::uint32_t eeOut_ = 0;
  bool eeDo_ = false;
  bool eeWriteEnabled_ = false;
  int framesShown_ = 0, framesCaptured_ = 0;
  std::vector<std::uint8_t> lastShown_;
  std::uint64_t cameraFrame_ = 0;
  std::vector<std::pair<std::uint32_t, int>> commands_;
  std::size_t busFaults_ = 0;
};

class Machine {
 public:
  explicit Machine(const MachineConfig& config);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  PhysicalSpace& Phys() { return phys_; }
  int BoardCount() const { return static_cast<int>(boards_.size()); }
  Board& BoardAt(int i) { return *boards_.at(static_cast<std::size_t>(i)); }
  const MachineConfig& Config() const { return config_; }

  // Configuration space by bus, slot and function: all ones where no function answers.
  std::uint32_t ConfigRead(int bus, int slot, int function, std::uint32_t offset);
  void ConfigWrite(int bus, int slot, int function, std::uint32_t offset, std::uint32_t value);

  // Port space: 0xCF8/0xCFC and the boards' I/O BARs; width 1, 2 or 4.
  std::uint32_t PortRead(std::uint32_t port, int width);
  void PortWrite(std::uint32_t port, int width, std::uint32_t value);

  // The interrupt controller's input: called whenever a board's line may have changed.
  void SetInterruptSink(std::function<void(int vector)> sink);
  void RaiseLine(int vector);

  // Runs `action` on the machine's timing thread after `ms` milliseconds of platform time.
  void Post(std::uint32_t ms, std::function<void()> action);
  // True when no posted action is waiting or running.
  bool Idle();

  static constexpr std::uint64_t kEcamBase = 0xD0000000;
  static constexpr std::uint64_t kFirmwareBase = 0xE0000;
  static constexpr std::uint64_t kRsdpAddress = 0xF0000;

 private:
  void timingLoop();
  void buildFirmware();

  MachineConfig config_;
  PhysicalSpace phys_;
  std::vector<std::unique_ptr<Board>> boards_;
  std::mutex sinkMutex_;
  std::function<void(int)> sink_;
  std::uint32_t cf8_ = 0;
  std::mutex portMutex_;
  std::uint8_t* firmware_ = nullptr;
  std::uint8_t* ecam_ = nullptr;
  std::uint64_t ecamClaim_ = 0;

  struct Job {
    std::int64_t due;
    std::uint64_t seq;
    std::function<void()> action;
  };
  std::mutex jobMutex_;
  std::condition_variable jobCv_;
  std::vector<Job> jobs_;
  std::uint64_t jobSeq_ = 0;
  bool running_ = true;
  bool busy_ = false;
  std::thread timing_;
};

}  // namespace board
