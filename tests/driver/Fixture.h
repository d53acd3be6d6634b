// A booted machine with the driver loaded, on virtual time, and helpers to send request blocks.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoardRequest.h"
#include "drv/Driver.h"
#include "platform/board/machine.h"
#include "platform/kernel/kernel.h"
#include "platform/user/clock.h"
#include "platform/user/devices.h"
#include "platform/user/events.h"
#include "platform/user/regio.h"

extern "C" kern::NTSTATUS DriverEntry(kern::DRIVER_OBJECT* driver, kern::UNICODE_STRING* path);

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::test::UseVirtualTime(true);
    // Every finite wait of these tests expects the interrupt and DPC threads to signal it: a loaded
    // machine must not turn their late arrival into a time-out.
    plat::test::SetVirtualWaitGrace(plat::test::kSignalledWaitGraceMs);
    kern::test::ClearViolations();
    kern::test::ClearDebugOutput();
    kern::test::ClearFailures();
    kern::test::HideAddressProperty(false);
  }
  void TearDown() override {
    for (plat::HANDLE h : handles_) plat::CloseHandle(h);
    handles_.clear();
    system.reset();
    machine.reset();
    kern::test::ClearFailures();
    EXPECT_EQ(kern::test::Violations(), std::vector<std::string>{});
    plat::test::SetVirtualWaitGrace(plat::test::kDefaultVirtualWaitGraceMs);
    plat::test::UseVirtualTime(false);
  }

  void boot(int boards = 1, board::BoardConfig config = {}, bool mcfg = true) {
    board::MachineConfig c;
    c.boards.assign(static_cast<std::size_t>(boards), config);
    c.mcfg = mcfg;
    bootWith(c);
  }
  void bootWith(const board::MachineConfig& c) {
    machine = std::make_shared<board::Machine>(c);
    system = std::make_unique<kern::System>(machine, &DriverEntry);
  }
  // Boots and starts every board.
  void start(int boards = 1, board::BoardConfig config = {}) {
    boot(boards, config);
    for (int i = 0; i < boards; ++i) {
      ASSERT_EQ(system->AddBoard(i), kern::STATUS_SUCCESS);
      ASSERT_EQ(system->StartBoard(i), kern::STATUS_SUCCESS);
    }
  }

  vdx::BoardExtension* ext(int board = 0) {
    return static_cast<vdx::BoardExtension*>(system->FunctionDevice(board)->DeviceExtension);
  }
  board::Board& hw(int board = 0) { return machine->BoardAt(board); }

  plat::HANDLE open(int n) {
    const std::string path = "\\\\.\\VDX4270-" + std::to_string(n);
    plat::HANDLE h = plat::CreateFile(path.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE,
                                      plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, plat::OPEN_EXISTING, 0);
    if (h != plat::INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }
  void close(plat::HANDLE h) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it)
      if (*it == h) {
        handles_.erase(it);
        break;
      }
    plat::CloseHandle(h);
  }

  static BoardRequest block() {
    BoardRequest r;
    std::memset(&r, 0, sizeof r);
    return r;
  }
  // Sends the block; the operating system's side must always be success with 160 bytes.
  BoardRequest send(plat::HANDLE h, std::uint32_t code, BoardRequest r = block()) {
    std::uint32_t returned = 0;
    EXPECT_TRUE(plat::DeviceIoControl(h, code, &r, sizeof r, &r, sizeof r, &returned));
    EXPECT_EQ(returned, sizeof r);
    return r;
  }
  BoardRequest withParams(std::uint64_t p0, std::uint64_t p1 = 0) {
    BoardRequest r = block();
    r.Param0 = p0;
    r.Param1 = p1;
    return r;
  }
  template <class T>
  static BoardRequest withData(std::uint64_t p0, const T& data) {
    BoardRequest r = block();
    r.Param0 = p0;
    std::memcpy(r.Data, &data, sizeof data);
    return r;
  }
  // Polls in real time, for progress that other threads (the kernel's or a test's) make by themselves.
  static bool eventually(const std::function<bool()>& done, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  std::uint32_t reg(plat::HANDLE h, std::uint32_t offset) {
    return static_cast<std::uint32_t>(send(h, BOARD_IOCTL_REGISTER_READ, withParams(offset)).Param1);
  }

  std::shared_ptr<board::Machine> machine;
  std::unique_ptr<kern::System> system;

 private:
  std::vector<plat::HANDLE> handles_;
};
