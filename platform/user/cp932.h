// CP932 text: the encoding of every 8-bit string in records, ini files and the registry stand-in.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Empty optional when the input is not valid in the source encoding or has no form in the target.
std::optional<std::string> Cp932ToUtf8(std::string_view cp932);
std::optional<std::string> Utf8ToCp932(std::string_view utf8);

// First byte of a two-byte CP932 character.
constexpr bool IsCp932LeadByte(unsigned char c) {
  return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// The longest prefix of at most maxBytes bytes that ends on a character boundary.
std::string Cp932Cut(std::string_view cp932, std::size_t maxBytes);

}  // namespace plat
