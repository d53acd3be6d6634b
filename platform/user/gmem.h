// Movable global memory blocks: the allocator that pictures and decoded images live in. A block that one
// module allocates can be freed by another, since every module uses this one library.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

struct GlobalBlock;
using HGLOBAL = GlobalBlock*;

constexpr unsigned GMEM_FIXED = 0x0000;
constexpr unsigned GMEM_MOVEABLE = 0x0002;
constexpr unsigned GMEM_ZEROINIT = 0x0040;
constexpr unsigned GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// Null when the block cannot be had. Contents are always zero-filled, whatever the flags say.
HGLOBAL GlobalAlloc(unsigned flags, std::size_t bytes);
// Pointer aligned to at least 16 bytes; increments the lock count. Null for a null handle.
void* GlobalLock(HGLOBAL block);
// False once the lock count has reached zero (or for a null handle).
bool GlobalUnlock(HGLOBAL block);
std::size_t GlobalSize(HGLOBAL block);
unsigned GlobalLockCount(HGLOBAL block);
// Null on success, the handle itself when it could not be freed.
HGLOBAL GlobalFree(HGLOBAL block);

namespace test {
// The next `count` allocations fail.
void FailNextGlobalAllocs(int count = 1);
// Blocks allocated and not yet freed, process-wide.
std::size_t LiveGlobalBlocks();
}  // namespace test

}  // namespace plat
