// Module IK6FILE: the image file loader.
#include <string>

#include "platform/imaging/dibblock.h"
#include "platform/imaging/ik6.h"
#include "platform/user/cp932.h"

extern "C" plat::HGLOBAL IKFileLoad(const char* path, int, int, int, int, const char*, const char*, const char*) {
  if (path == nullptr || *path == '\0') return nullptr;
  // Callers pass CP932 text; the file system takes UTF-8.
  std::optional<std::string> name = plat::Cp932ToUtf8(path);
  if (!name) return nullptr;
  std::vector<std::uint8_t> file;
  if (!ik::ReadFile(*name, file) || file.size() < 8) return nullptr;
  // The content decides the format, whatever the file is called.
  const std::uint8_t* p = file.data();
  if (p[0] == 0xFF && p[1] == 0xD8) return ik::DecodeJpeg(file);
  if (p[0] == 0x89 && p[1] == 'P' && p[2] == 'N' && p[3] == 'G') return ik::DecodePng(file);
  if (p[0] == 'B' && p[1] == 'M') return ik::DecodeBmp(file);
  if ((p[0] == 'I' && p[1] == 'I' && (p[2] == 42 || p[2] == 43) && p[3] == 0) ||
      (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && (p[3] == 42 || p[3] == 43))) {
    file.clear();
    file.shrink_to_fit();
    return ik::DecodeTiff(*name);
  }
  return nullptr;
}
