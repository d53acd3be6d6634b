// Ini (profile) files read and written key by key, with the semantics the settings rely on.
// The file path is UTF-8 (a file-system name); section, key and value bytes are CP932 and pass
// through unchanged. Nothing is cached: every call opens the file, so every read sees every earlier
// write. Section and key names compare case-insensitively (ASCII letters of single-byte characters
// only; the second byte of a double-byte character is compared exactly).
#pragma once
#include <cstddef>
#include <string>

namespace plat {

// Copies the value of section/key into buf, cut to size - 1 bytes on a CP932 character boundary and
// NUL-terminated, or def (cut the same way) when the file, section or key is missing. A value wrapped
// in matching quotes is given without them; blanks around it are dropped. Returns the bytes copied
// (0 and nothing written when size is 0). A null section or key reads as missing.
std::size_t GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                                    std::size_t size, const char* pathUtf8);

// The value as an integer: decimal with an optional sign, or hexadecimal after "0x"; the leading
// digits count and a value without any gives 0. A missing or empty value gives def.
int GetPrivateProfileInt(const char* section, const char* key, int def, const char* pathUtf8);

// Sets section/key to value, creating the file, the section and the key as needed. A null value
// removes the key; a null key removes the whole section. The file is replaced atomically (a temporary
// file in the same folder, flushed, then renamed over it, keeping its permission bits). False when the
// file cannot be written, or when a name or the value holds a line break (or a key holds '=', a
// section ']'), which the format cannot carry; the file is then left as it was.
bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* pathUtf8);

// Convenience form of GetPrivateProfileString with a buffer of bufSize bytes.
std::string ProfileString(const char* section, const char* key, const char* def, std::size_t bufSize,
                          const std::string& pathUtf8);

}  // namespace plat
