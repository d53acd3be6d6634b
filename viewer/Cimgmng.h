// Unit Cimgmng: the image object. Every picture the viewer holds is a CImg that owns one packed DIB in
// one movable global memory block and keeps it locked while it holds it.
#pragma once

#include <cstdint>

#include "Dibutil.h"

class CImg {
 public:
  int Valid = 0;                     // 1 while the image holds a picture
  HGLOBAL hDib = nullptr;            // the owned packed DIB
  std::uint8_t* Bits = nullptr;      // first pixel byte (bottom row) inside the locked block
  BITMAPINFOHEADER Header{};         // copy of the block's header
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  BITMAPINFOHEADER* Info = nullptr;  // start of the locked block

  CImg() = default;
  CImg(const CImg& other);
  CImg& operator=(const CImg& other);
  ~CImg();

  // 0: a new zero-filled picture (the previous one freed first); -1: no memory (or a negative size),
  // the image stays empty.
  int Create(int width, int height, int bitCount);
  // Takes over the block, which becomes the image's property. 0, or -1 for a null block or one that
  // cannot be locked (the image still owns such a block and releases it on Free).
  int Attach(HGLOBAL block);
  // Releases the block; Width, Height, Stride and Header keep the last picture's values. 0.
  int Free();
};
