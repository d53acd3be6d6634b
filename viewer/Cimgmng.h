// Unit Cimgmng: the image object and the image-set manager. Every picture the viewer holds is a CImg
// that owns one packed DIB in one movable global memory block and keeps it locked while it holds it; the
// one manager, ImgMng, holds the open stack's images, its record and the view's parameters.
#pragma once

#include <cstdint>
#include <string>

#include "Dibutil.h"
#include "Fileio.h"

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

// What the manager needs of the main window while it loads; the main window implements it, tests use a
// fake. Texts are CP932.
class CImgMngUi {
 public:
  virtual ~CImgMngUi() = default;
  virtual void ShowProgressPanel(bool show) = 0;
  virtual void SetProgressMax(int max) = 0;
  virtual void SetProgressPosition(int position) = 0;
  virtual void SetProgressLabel(const char* cp932) = 0;  // "" clears it
  virtual void ProcessMessages() = 0;                    // let pending window messages run
  virtual void SetTitleText(const char* cp932) = 0;
  virtual void SetCommentText(const char* cp932) = 0;
  virtual void FillMarkGrid(const MarkRecord* marks /* the ten slots */) = 0;
  virtual void* OwnerWindow() = 0;  // owner of the folder browser (may be null)
};

// The open stack: slot k holds the image of focus index k (an empty slot renders black).
class CImgMng {
 public:
  CImg Img[PrmMaxImages];
  CImgMngUi* MainForm = nullptr;
  int Count = 0;
  PrmRecord Prm{};
  int Focus = 0;
  int Zoom = 1000;
  int SrcLeft = 0, SrcTop = 0, SrcWidth = 0, SrcHeight = 0;
  CImg OverviewImg;

  // Loads the stack of a parameter file (null: of Prm as SetPrm left it, from its stored folder). 0
  // loaded; 1 loaded after the user chose another image folder; 99 aborted by the user; -1 failed
  // (after a message).
  int LoadImageSet(const char* prmFileName);
  // Decodes one image into the slot. 0; -1 file missing, -3 not decodable, -4 not 24-bit (each after a
  // message).
  int LoadImage(const char* path, int index);
  // The overview: image 0 sub-sampled by step. 0; 99 without image 0 (emptied); -1 when its memory
  // cannot be had or the step is below 1 (left empty).
  int MakeOverview(int step);
  int GetOverviewImage(CImg** image);
  // 0 and the slot's last size for 0 <= index < Count, else -1 with the outputs untouched.
  int GetImageSize(int index, int* width, int* height);
  int SetSrcOrigin(int x, int y);
  int SetSrcExtent(int width, int height);
  int SetZoom(int perMille);
  int SetFocus(int index);
  // Renders the source rectangle of slot Focus at Zoom into the destination (the view's size, the
  // slot's bit count). 0; 99 when the slot is empty (the destination black); -1 when memory for the
  // render cannot be had (the destination black) or the destination holds no picture of the slot's
  // bit count (nothing written).
  int MakeViewImage(CImg* destination);
  int FreeAll();
  // Copies the mark into the first free slot and marks it used: 0, or 99 when all ten are used.
  int AddMark(const MarkRecord* mark);
  int GetFreeMarkNo();  // 0 to 9, or -1
  int SavePrm(const char* fileName);
  int SetPrm(const PrmRecord* record);
  int GetPrm(PrmRecord* record);
};

extern CImgMng ImgMng;

// The image file of a stack: folder and name joined with '/', the name looked up exactly, then
// case-insensitively among the folder's entries (records written on Windows). The exact join when
// neither finds it. CP932.
std::string StackImagePath(const char* folder, const char* name);
