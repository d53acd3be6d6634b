#include "Cimgmng.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "AppTitle.h"
#include "Env.h"
#include "Imageproc.h"
#include "Main.h"
#include "platform/user/clock.h"
#include "platform/user/cp932.h"
#include "platform/user/msgbox.h"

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

// ---- CImgMng ----

CImgMng ImgMng;

namespace {

constexpr const char* kMsgNoImagesInFolder = "指定フォルダに画像ファイルがありません。フォルダを指定しますか？。";
constexpr const char* kMsgImageMissing = "\n画像ファイルがありません。";
constexpr const char* kMsgImageUnreadable = "\n画像ファイルを正しく読み込めません。";
constexpr const char* kMsgImageNot24Bit = "\n画像ファイルが24ビットカラーではありません。";
constexpr const char* kMsgImageChanged1 = "画像ファイル：";
constexpr const char* kMsgImageChanged2 = "\nパラメータ作成時と画像データが違っているため読み込みません。";
constexpr const char* kMsgImageChanged3 = "\n（パラメータファイルを再作成してください。）";

bool usable(const CImg& p) { return p.Valid && p.Bits != nullptr; }

// A record's text field up to its NUL, never past the field (a record set from outside may lack one).
std::string field(const char* text, std::size_t width) { return std::string(text, strnlen(text, width)); }

// A CP932 text for display: characters without a form become '?', so that a message can still name it.
std::string displayText(const std::string& cp932) {
  if (auto u = plat::Cp932ToUtf8(cp932)) return *u;
  std::string out;
  for (std::size_t i = 0; i < cp932.size();) {
    const std::size_t len =
        plat::IsCp932LeadByte(static_cast<unsigned char>(cp932[i])) && i + 1 < cp932.size() ? 2 : 1;
    auto u = plat::Cp932ToUtf8(std::string_view(cp932).substr(i, len));
    out += u ? *u : std::string("?");
    i += len;
  }
  return out;
}

plat::MsgResult message(const std::string& utf8, plat::MsgButtons buttons) {
  return plat::MessageBoxes().Show({AppTitle(), utf8, buttons, plat::MsgIcon::None, 0});
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool asciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The folder of a parameter file: its path up to the last '/', the root keeping it; a bare name lies in
// the current folder, which is made absolute so that the record keeps a full path.
std::string folderOf(const std::string& prmName) {
  const std::size_t slash = prmName.find_last_of('/');
  if (slash == 0) return "/";
  const std::string dir = slash == std::string::npos ? std::string() : prmName.substr(0, slash);
  if (!dir.empty() && dir[0] == '/') return dir;
  std::string cwd;
  if (char* c = ::getcwd(nullptr, 0)) {
    if (auto s = plat::Utf8ToCp932(c)) cwd = *s;
    std::free(c);
  }
  if (cwd.empty()) return dir.empty() ? std::string(".") : dir;
  return dir.empty() ? cwd : joinPath(cwd, dir);
}

bool isRegularFile(const std::string& cp932) {
  auto utf8 = plat::Cp932ToUtf8(cp932);
  struct stat st;
  return utf8 && !utf8->empty() && ::stat(utf8->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A picture that shares another's pixels: w x h pixels from column x of memory row `row`. It owns
// nothing, so the routines of Imageproc can work on a part of a picture in place. Filled in place: a
// copy of a CImg duplicates pixels, and this one has no block to duplicate.
void part(CImg& v, const CImg& img, int x, int row, int w, int h) {
  v.Header = img.Header;
  v.Header.biWidth = w;
  v.Header.biHeight = h;
  v.Width = w;
  v.Height = h;
  v.Stride = img.Stride;
  v.Bits = img.Bits + static_cast<std::ptrdiff_t>(row) * img.Stride +
           static_cast<std::ptrdiff_t>(x) * (img.Header.biBitCount / 8);
  v.Valid = 1;
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t n) { return a >= 0 ? (a + n - 1) / n : -((-a) / n); }

// The reduction by n of the source rectangle (black outside the picture), sampled straight from the
// picture: what copying the rectangle into a picture of its own and reducing that would give.
void reduceFromSource(CImg* dst, const CImg& src, int sx, int sy, int sw, int sh, int n) {
  const int bpp = src.Header.biBitCount / 8;
  const int w = std::min(sw / n, dst->Width), h = std::min(sh / n, dst->Height);
  if (w < 1 || h < 1) return;
  // Memory row r of the destination samples the rectangle's memory row r * n, which is the picture's
  // memory row base + r * n; column c samples the picture's column sx + c * n.
  const std::int64_t base = static_cast<std::int64_t>(src.Height) - sy - sh;
  auto firstAtLeast = [n](std::int64_t start, std::int64_t limit, int count) {
    // The first index i in 0..count with start + i * n >= limit.
    return static_cast<int>(std::clamp<std::int64_t>(ceilDiv(limit - start, n), 0, count));
  };
  const int r0 = firstAtLeast(base, 0, h), r1 = std::max(r0, firstAtLeast(base, src.Height, h));
  const int c0 = firstAtLeast(sx, 0, w), c1 = std::max(c0, firstAtLeast(sx, src.Width, w));
  for (int r = 0; r < h; ++r) {
    std::uint8_t* row = dst->Bits + static_cast<std::ptrdiff_t>(r) * dst->Stride;
    if (r < r0 || r >= r1 || c0 == c1) {
      std::memset(row, 0, static_cast<std::size_t>(w) * bpp);
      continue;
    }
    std::memset(row, 0, static_cast<std::size_t>(c0) * bpp);
    std::memset(row + static_cast<std::size_t>(c1) * bpp, 0, static_cast<std::size_t>(w - c1) * bpp);
  }
  if (r1 > r0 && c1 > c0) {
    CImg d, s;
    part(d, *dst, c0, r0, c1 - c0, r1 - r0);
    part(s, src, static_cast<int>(sx + static_cast<std::int64_t>(c0) * n),
         static_cast<int>(base + static_cast<std::int64_t>(r0) * n), (c1 - c0) * n, (r1 - r0) * n);
    Reduce(&d, &s, n);
  }
}

void clearPixels(CImg* img) { std::memset(img->Bits, 0, static_cast<std::size_t>(img->Height) * img->Stride); }

}  // namespace

std::string StackImagePath(const char* folder, const char* name) {
  const std::string exact = joinPath(folder, name);
  if (IsFileFound(exact.c_str())) return exact;
  auto dir = plat::Cp932ToUtf8(folder);
  auto want = plat::Cp932ToUtf8(name);
  if (!dir || !want) return exact;
  DIR* d = ::opendir(dir->empty() ? "/" : dir->c_str());
  if (d == nullptr) return exact;
  // Of several entries that differ only in case, the first in byte order, whatever the directory order.
  std::string best;
  while (dirent* e = ::readdir(d)) {
    const std::string_view entry(e->d_name);
    if (asciiEqualNoCase(entry, *want) && (best.empty() || entry < best)) best = entry;
  }
  ::closedir(d);
  if (best.empty()) return exact;
  auto sjis = plat::Utf8ToCp932(best);
  return sjis ? joinPath(folder, *sjis) : exact;
}

int CImgMng::LoadImageSet(const char* prmFileName) {
  if (prmFileName != nullptr) {
    PrmRecord scratch;
    if (ReadPrmFile(prmFileName, &scratch) != 0) return -1;
    Prm = scratch;
  }
  CImgMngUi* ui = MainForm;
  if (ui) ui->SetProgressLabel("");
  OverviewImg.Free();
  for (CImg& img : Img) img.Free();
  if (ui) ui->ShowProgressPanel(true);
  if (pEnv) pEnv->AbortLoad = 0;
  // A record set from outside is not checked: never more images than there are slots.
  Count = std::clamp<int>(Prm.ImageCount, 0, PrmMaxImages);
  if (ui) {
    ui->SetProgressMax(Count);
    ui->SetProgressPosition(0);
    ui->ProcessMessages();
  }
  auto fail = [&] {
    if (ui) ui->ShowProgressPanel(false);
    return -1;
  };

  int result = 0;
  if (prmFileName != nullptr) {
    const std::string first = field(Prm.FileName[0], PrmPathSize);
    const std::string own = folderOf(prmFileName);
    bool found = IsFileFound(StackImagePath(own.c_str(), first.c_str()).c_str()) &&
                 SetPrmFolder(&Prm, own.c_str()) == 0;
    while (!found) {
      Prm.Folder[PrmPathSize - 1] = '\0';
      if (IsFileFound(StackImagePath(Prm.Folder, first.c_str()).c_str())) break;
      if (message(kMsgNoImagesInFolder, plat::MsgButtons::YesNo) != plat::MsgResult::Yes) return fail();
      if (BrowseFolder(ui ? ui->OwnerWindow() : nullptr, Prm.Folder) != 0) return fail();
      result = 1;
    }
  }
  Prm.Folder[PrmPathSize - 1] = '\0';

  if (ui) {
    ui->SetTitleText(field(Prm.Title, PrmTitleSize).c_str());
    ui->SetCommentText(field(Prm.Comment, PrmCommentSize).c_str());
    ui->FillMarkGrid(Prm.Mark);
  }

  int n = 0;
  for (; n < Count; ++n) {
    if (pEnv && pEnv->AbortLoad) {
      result = 99;
      break;
    }
    const std::string name = field(Prm.FileName[n], PrmPathSize);
    const std::string path = StackImagePath(Prm.Folder, name.c_str());
    if (LoadImage(path.c_str(), n) == 0) {
      char fingerprint[9];
      MakeImageFingerprint(path.c_str(), fingerprint);
      if (field(Prm.Fingerprint[n], PrmFingerprintSize) != fingerprint) {
        message(kMsgImageChanged1 + displayText(name) + kMsgImageChanged2 + kMsgImageChanged3,
                plat::MsgButtons::Ok);
        Img[n].Free();
      }
    }
    if (ui) {
      ui->SetProgressPosition(n + 1);
      const std::string label = std::to_string(n + 1) + "/" + std::to_string(Count);
      ui->SetProgressLabel(label.c_str());
      ui->ProcessMessages();
    }
  }
  Count = n;

  plat::Sleep(1000);
  if (ui) ui->ShowProgressPanel(false);
  return result;
}

int CImgMng::LoadImage(const char* path, int index) {
  if (index < 0 || index >= PrmMaxImages || path == nullptr) return -1;
  const std::string name = displayText(field(Prm.FileName[index], PrmPathSize));
  if (!isRegularFile(path)) {
    message(name + kMsgImageMissing, plat::MsgButtons::Ok);
    return -1;
  }
  // An empty slot of the binding (a missing module) reads as an image that cannot be decoded.
  IKFileLoadProc load = ImageDuzFileLoad();
  IKGetImageTypeProc type = ImageDuzGetImageType();
  plat::HGLOBAL image = load ? load(path, 0, 0, 0, 0, "", "", "") : nullptr;
  if (image == nullptr || type == nullptr) {
    if (image != nullptr) plat::GlobalFree(image);
    message(name + kMsgImageUnreadable, plat::MsgButtons::Ok);
    return -3;
  }
  unsigned char info[40] = {};
  type(image, info);
  std::uint16_t bits;
  std::memcpy(&bits, info, sizeof bits);
  if (bits != 24) {
    if (IKFreeMemoryProc release = ImageDuzFreeMemory()) release(image);
    else plat::GlobalFree(image);
    message(name + kMsgImageNot24Bit, plat::MsgButtons::Ok);
    return -4;
  }
  if (Img[index].Attach(image) != 0) {
    Img[index].Free();
    message(name + kMsgImageUnreadable, plat::MsgButtons::Ok);
    return -3;
  }
  return 0;
}

int CImgMng::MakeOverview(int step) {
  const CImg& src = Img[0];
  if (!usable(src)) {
    OverviewImg.Free();
    return 99;
  }
  if (step < 1) {
    OverviewImg.Free();
    return -1;
  }
  const int bits = src.Header.biBitCount;
  if (OverviewImg.Create(src.Width / step, src.Height / step, bits) != 0) return -1;
  const int bpp = bits / 8;
  const std::size_t pixelStep = static_cast<std::size_t>(step) * bpp;
  for (int r = 0; r < OverviewImg.Height; ++r) {
    const std::uint8_t* s = src.Bits + static_cast<std::ptrdiff_t>(r) * step * src.Stride;
    std::uint8_t* d = OverviewImg.Bits + static_cast<std::ptrdiff_t>(r) * OverviewImg.Stride;
    for (int c = 0; c < OverviewImg.Width; ++c, s += pixelStep, d += bpp) std::memcpy(d, s, bpp);
  }
  return 0;
}

int CImgMng::GetOverviewImage(CImg** image) {
  if (image) *image = &OverviewImg;
  return 0;
}

int CImgMng::GetImageSize(int index, int* width, int* height) {
  if (index < 0 || index >= Count || index >= PrmMaxImages) return -1;
  if (width) *width = Img[index].Width;
  if (height) *height = Img[index].Height;
  return 0;
}

int CImgMng::SetSrcOrigin(int x, int y) {
  SrcLeft = x;
  SrcTop = y;
  return 0;
}

int CImgMng::SetSrcExtent(int width, int height) {
  SrcWidth = width;
  SrcHeight = height;
  return 0;
}

int CImgMng::SetZoom(int perMille) {
  Zoom = perMille;
  return 0;
}

int CImgMng::SetFocus(int index) {
  Focus = index;
  return 0;
}

int CImgMng::MakeViewImage(CImg* destination) {
  if (destination == nullptr || !usable(*destination)) return -1;
  if (Focus < 0 || Focus >= PrmMaxImages || !usable(Img[Focus])) {
    clearPixels(destination);
    return 99;
  }
  CImg& src = Img[Focus];
  if (destination->Header.biBitCount != src.Header.biBitCount || src.Header.biBitCount < 8) return -1;
  const int sx = SrcLeft, sy = SrcTop, sw = SrcWidth, sh = SrcHeight;
  switch (Zoom) {
    case 1000:
      CopyImageRectBlock({destination, 0, 0, &src, sx, sy, sw, sh});
      return 0;
    case 125:
    case 250:
    case 500:
      if (sw > 0 && sh > 0) reduceFromSource(destination, src, sx, sy, sw, sh, 1000 / Zoom);
      return 0;
    case 2000:
    case 4000:
    case 8000: {
      if (sw <= 0 || sh <= 0) return 0;
      // Only the rectangle's bottom-left part that reaches the destination is enlarged: the columns and
      // stored rows the 2x steps read, with a margin for the edge repeats of the intermediate steps.
      const int f = Zoom / 1000;
      const int w = std::min(sw, destination->Width / f + 4);
      const int h = std::min(sh, destination->Height / f + 4);
      CImg rect;
      if (rect.Create(w, h, src.Header.biBitCount) != 0 ||
          CopyImageRectBlock({&rect, 0, 0, &src, sx, sy + sh - h, w, h}) != 0 ||
          ZoomImage(destination, &rect, Zoom) != 0) {
        clearPixels(destination);
        return -1;
      }
      return 0;
    }
    default:
      // A zoom the view does not know (a foreign value from a mark) leaves the view as it was.
      return 0;
  }
}

int CImgMng::FreeAll() {
  for (CImg& img : Img) img.Free();
  Count = 0;
  return 0;
}

int CImgMng::AddMark(const MarkRecord* mark) {
  const int k = GetFreeMarkNo();
  if (k < 0 || mark == nullptr) return 99;
  std::memcpy(&Prm.Mark[k], mark, sizeof(MarkRecord));
  Prm.Mark[k].Used = 1;
  return 0;
}

int CImgMng::GetFreeMarkNo() {
  for (int k = 0; k < PrmMarkCount; ++k)
    if (Prm.Mark[k].Used == 0) return k;
  return -1;
}

int CImgMng::SavePrm(const char* fileName) {
  unsigned char bytes[PrmRecordSize];
  EncodePrmRecord(Prm, bytes);
  return WriteFileData(fileName, bytes, sizeof bytes);
}

int CImgMng::SetPrm(const PrmRecord* record) {
  if (record) std::memcpy(&Prm, record, sizeof Prm);
  return 0;
}

int CImgMng::GetPrm(PrmRecord* record) {
  if (record) std::memcpy(record, &Prm, sizeof Prm);
  return 0;
}
