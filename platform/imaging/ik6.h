// Entry points of the imaging modules (C linkage). The viewer binds them at run time by name; tests
// include this header for the record layout.
#pragma once

#include <cstdint>

#include "platform/user/gmem.h"

// What IKGetImageType writes into the caller's 40-byte record.
struct IKImageInfo {
  std::uint16_t BitCount;  // first 16-bit value: bits a pixel
  std::uint16_t Reserved;
  std::int32_t Width;
  std::int32_t Height;  // positive: bottom-up
  std::uint32_t Colors;  // palette entries, 0 above 8 bits
  std::uint32_t ImageSize;
};
static_assert(sizeof(IKImageInfo) <= 40);

#if defined(IK_BUILDING_MODULE)
#define IK_EXPORT __attribute__((visibility("default")))
#else
#define IK_EXPORT
#endif

extern "C" {
// IK6FILE. The file's full path (CP932), then four values and three texts that are accepted and
// ignored. A packed bottom-up DIB in a movable global block that the caller owns, or null when the file
// cannot be decoded whole (JPEG, PNG, TIFF, BMP, recognised by content).
IK_EXPORT plat::HGLOBAL IKFileLoad(const char* path, int, int, int, int, const char*, const char*, const char*);
// IK6COM. Fills the record; 1, or 0 for a null or unusable image.
IK_EXPORT int IKGetImageType(plat::HGLOBAL image, void* info);
// IK6COM. Releases a decoded image; 1, or 0 when it could not be freed.
IK_EXPORT int IKFreeMemory(plat::HGLOBAL image);
}
