// Register access. Every 32-bit access to a board window goes through these functions. An address
// inside a range that a device model has claimed reaches the model (one call per access, so a command
// written twice is two commands); any other address is a plain volatile access of that memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace plat {

std::uint32_t RegRead32(const volatile void* address);
void RegWrite32(volatile void* address, std::uint32_t value);
// Buffer forms: `count` 32-bit accesses at consecutive addresses.
void RegReadBuffer32(const volatile void* address, std::uint32_t* buffer, std::size_t count);
void RegWriteBuffer32(volatile void* address, const std::uint32_t* buffer, std::size_t count);

class RegisterModel {
 public:
  virtual ~RegisterModel() = default;
  // `offset` is the byte offset from the start of the claimed range.
  virtual std::uint32_t ReadRegister(std::size_t offset) = 0;
  virtual void WriteRegister(std::size_t offset, std::uint32_t value) = 0;
};

using RegisterClaim = std::uint64_t;  // non-zero
// Claims [base, base + bytes) for the model; 0 when the range overlaps a claimed one.
RegisterClaim ClaimRegisterRange(const volatile void* base, std::size_t bytes,
                                 std::shared_ptr<RegisterModel> model);
void ReleaseRegisterRange(RegisterClaim claim);

}  // namespace plat
