#include "Main.h"

// ---- Imaging toolkit binding ----

namespace {
// The viewer calls only these; the scanner, printing and effect modules are loaded for completeness
// and nothing is looked up in them.
const char* const kIk6ComNames[] = {"IKGetImageType", "IKFreeMemory"};
const char* const kIk6FileNames[] = {"IKFileLoad"};
enum { kGetImageType = 0, kFreeMemory = 1 };
enum { kFileLoad = 0 };
}  // namespace

plat::FARPROC Ik6ComSlots[2] = {};
plat::FARPROC Ik6FileSlots[1] = {};

ImageDuzModule ImageDuzModules[kImageDuzModuleCount] = {
    {"IK6COM.DLL", kIk6ComNames, 2, Ik6ComSlots, nullptr},
    {"IK6FILE.DLL", kIk6FileNames, 1, Ik6FileSlots, nullptr},
    {"IK6SCAN.DLL", nullptr, 0, nullptr, nullptr},
    {"IK6PRINT.DLL", nullptr, 0, nullptr, nullptr},
    {"IK6EFFECT.DLL", nullptr, 0, nullptr, nullptr},
};

IKFileLoadProc ImageDuzFileLoad() { return reinterpret_cast<IKFileLoadProc>(Ik6FileSlots[kFileLoad]); }
IKGetImageTypeProc ImageDuzGetImageType() {
  return reinterpret_cast<IKGetImageTypeProc>(Ik6ComSlots[kGetImageType]);
}
IKFreeMemoryProc ImageDuzFreeMemory() { return reinterpret_cast<IKFreeMemoryProc>(Ik6ComSlots[kFreeMemory]); }

void LoadImageDuz() {
  for (ImageDuzModule& m : ImageDuzModules) {
    if (m.Handle != nullptr) continue;  // never loaded twice
    for (int i = 0; i < m.NameCount; ++i) m.Slots[i] = nullptr;
    m.Handle = plat::LoadLibrary(m.FileName);
    if (m.Handle == nullptr) continue;
    for (int i = 0; i < m.NameCount; ++i) m.Slots[i] = plat::GetProcAddress(m.Handle, m.Names[i]);
  }
}

void FreeImageDuz() {
  for (ImageDuzModule& m : ImageDuzModules) {
    for (int i = 0; i < m.NameCount; ++i) m.Slots[i] = nullptr;
    if (m.Handle != nullptr) plat::FreeLibrary(m.Handle);
    m.Handle = nullptr;
  }
}
