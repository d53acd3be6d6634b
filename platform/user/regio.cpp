/*
 * Routes 32-bit register accesses either to a device model or to memory. Each access looks its
 * address up in a shared table of claimed ranges; a hit calls the model with the offset, a miss
 * touches the address directly. One mutex guards the table, and an atomic count beside it lets
 * accesses skip the lock while nothing is claimed.
 */
#include "platform/user/regio.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace plat {
namespace {
struct Claim {
  RegisterClaim id;
  std::uintptr_t base;
  std::size_t bytes;
  std::shared_ptr<RegisterModel> model;
};
std::mutex g_mutex;
std::vector<Claim> g_claims;
// Mirrors g_claims.size() and is updated under g_mutex after each change to the table.
std::atomic<std::size_t> g_claimCount{0};
// Starts at 1 because 0 is the answer for a refused claim.
RegisterClaim g_nextId = 1;

// The model that owns the address, or null; the model is called outside the lock.
std::shared_ptr<RegisterModel> find(const volatile void* address, std::size_t* offset) {
  if (g_claimCount.load(std::memory_order_acquire) == 0) return nullptr;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  std::lock_guard lock(g_mutex);
  for (const Claim& c : g_claims) {
    // Subtracting avoids computing an end address: with base 0x1000 and 0x100 bytes, 0x10FC
    // matches at offset 0xFC and 0x1100 does not.
    if (a >= c.base && a - c.base < c.bytes) {
      *offset = a - c.base;
      // Returning a shared_ptr copy keeps the model alive through the call even if its claim is
      // released meanwhile.
      return c.model;
    }
  }
  return nullptr;
}
}  // namespace

std::uint32_t RegRead32(const volatile void* address) {
  std::size_t offset;
  if (auto m = find(address, &offset)) return m->ReadRegister(offset);
  return *static_cast<const volatile std::uint32_t*>(address);
}

void RegWrite32(volatile void* address, std::uint32_t value) {
  std::size_t offset;
  if (auto m = find(address, &offset)) return m->WriteRegister(offset, value);
  *static_cast<volatile std::uint32_t*>(address) = value;
}

void RegReadBuffer32(const volatile void* address, std::uint32_t* buffer, std::size_t count) {
  auto p = static_cast<const volatile std::uint32_t*>(address);
  // Every word is looked up by itself, so a run may cross from a claimed range into plain memory.
  for (std::size_t i = 0; i < count; ++i) buffer[i] = RegRead32(p + i);
}

void RegWriteBuffer32(volatile void* address, const std::uint32_t* buffer, std::size_t count) {
  auto p = static_cast<volatile std::uint32_t*>(address);
  for (std::size_t i = 0; i < count; ++i) RegWrite32(p + i, buffer[i]);
}

RegisterClaim ClaimRegisterRange(const volatile void* base, std::size_t bytes,
                                 std::shared_ptr<RegisterModel> model) {
  if (!model || bytes == 0) return 0;
  const auto b = reinterpret_cast<std::uintptr_t>(base);
  std::lock_guard lock(g_mutex);
  // Half-open ranges overlap when each starts before the other ends; a range starting at 0x1100
  // may follow one that ends there.
  for (const Claim& c : g_claims)
    if (b < c.base + c.bytes && c.base < b + bytes) return 0;
  const RegisterClaim id = g_nextId++;
  g_claims.push_back({id, b, bytes, std::move(model)});
  g_claimCount.store(g_claims.size(), std::memory_order_release);
  return id;
}

void ReleaseRegisterRange(RegisterClaim claim) {
  std::shared_ptr<RegisterModel> keep;  // dropped after the lock
  std::lock_guard lock(g_mutex);
  for (auto it = g_claims.begin(); it != g_claims.end(); ++it) {
    if (it->id == claim) {
      keep = std::move(it->model);
      g_claims.erase(it);
      break;
    }
  }
  g_claimCount.store(g_claims.size(), std::memory_order_release);
}

}  // namespace plat
