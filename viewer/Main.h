// Unit Main.
#pragma once

#include "platform/user/gmem.h"
#include "platform/user/module.h"

// ---- Imaging toolkit binding ----
// The toolkit's modules are loaded by file name when the main window is created and released when it
// closes. Of what is looked up, the image loader calls three entry points; a load must test each slot
// and treat an empty one as an image that cannot be read.

// (file path, four zero values, three empty texts): the decoded packed DIB, or null.
using IKFileLoadProc = plat::HGLOBAL (*)(const char* path, int, int, int, int, const char*, const char*,
                                         const char*);
// (decoded image, 40-byte information record whose first 16-bit value receives the bit count).
using IKGetImageTypeProc = int (*)(plat::HGLOBAL image, void* info);
// (decoded image): releases an image the viewer refuses.
using IKFreeMemoryProc = int (*)(plat::HGLOBAL image);

// One module of the toolkit: its file name, the names looked up in it, their slots and its handle.
struct ImageDuzModule {
  const char* FileName;
  const char* const* Names;
  int NameCount;
  plat::FARPROC* Slots;
  plat::HMODULE Handle;
};

constexpr int kImageDuzModuleCount = 5;
// In load order: IK6COM, IK6FILE, IK6SCAN, IK6PRINT, IK6EFFECT.
extern ImageDuzModule ImageDuzModules[kImageDuzModuleCount];

// Slots of the entry points the viewer calls (null when their module or name is missing).
extern plat::FARPROC Ik6ComSlots[];   // IKGetImageType, IKFreeMemory
extern plat::FARPROC Ik6FileSlots[];  // IKFileLoad

IKFileLoadProc ImageDuzFileLoad();
IKGetImageTypeProc ImageDuzGetImageType();
IKFreeMemoryProc ImageDuzFreeMemory();

// Clears each module's slots, loads it and looks its names up; a missing module is skipped silently.
void LoadImageDuz();
// Unloads every loaded module in load order and clears all slots.
void FreeImageDuz();
