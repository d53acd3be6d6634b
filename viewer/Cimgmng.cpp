#include "Cimgmng.h"

#include <cstring>

// ---- CImg ----

CImg::CImg(const CImg& other) { *this = other; }

CImg::~CImg() { Free(); }

int CImg::Free() {
  if (hDib != nullptr) {
    if (Info != nullptr) plat::GlobalUnlock(hDib);
    plat::GlobalFree(hDib);
  }
  hDib = nullptr;
  Bits = nullptr;
  Info = nullptr;
  Valid = 0;
  return 0;
}

int CImg::Create(int width, int height, int bitCount) {
  Free();
  if (width < 0 || height < 0 || bitCount < 0) return -1;
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<std::uint16_t>(bitCount);
  h.biCompression = plat::BI_RGB;
  int entries = DibPaletteEntries(&h);
  std::int64_t stride = (static_cast<std::int64_t>(bitCount) * width + 31) / 32 * 4;
  std::int64_t image = stride * height;
  if (image > UINT32_MAX || stride > INT32_MAX) return -1;
  h.biSizeImage = static_cast<std::uint32_t>(image);
  h.biClrUsed = h.biClrImportant = static_cast<std::uint32_t>(entries);

  HGLOBAL block = plat::GlobalAlloc(plat::GHND, static_cast<std::size_t>(entries) * 4 + sizeof h +
                                                    static_cast<std::size_t>(image) + 16);
  if (block == nullptr) return -1;
  auto* info = static_cast<BITMAPINFOHEADER*>(plat::GlobalLock(block));
  if (info == nullptr) {
    plat::GlobalFree(block);
    return -1;
  }
  std::memcpy(info, &h, sizeof h);
  if (entries > 0) {
    auto* pal = reinterpret_cast<plat::RGBQUAD*>(info + 1);
    int step = 255 / (entries - 1);
    for (int i = 0; i < entries; ++i) {
      auto v = static_cast<std::uint8_t>(i * step);
      pal[i] = {v, v, v, 0};
    }
  }
  hDib = block;
  Info = info;
  Header = h;
  Width = width;
  Height = height;
  Stride = static_cast<int>(stride);
  Bits = DibBitsPtr(info);
  Valid = 1;
  return 0;
}

int CImg::Attach(HGLOBAL block) {
  Free();
  if (block == nullptr) return -1;
  hDib = block;
  DibCopyHeader(block, &Header);
  if (DibLockInfo(block, &Width, &Height, &Stride, &Info, &Bits) != 0) {
    Info = nullptr;
    Bits = nullptr;
    return -1;
  }
  Valid = 1;
  return 0;
}

CImg& CImg::operator=(const CImg& other) {
  if (this == &other) return *this;
  Free();
  Header = other.Header;
  Width = other.Width;
  Height = other.Height;
  Stride = other.Stride;
  if (!other.Valid || other.hDib == nullptr) return *this;
  // A failed duplication leaves an empty picture, never a valid one without pixels.
  HGLOBAL copy = DibDuplicate(other.hDib);
  if (copy == nullptr) return *this;
  if (DibLockInfo(copy, nullptr, nullptr, nullptr, &Info, &Bits) != 0) {
    plat::GlobalFree(copy);
    Info = nullptr;
    Bits = nullptr;
    return *this;
  }
  hDib = copy;
  Valid = 1;
  return *this;
}
