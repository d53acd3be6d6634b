// Unit Imageproc: the detail view's pixel work. Rectangle copies with clipping and power-of-two scaling
// of CImg pictures; the caller creates every destination with the right size. Coordinates count y from
// the top; rows are stored bottom row first.
#pragma once

#include "Cimgmng.h"

struct CopyRectParam {
  CImg* Dst;
  int DstX;
  int DstY;
  CImg* Src;
  int SrcX;
  int SrcY;
  int Width;
  int Height;
};

// Copies the source rectangle (sx, sy, w, h) to (dx, dy) of the destination. Where the rectangle reaches
// outside the source, the whole destination is cleared first so that black shows around the copy.
// 0; -1 (nothing written) when the pictures differ in bit count or have less than 8 bits a pixel.
int CopyImageRect(CImg* dst, int dx, int dy, CImg* src, int sx, int sy, int w, int h);
int CopyImageRectBlock(const CopyRectParam& p);
// zoom in per mille: 125, 250, 500 reduce; 1000 copies; 2000, 4000, 8000 enlarge. -1 for any other
// zoom or when a temporary (or the copy) cannot be allocated; the destination is then unchanged (for
// 1000 it is left empty).
int ZoomImage(CImg* dst, CImg* src, int zoom);
// Keeps every n-th pixel of every n-th stored row, starting at the bottom row's first pixel.
int Reduce(CImg* dst, CImg* src, int n);
// Doubles both sizes; new pixels are truncated means of their neighbours.
int Enlarge2x(CImg* dst, CImg* src);
