#include "Imageproc.h"

#include <algorithm>
#include <cstring>

namespace {

bool usable(const CImg* p) { return p != nullptr && p->Valid && p->Bits != nullptr; }

int bytesPerPixel(const CImg* p) { return p->Header.biBitCount / 8; }

// Truncating mean of two rows, eight bytes at a time.
void meanRow(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    std::uint64_t m = (x & y) + (((x ^ y) >> 1) & kLow7);
    std::memcpy(out + i, &m, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>((a[i] + b[i]) >> 1);
}

template <int B>
void reduceRows(std::uint8_t* d, int dstStride, const std::uint8_t* s, std::size_t srcRowStep, int w,
                int h, int n) {
  const std::size_t step = static_cast<std::size_t>(n) * B;
  for (int r = 0; r < h; ++r, d += dstStride, s += srcRowStep) {
    std::uint8_t* o = d;
    const std::uint8_t* in = s;
    if constexpr (B == 3) {
      // Four-byte moves: the spare byte lands where the next pixel goes and is overwritten by it.
      // Four pixels to twelve bytes in two stores.
      int c = 0;
      for (; c + 4 < w; c += 4, o += 12, in += 4 * step) {
        std::uint32_t a, b, e, f;
        std::memcpy(&a, in, 4);
        std::memcpy(&b, in + step, 4);
        std::memcpy(&e, in + 2 * step, 4);
        std::memcpy(&f, in + 3 * step, 4);
        const std::uint64_t lo = (a & 0xFFFFFFULL) | (std::uint64_t{b} & 0xFFFFFF) << 24 | (std::uint64_t{e} & 0xFFFF) << 48;
        const std::uint32_t hi = ((e >> 16) & 0xFF) | (f & 0xFFFFFF) << 8;
        std::memcpy(o, &lo, 8);
        std::memcpy(o + 8, &hi, 4);
      }
      for (; c + 1 < w; ++c, o += 3, in += step) std::memcpy(o, in, 4);
      if (c < w) std::memcpy(o, in, 3);
    } else {
      for (int c = 0; c < w; ++c, o += B, in += step) std::memcpy(o, in, B);
    }
  }
}

// One stored row of the horizontal pass: pixel 2j copies source pixel j, pixel 2j+1 is the mean of
// source pixels j and j+1, the last source pixel repeats to the end of the destination row.
template <int B>
void enlargeRow(std::uint8_t* d, int dw, const std::uint8_t* s, int w) {
  int jmain = std::min(w - 1, dw / 2);
  for (int j = 0; j < jmain; ++j, d += 2 * B, s += B) {
    for (int k = 0; k < B; ++k) {
      d[k] = s[k];
      d[B + k] = static_cast<std::uint8_t>((s[k] + s[B + k]) >> 1);
    }
  }
  // s now points at source pixel jmain; fill what is left (the repeated last pixel, odd widths).
  for (int x = 2 * jmain; x < dw; ++x, d += B) {
    int j = x / 2;
    if (j < w - 1) {
      const std::uint8_t* p = s + static_cast<std::ptrdiff_t>(j - jmain) * B;
      for (int k = 0; k < B; ++k) d[k] = (x % 2 == 0) ? p[k] : static_cast<std::uint8_t>((p[k] + p[B + k]) >> 1);
    } else {
      const std::uint8_t* p = s + static_cast<std::ptrdiff_t>(w - 1 - jmain) * B;
      std::memcpy(d, p, B);
    }
  }
}

std::uint64_t load8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The 24-bit row of the horizontal pass, four destination pixels per step: eight source bytes and the
// same eight shifted by one pixel give two source pixels and their two means in one truncating average.
void enlargeRow3(std::uint8_t* d, int dw, const std::uint8_t* s, int w) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  int p = 0;
  for (; 6 * p + 11 <= 3 * w && 4 * p + 3 < dw; ++p) {
    const std::uint64_t x = load8(s + 6 * p);
    const std::uint64_t y = load8(s + 6 * p + 3);
    const std::uint64_t m = (x & y) + (((x ^ y) >> 1) & kLow7);  // mean(s0,s1) mean(s1,s2)
    const std::uint64_t lo = (x & 0xFFFFFF) | (m & 0xFFFFFF) << 24 | ((x >> 24) & 0xFFFF) << 48;
    const std::uint32_t hi = static_cast<std::uint32_t>(((x >> 40) & 0xFF) | ((m >> 24) & 0xFFFFFF) << 8);
    std::memcpy(d + 12 * p, &lo, 8);
    std::memcpy(d + 12 * p + 8, &hi, 4);
  }
  for (int x = 4 * p; x < dw; ++x) {
    const int j = x / 2;
    std::uint8_t* o = d + 3 * x;
    if (j < w - 1) {
      const std::uint8_t* a = s + 3 * j;
      for (int k = 0; k < 3; ++k) o[k] = (x % 2 == 0) ? a[k] : static_cast<std::uint8_t>((a[k] + a[3 + k]) >> 1);
    } else {
      std::memcpy(o, s + 3 * (w - 1), 3);
    }
  }
}

template <int B>
void enlarge(CImg* dst, CImg* src) {
  const int w = src->Width, h = src->Height;
  const int dw = dst->Width, dh = dst->Height;
  const std::size_t rowBytes = static_cast<std::size_t>(dw) * B;
  std::uint8_t* base = dst->Bits;
  auto row = [&](int r) { return base + static_cast<std::ptrdiff_t>(r) * dst->Stride; };
  // Horizontal pass into the even stored rows.
  for (int i = 0; i < h && 2 * i < dh; ++i) {
    const std::uint8_t* in = src->Bits + static_cast<std::ptrdiff_t>(i) * src->Stride;
    if constexpr (B == 3) {
      enlargeRow3(row(2 * i), dw, in, w);
    } else {
      enlargeRow<B>(row(2 * i), dw, in, w);
    }
  }
  // Vertical pass: odd rows are means of their neighbours, the top row repeats the one below it, and
  // rows beyond twice the source height (odd destination heights) repeat the last one.
  for (int j = 0; j + 1 < h && 2 * j + 2 < dh; ++j) meanRow(row(2 * j + 1), row(2 * j), row(2 * j + 2), rowBytes);
  const int last = std::min(2 * h - 2, (dh - 1) / 2 * 2);  // top even row of the horizontal pass
  for (int r = last + 1; r < dh; ++r) std::memcpy(row(r), row(last), rowBytes);
}

}  // namespace

