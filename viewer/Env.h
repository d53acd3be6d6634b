// Unit Env: the viewer's settings object, its ini file's section "Sys", and the mark colour tables.
// Strings held here are CP932, as the records and the ini file are.
#pragma once

#include <cstdint>
#include <string>

class CEnv {
 public:
  CEnv();  // for the running executable
  // For an executable at exePathUtf8 (tests choose where the ini file and the folders lie).
  explicit CEnv(const std::string& exePathUtf8);
  ~CEnv();
  CEnv(const CEnv&) = delete;
  CEnv& operator=(const CEnv&) = delete;

  int Load();
  int Save();

  // The file the ini service is called with (a file-system name; IniPath is its CP932 form).
  const std::string& IniPathUtf8() const { return iniPathUtf8_; }

  std::string IniPath;
  std::string ExeDir;   // ends with '/'
  std::string PrmPath;  // ends with '/', except after a folder was chosen in the parameter-set dialog
  int AbortLoad = 0;
  int BoardOpened = 0;
  int NtscOut = 0;
  double umPerPix = 1.0;
  double umGaugeLen = 1.0;
  std::uint32_t MarkColor[8];      // 0x00BBGGRR
  std::uint32_t MarkTextColor[8];  // 0x00BBGGRR

 private:
  std::string iniPathUtf8_;
};

extern CEnv* pEnv;

// Numbers as the ini file holds them, independent of the locale: general form, 15 significant digits
// ("1" for one, "1e-05"); reading accepts either exponent letter. False (value untouched) for a text
// that is not wholly a finite number.
std::string FormatIniNumber(double value);
bool ParseIniNumber(const std::string& text, double* value);
