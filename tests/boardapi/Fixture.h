// Shared fixture of the board API tests: virtual time, a clean board table, and a check that every
// handle, memory block and device file a test took is given back.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "VDX4270API.h"
#include "boardapi/BoardTable.h"
#include "platform/user/clock.h"
#include "platform/user/devices.h"
#include "platform/user/events.h"
#include "platform/user/gmem.h"
#include "tests/boardapi/ScriptedBoard.h"

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::test::UseVirtualTime(true);
    std::memset(boardapi::g_Boards, 0, sizeof boardapi::g_Boards);
    handles_ = plat::test::LiveHandles();
    blocks_ = plat::test::LiveGlobalBlocks();
  }
  void TearDown() override {
    for (int b = 0; b < 4; ++b) VDX4270_Close(b);
    for (auto& d : boards_) d->Uninstall();
    boards_.clear();
    EXPECT_EQ(plat::test::LiveHandles(), handles_) << "handles left open";
    EXPECT_EQ(plat::test::LiveGlobalBlocks(), blocks_) << "memory blocks left";
    EXPECT_EQ(plat::test::OpenDeviceFiles(), 0u);
    std::memset(boardapi::g_Boards, 0, sizeof boardapi::g_Boards);
    plat::test::SetVirtualWaitGrace(plat::test::kDefaultVirtualWaitGraceMs);
    plat::test::UseVirtualTime(false);
  }
  // For a test whose finite wait another thread signals: on a loaded machine that thread may start late,
  // and the wait must not give up after the short default grace (the fixture restores it).
  static void SignalsComeFromAThread() { plat::test::SetVirtualWaitGrace(plat::test::kSignalledWaitGraceMs); }
  std::shared_ptr<scripted::ScriptedBoard> Install(int n = 0, std::uint32_t features = 0x0E) {
    auto b = scripted::ScriptedBoard::Install(n, features);
    boards_.push_back(b);
    return b;
  }
  static bool SameBytes(const BoardRequest& a, const BoardRequest& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

  std::vector<std::shared_ptr<scripted::ScriptedBoard>> boards_;
  std::size_t handles_ = 0;
  std::size_t blocks_ = 0;
};

// Prints the first differing byte of two blocks.
inline ::testing::AssertionResult BlocksEqual(const BoardRequest& expected, const BoardRequest& actual) {
  const auto* e = reinterpret_cast<const unsigned char*>(&expected);
  const auto* a = reinterpret_cast<const unsigned char*>(&actual);
  for (std::size_t i = 0; i < sizeof(BoardRequest); ++i)
    if (e[i] != a[i])
      return ::testing::AssertionFailure() << "byte " << i << ": expected 0x" << std::hex << int(e[i]) << ", got 0x"
                                           << int(a[i]);
  return ::testing::AssertionSuccess();
}
