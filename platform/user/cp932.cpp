/*
 * Converts text between CP932 and UTF-8 through iconv, all or nothing, and shortens CP932 strings
 * without splitting a two-byte character.
 */
#include "platform/user/cp932.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace plat {
namespace {
std::optional<std::string> convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> buf(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  bool ok = true;
  while (srcLeft > 0) {
    char* dst = buf.data();
    std::size_t dstLeft = buf.size();
    std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
    // E2BIG only means the buffer is full: its content is already in out, and the loop goes on
    // from the advanced src. Other errors, a character cut off at the end included, fail the whole
    // conversion.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}
}  // namespace

std::optional<std::string> Cp932ToUtf8(std::string_view cp932) { return convert("UTF-8", "CP932", cp932); }
std::optional<std::string> Utf8ToCp932(std::string_view utf8) { return convert("CP932", "UTF-8", utf8); }

std::string Cp932Cut(std::string_view s, std::size_t maxBytes) {
  std::size_t i = 0;
  while (i < s.size()) {
    // With bytes 41 82 A0 and maxBytes 2, the pair would end at 3, so only 41 is kept.
    std::size_t len = IsCp932LeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
    if (i + len > maxBytes) break;
    i += len;
  }
  return std::string(s.substr(0, i));
}

}  // namespace plat