int CopyImageRect(CImg* dst, int dx, int dy, CImg* src, int sx, int sy, int w, int h) {
  if (!usable(dst) || !usable(src)) return 0;
  const int bpp = bytesPerPixel(src);
  if (bpp < 1 || dst->Header.biBitCount != src->Header.biBitCount) return -1;
  bool clear = false;
  // A source origin left of or above the picture moves the copy by as much in the destination.
  if (sx < 0) {
    dx -= sx;
    w += sx;
    sx = 0;
    clear = true;
  }
  if (sy < 0) {
    dy -= sy;
    h += sy;
    sy = 0;
    clear = true;
  }
  if (sx + w > src->Width) {
    w = src->Width - sx;
    clear = true;
  }
  if (sy + h > src->Height) {
    h = src->Height - sy;
    clear = true;
  }
  // The part left of or above the destination is not copied.
  if (dx < 0) {
    sx -= dx;
    w += dx;
    dx = 0;
  }
  if (dy < 0) {
    sy -= dy;
    h += dy;
    dy = 0;
  }
  if (dx + w > dst->Width) {
    w = dst->Width - dx;
    if (dx > 0) clear = true;
  }
  if (dy + h > dst->Height) {
    h = dst->Height - dy;
    if (dy > 0) clear = true;
  }
  if (clear) std::memset(dst->Bits, 0, static_cast<std::size_t>(dst->Height) * dst->Stride);
  if (w < 1 || h < 1) return 0;

  const std::size_t bytes = static_cast<std::size_t>(w) * bpp;
  // Storage rows: image row y is stored at height-1-y; the copy walks down the picture, up the storage.
  const std::uint8_t* s = src->Bits + static_cast<std::ptrdiff_t>(src->Height - 1 - sy) * src->Stride +
                          static_cast<std::ptrdiff_t>(sx) * bpp;
  std::uint8_t* d = dst->Bits + static_cast<std::ptrdiff_t>(dst->Height - 1 - dy) * dst->Stride +
                    static_cast<std::ptrdiff_t>(dx) * bpp;
  if (src->Stride == dst->Stride && bytes == static_cast<std::size_t>(src->Stride)) {
    // Whole rows of equal stride are contiguous: one block move.
    std::memcpy(d - static_cast<std::ptrdiff_t>(h - 1) * dst->Stride,
                s - static_cast<std::ptrdiff_t>(h - 1) * src->Stride, bytes * h);
    return 0;
  }
  for (int i = 0; i < h; ++i, s -= src->Stride, d -= dst->Stride) std::memcpy(d, s, bytes);
  return 0;
}

