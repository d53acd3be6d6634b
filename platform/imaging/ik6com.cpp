// Module IK6COM: services on decoded images.
#include <cstring>

#include "platform/imaging/ik6.h"
#include "platform/user/bitmap.h"

extern "C" int IKGetImageType(plat::HGLOBAL image, void* info) {
  if (info == nullptr) return 0;
  // Cleared before the image is looked at, so a refused image leaves zeros in the record instead
  // of old values.
  std::memset(info, 0, sizeof(IKImageInfo));
  // The size is checked first so that the header can be read in full once the block is locked.
  if (plat::GlobalSize(image) < sizeof(plat::BITMAPINFOHEADER)) return 0;
  auto* h = static_cast<const plat::BITMAPINFOHEADER*>(plat::GlobalLock(image));
  if (h == nullptr) return 0;
  IKImageInfo out{};
  out.BitCount = h->biBitCount;
  out.Width = h->biWidth;
  out.Height = h->biHeight;
  out.Colors = h->biBitCount <= 8 ? (1U << h->biBitCount) : 0;
  out.ImageSize = h->biSizeImage;
  plat::GlobalUnlock(image);
  std::memcpy(info, &out, sizeof out);
  return 1;
}

extern "C" int IKFreeMemory(plat::HGLOBAL image) {
  if (image == nullptr) return 0;
  // GlobalFree returns null on success and the handle on failure.
  return plat::GlobalFree(image) == nullptr ? 1 : 0;
}
