/*
 * Hands out zero-filled heap blocks behind a small header that holds the magic value, lock count
 * and requested size. GlobalLock only counts and returns the data pointer, which stays the same
 * until GlobalFree. Failure injection and the live-block count are process-wide atomics.
 */
#include "platform/user/gmem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace plat {

struct GlobalBlock {
  std::uint32_t magic;
  std::atomic<unsigned> locks;
  std::size_t size;
  void* data;
};

namespace {
constexpr std::uint32_t kMagic = 0x474D454D;  // "GMEM"
std::atomic<int> g_failNext{0};
std::atomic<std::size_t> g_live{0};

bool valid(HGLOBAL b) { return b != nullptr && b->magic == kMagic; }
}  // namespace

HGLOBAL GlobalAlloc(unsigned /*flags*/, std::size_t bytes) {
  int pending = g_failNext.load();
  while (pending > 0) {
    // Each refused call uses up one armed failure; a lost race reloads pending and tries again.
    if (g_failNext.compare_exchange_weak(pending, pending - 1)) return nullptr;
  }
  // A zero-size request still gets a lockable block.
  std::size_t rounded = (bytes + 15) & ~static_cast<std::size_t>(15);
  // The rounding wrapped around near the top of size_t.
  if (rounded < bytes) return nullptr;
  // aligned_alloc() gets a multiple of 16: 20 bytes become 32 and 0 become 16, while GlobalSize
  // still reports the request.
  if (rounded == 0) rounded = 16;
  void* data = std::aligned_alloc(16, rounded);
  if (data == nullptr) return nullptr;
  std::memset(data, 0, rounded);
  auto* b = new (std::nothrow) GlobalBlock{kMagic, {0}, bytes, data};
  if (b == nullptr) {
    std::free(data);
    return nullptr;
  }
  ++g_live;
  return b;
}

void* GlobalLock(HGLOBAL b) {
  if (!valid(b)) return nullptr;
  ++b->locks;
  return b->data;
}

bool GlobalUnlock(HGLOBAL b) {
  if (!valid(b)) return false;
  unsigned n = b->locks.load();
  while (n > 0) {
    // With two locks held, the first unlock returns true and the second false.
    if (b->locks.compare_exchange_weak(n, n - 1)) return n - 1 > 0;
  }
  return false;
}

std::size_t GlobalSize(HGLOBAL b) { return valid(b) ? b->size : 0; }

unsigned GlobalLockCount(HGLOBAL b) { return valid(b) ? b->locks.load() : 0; }

HGLOBAL GlobalFree(HGLOBAL b) {
  if (b == nullptr) return nullptr;
  if (!valid(b)) return b;
  b->magic = 0;
  // The lock count is not consulted, so pointers from GlobalLock end here.
  std::free(b->data);
  delete b;
  --g_live;
  return nullptr;
}

namespace test {
void FailNextGlobalAllocs(int count) { g_failNext = count; }
std::size_t LiveGlobalBlocks() { return g_live.load(); }
}  // namespace test

}  // namespace plat