int CopyImageRectBlock(const CopyRectParam& p) {
  return CopyImageRect(p.Dst, p.DstX, p.DstY, p.Src, p.SrcX, p.SrcY, p.Width, p.Height);
}

int Reduce(CImg* dst, CImg* src, int n) {
  if (!usable(dst) || !usable(src) || n < 1) return 0;
  const int bpp = bytesPerPixel(src);
  if (bpp < 1 || bytesPerPixel(dst) != bpp) return 0;
  // The caller sizes the destination; never write past it.
  const int w = std::min(src->Width / n, dst->Width);
  const int h = std::min(src->Height / n, dst->Height);
  if (w < 1 || h < 1) return 0;
  const std::size_t srcStep = static_cast<std::size_t>(n) * src->Stride;
  switch (bpp) {
    case 3: reduceRows<3>(dst->Bits, dst->Stride, src->Bits, srcStep, w, h, n); break;
    case 4: reduceRows<4>(dst->Bits, dst->Stride, src->Bits, srcStep, w, h, n); break;
    case 1: reduceRows<1>(dst->Bits, dst->Stride, src->Bits, srcStep, w, h, n); break;
    default: break;
  }
  return 0;
}

int Enlarge2x(CImg* dst, CImg* src) {
  if (!usable(dst) || !usable(src)) return 0;
  const int bpp = bytesPerPixel(src);
  if (bytesPerPixel(dst) != bpp || src->Width < 1 || src->Height < 1 || dst->Width < 1 || dst->Height < 1)
    return 0;
  switch (bpp) {
    case 3: enlarge<3>(dst, src); break;
    case 4: enlarge<4>(dst, src); break;
    case 1: enlarge<1>(dst, src); break;
    default: break;
  }
  return 0;
}

int ZoomImage(CImg* dst, CImg* src, int zoom) {
  switch (zoom) {
    case 125: return Reduce(dst, src, 8);
    case 250: return Reduce(dst, src, 4);
    case 500: return Reduce(dst, src, 2);
    case 1000:
      *dst = *src;
      return (src->Valid && !dst->Valid) ? -1 : 0;
    case 2000: return Enlarge2x(dst, src);
    case 4000: {
      CImg t1;
      if (t1.Create(2 * src->Width, 2 * src->Height, src->Header.biBitCount) != 0) return -1;
      Enlarge2x(&t1, src);
      return Enlarge2x(dst, &t1);
    }
    case 8000: {
      CImg t1, t2;
      if (t1.Create(2 * src->Width, 2 * src->Height, src->Header.biBitCount) != 0 ||
          t2.Create(4 * src->Width, 4 * src->Height, src->Header.biBitCount) != 0)
        return -1;
      Enlarge2x(&t1, src);
      Enlarge2x(&t2, &t1);
      return Enlarge2x(dst, &t2);
    }
    default: return -1;
  }
}
