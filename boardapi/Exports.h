// The library's export table: ordinal, name and function of every export, in ordinal order. Exports
// that this build does not provide yet carry a null function.
#pragma once

namespace boardapi {

struct ExportEntry {
  int Ordinal;
  const char* Name;
  void* Function;
  // False for a name that an ELF symbol table cannot carry (the linker reads the '@' of the decorated
  // alias as a symbol version); such an entry stays in the table but is not exported.
  bool ExportedByName;
};

constexpr int kExportCount = 30;
extern const ExportEntry kExportTable[kExportCount];

// The entry of an ordinal, or null.
const ExportEntry* FindExport(int ordinal);

}  // namespace boardapi
