// The built library's exports: exactly the names of the export table that this build provides.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "boardapi/Exports.h"

namespace {

// Defined global and weak symbols of an ELF file's dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // A file that is missing or too short gives an empty set, which the comparison with the built
  // names then reports. Without this check the header would be read past the end of the buffer.
  if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  // The offsets in the headers count from the start of the file. The whole file is in memory, so
  // adding them to bytes.data() gives the address.
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    // The sh_link field of a symbol table section is the index of the section that holds its
    // names.
    const char* strtab = bytes.data() + sh[sh[i].sh_link].sh_offset;
    const auto* sym = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sh[i].sh_offset);
    const std::size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
    // Entry 0 of an ELF symbol table is a reserved empty one, so the loop starts at 1.
    for (std::size_t k = 1; k < count; ++k) {
      const int bind = ELF64_ST_BIND(sym[k].st_info);
      // SHN_UNDEF marks symbols that the library imports from elsewhere; they are not exports.
      if (sym[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.insert(strtab + sym[k].st_name);
    }
  }
  return names;
}

// The table as the board API defines it: ordinal and name.
const std::vector<std::pair<int, std::string>> kExpected = {
    {1, "VDX4270_ADC_Write"},
    {2, "VDX4270_Capture2"},
    {3, "VDX4270_CaptureDialog2"},
    {4, "_VDX4270_CaptureDialog@16"},
    {5, "VDX4270_Close"},
    {6, "VDX4270_DAC_Write"},
    {7, "VDX4270_DMAMemoryRead"},
    {8, "VDX4270_DMAMemoryWrite"},
    {9, "VDX4270_GetBoardNum"},
    {10, "VDX4270_GetBoardTopAddress"},
    {11, "VDX4270_GetImageMemAddress0"},
    {12, "VDX4270_GetImageMemAddress1"},
    {13, "VDX4270_GetBridgeRegisterAddress"},
    {14, "VDX4270_GetRegisterAddress"},
    {15, "VDX4270_GetWidthPixel"},
    {16, "VDX4270_ModeEnd"},
    {17, "VDX4270_Open"},
    {18, "VDX4270_ReadReg_DPSW"},
    {19, "VDX4270_ReadReg_LED"},
    {20, "VDX4270_ReadRegister"},
    {21, "VDX4270_SetDummyMode"},
    {22, "VDX4270_SetMonitorImage24"},
    {23, "VDX4270_SetMonitorImage32"},
    {24, "VDX4270_StartCapture2"},
    {25, "VDX4270_StartCaptureMode2"},
    {26, "VDX4270_StartMonitorMode"},
    {27, "VDX4270_WaitForCapture2"},
    {28, "VDX4270_WaitForMonitor"},
    {29, "VDX4270_WriteReg_LED"},
    {30, "VDX4270_WriteRegister"},
};

TEST(ExportTable, OrdinalsAndNamesAreTheBoardApis) {
  // Must stop the test on a mismatch, because the loop below uses kExportCount to index kExpected.
  ASSERT_EQ(kExpected.size(), static_cast<std::size_t>(boardapi::kExportCount));
  for (int i = 0; i < boardapi::kExportCount; ++i) {
    EXPECT_EQ(boardapi::kExportTable[i].Ordinal, kExpected[i].first);
    EXPECT_EQ(boardapi::kExportTable[i].Name, kExpected[i].second);
    // Ordinals start at 1 and the array at 0, so ordinal 1 is entry 0 and ordinal 30 is entry 29.
    EXPECT_EQ(boardapi::FindExport(i + 1), &boardapi::kExportTable[i]);
  }
  EXPECT_EQ(boardapi::FindExport(0), nullptr);
  EXPECT_EQ(boardapi::FindExport(31), nullptr);
  // Two ordinals name one function each time.
  EXPECT_EQ(boardapi::FindExport(14)->Function, boardapi::FindExport(10)->Function);
  EXPECT_EQ(boardapi::FindExport(4)->Function, boardapi::FindExport(3)->Function);
}

TEST(ExportTable, TheLibraryExportsExactlyTheBuiltNames) {
  std::set<std::string> expected;
  // Entries without a function, or not exported by name, are left out, since the library is not
  // expected to show them.
  for (const auto& e : boardapi::kExportTable)
    if (e.Function && e.ExportedByName) expected.insert(e.Name);
  // Comparing whole sets catches both directions: a name that is missing and an extra symbol that
  // became visible.
  EXPECT_EQ(DefinedDynamicSymbols(VDX_API_FILE), expected);
}

TEST(ExportTable, TheSharedLibraryWorksThroughItsNames) {
  // RTLD_NOW resolves all functions at load time, so a missing one fails here and not at a later
  // call. RTLD_LOCAL keeps the library's symbols out of the global scope.
  void* lib = dlopen(VDX_API_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const auto& e : boardapi::kExportTable)
    if (e.Function && e.ExportedByName) {
      EXPECT_NE(dlsym(lib, e.Name), nullptr) << e.Name;
    }
  using Fn1 = int (*)(int);
  using Fn2 = int (*)(int, int);
  auto setDummy = reinterpret_cast<Fn2>(dlsym(lib, "VDX4270_SetDummyMode"));
  auto open = reinterpret_cast<Fn1>(dlsym(lib, "VDX4270_Open"));
  auto width = reinterpret_cast<Fn1>(dlsym(lib, "VDX4270_GetWidthPixel"));
  auto close = reinterpret_cast<Fn1>(dlsym(lib, "VDX4270_Close"));
  // The pointers are called next, so a null one has to end the test here.
  ASSERT_TRUE(setDummy && open && width && close);
  // Simulated mode comes first, so that the open needs no real board. Index 3 is the last valid
  // one.
  EXPECT_EQ(setDummy(3, 720), 0);
  EXPECT_EQ(open(3), 0);
  EXPECT_EQ(width(3), 720);
  // Closed while the library is still loaded; after dlclose the pointers must not be used.
  EXPECT_EQ(close(3), 0);
  // This is the mangled name of boardapi::g_Boards, as a C++ compiler on this platform would
  // export it.
  EXPECT_EQ(dlsym(lib, "_ZN8boardapi8g_BoardsE"), nullptr);  // internals stay hidden
  dlclose(lib);
}

}  // namespace
