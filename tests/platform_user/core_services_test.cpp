/*
 * Checks four services of the platform layer in turn: global memory blocks, the clock, CP932 text
 * conversion and message boxes. Several cases switch shared state through test hooks (injected
 * allocation failures, virtual time, the current message box service). Each of these uses its
 * change up or switches it back in its last steps.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/user/clock.h"
#include "platform/user/cp932.h"
#include "platform/user/gmem.h"
#include "platform/user/msgbox.h"

namespace {

TEST(GlobalMemory, BlocksAreZeroedAlignedAndCounted) {
  const std::size_t before = plat::test::LiveGlobalBlocks();
  // 1001 is no multiple of 16, so the size check below shows that the requested size is reported
  // and not a rounded one.
  plat::HGLOBAL h = plat::GlobalAlloc(plat::GHND, 1001);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::GlobalSize(h), 1001u);
  auto* p = static_cast<unsigned char*>(plat::GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
  for (std::size_t i = 0; i < 1001; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(plat::GlobalLockCount(h), 1u);
  // False here means that no lock is left, not that the call failed.
  EXPECT_FALSE(plat::GlobalUnlock(h));
  EXPECT_FALSE(plat::GlobalUnlock(h));  // already unlocked
  EXPECT_EQ(plat::test::LiveGlobalBlocks(), before + 1);
  EXPECT_EQ(plat::GlobalFree(h), nullptr);
  EXPECT_EQ(plat::test::LiveGlobalBlocks(), before);
}

TEST(GlobalMemory, InjectedFailuresHitOnlyTheNextAllocations) {
  plat::test::FailNextGlobalAllocs(2);
  EXPECT_EQ(plat::GlobalAlloc(plat::GHND, 16), nullptr);
  EXPECT_EQ(plat::GlobalAlloc(plat::GHND, 16), nullptr);
  plat::HGLOBAL h = plat::GlobalAlloc(plat::GHND, 16);
  ASSERT_NE(h, nullptr);
  plat::GlobalFree(h);
  EXPECT_EQ(plat::GlobalLock(nullptr), nullptr);
  EXPECT_EQ(plat::GlobalFree(nullptr), nullptr);
}

TEST(Clock, VirtualSleepAdvancesAtOnce) {
  plat::test::UseVirtualTime(true);
  const std::int64_t f = plat::QueryPerformanceFrequency();
  const std::int64_t t0 = plat::QueryPerformanceCounter();
  plat::Sleep(5000);
  const std::int64_t t1 = plat::QueryPerformanceCounter();
  // Multiplying before dividing keeps the integer arithmetic from dropping a fraction of a second.
  EXPECT_EQ((t1 - t0) * 1000 / f, 5000);
  plat::Sleep(0);  // a yield still moves the clock, so polling loops end
  EXPECT_GT(plat::QueryPerformanceCounter(), t1);
  // Still exactly 5000: virtual time began at zero, and the yield moved the clock by less than one
  // millisecond.
  EXPECT_EQ(plat::GetTickCount(), 5000u);
  plat::test::UseVirtualTime(false);
  EXPECT_FALSE(plat::test::IsVirtualTime());
}

TEST(Cp932, RoundTripsJapaneseText) {
  const std::string utf8 = "ゼルモーラ ビューア";
  auto sjis = plat::Utf8ToCp932(utf8);
  ASSERT_TRUE(sjis.has_value());
  EXPECT_EQ(sjis->size(), 19u);  // nine double-byte characters and one space
  EXPECT_TRUE(plat::IsCp932LeadByte(static_cast<unsigned char>((*sjis)[0])));
  auto back = plat::Cp932ToUtf8(*sjis);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, utf8);
}

TEST(Cp932, TextWithoutCp932FormIsAnError) {
  EXPECT_FALSE(plat::Utf8ToCp932("emoji \xF0\x9F\x98\x80").has_value());
  EXPECT_FALSE(plat::Cp932ToUtf8("\x81").has_value());  // a lone lead byte
}

// The limit counts bytes. Limit 2 would end between 0x95 and 0x5C, so only "a" is returned; limit
// 3 takes the whole character.
TEST(Cp932, CutNeverSplitsACharacter) {
  // "表" is 0x95 0x5C: its second byte looks like a backslash.
  const std::string s = "a\x95\x5C" "b";
  struct Case {
    std::size_t limit;
    std::string want;
  } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a\x95\x5C"}, {4, s}, {10, s}};
  for (const auto& c : cases) EXPECT_EQ(plat::Cp932Cut(s, c.limit), c.want) << c.limit;
}

TEST(MessageBoxes, RecordingFakeAnswersFromItsQueueThenTheDefault) {
  plat::RecordingMessageBoxes fake;
  plat::SetMessageBoxService(&fake);
  fake.answers = {plat::MsgResult::No};
  plat::MsgBoxRequest r{"cap", "text", plat::MsgButtons::YesNoCancel, plat::MsgIcon::Exclamation, 2};
  EXPECT_EQ(plat::MessageBoxes().Show(r), plat::MsgResult::No);
  // The one queued answer is used up, so this request gets the default.
  EXPECT_EQ(plat::MessageBoxes().Show(r), plat::MsgResult::Cancel);
  ASSERT_EQ(fake.shown.size(), 2u);
  EXPECT_EQ(fake.shown[0].caption, "cap");
  // The fake is a local object, so it must be unregistered before it goes out of scope.
  plat::SetMessageBoxService(nullptr);
}

}  // namespace
