// Unit Fileio: the parameter file and the file services behind it, and the recent-file list.
// Every text argument is a NUL-terminated CP932 string; file names are converted to the file system's
// UTF-8 at the call that reaches it.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Parameter file and file services ----

constexpr std::int32_t PrmMagic = 323;
constexpr std::int32_t PrmVersion = 200;
constexpr std::uint32_t PrmMaxReadableVersion = 299;
constexpr int PrmMaxImages = 16;
constexpr int PrmMarkCount = 10;
constexpr std::size_t PrmPathSize = 260;  // every path and file-name field, NUL included
constexpr std::size_t PrmFingerprintSize = 16;
constexpr std::size_t PrmTitleSize = 128;
constexpr std::size_t PrmCommentSize = 1024;
constexpr std::size_t MarkNoteSize = 32;
constexpr std::size_t MarkRecordSize = 64;
constexpr std::size_t PrmRecordSize = 7128;

// One mark slot. The in-memory form; the file's little-endian bytes come from EncodePrmRecord.
struct MarkRecord {
  std::int32_t Used;   // non-zero: the slot holds a mark
  std::int32_t X;      // image pixels from the left
  std::int32_t Y;      // image pixels from the top
  std::int32_t Focus;  // image index, 0-based
  std::int32_t Zoom;   // per mille
  char Note[MarkNoteSize];
  std::int32_t Color;  // index 0..7 into the mark colours
  unsigned char Reserved[8];
};

// The whole content of a parameter file and the description of the open stack.
struct PrmRecord {
  std::int32_t Magic;
  std::int32_t Version;
  std::int32_t ImageCount;
  std::int32_t Reserved1;
  char ReservedPath[PrmPathSize];
  char Folder[PrmPathSize];
  char FileName[PrmMaxImages][PrmPathSize];
  char Fingerprint[PrmMaxImages][PrmFingerprintSize];
  char Title[PrmTitleSize];
  char Comment[PrmCommentSize];
  MarkRecord Mark[PrmMarkCount];
  unsigned char Reserved2[384];
};

static_assert(sizeof(MarkRecord) == MarkRecordSize);
static_assert(offsetof(MarkRecord, Used) == 0 && offsetof(MarkRecord, X) == 4 && offsetof(MarkRecord, Y) == 8);
static_assert(offsetof(MarkRecord, Focus) == 12 && offsetof(MarkRecord, Zoom) == 16);
static_assert(offsetof(MarkRecord, Note) == 20 && offsetof(MarkRecord, Color) == 52);
static_assert(offsetof(MarkRecord, Reserved) == 56);
static_assert(sizeof(PrmRecord) == PrmRecordSize);
static_assert(offsetof(PrmRecord, Magic) == 0 && offsetof(PrmRecord, Version) == 4);
static_assert(offsetof(PrmRecord, ImageCount) == 8 && offsetof(PrmRecord, Reserved1) == 12);
static_assert(offsetof(PrmRecord, ReservedPath) == 16 && offsetof(PrmRecord, Folder) == 276);
static_assert(offsetof(PrmRecord, FileName) == 536 && offsetof(PrmRecord, Fingerprint) == 4696);
static_assert(offsetof(PrmRecord, Title) == 4952 && offsetof(PrmRecord, Comment) == 5080);
static_assert(offsetof(PrmRecord, Mark) == 6104 && offsetof(PrmRecord, Reserved2) == 6744);

// The file's bytes of a record and back; integers little-endian whatever the host.
void EncodePrmRecord(const PrmRecord& prm, unsigned char* out /* PrmRecordSize bytes */);
void DecodePrmRecord(const unsigned char* in /* PrmRecordSize bytes */, PrmRecord* prm);

// A new record: all zero, then Magic, Version and Reserved1 as every writer sets them.
PrmRecord NewPrmRecord();

// Stores the folder in prm->Folder. A folder longer than the field holds (259 bytes) is refused with a
// message rather than cut: 0, or -1 after the message with the field unchanged.
int SetPrmFolder(PrmRecord* prm, const char* folder);

// 0 when the file's first 7128 bytes are a record this viewer can use, else -1 after a message.
int ReadPrmFile(const char* name, PrmRecord* prm);

// 0 when exactly n bytes were read from the start of the file, else -1; no message.
int ReadFileData(const char* name, void* buffer, std::size_t n);

// 0 when the file now holds exactly the n bytes, else -1 after a message. The old file is replaced as a
// whole or not at all.
int WriteFileData(const char* name, const void* buffer, std::size_t n);

// 0 and eight upper-case hexadecimal digits in out (at least 9 bytes); -1 when the file is missing or
// cannot be read, -2 when it is shorter than 4096 bytes; out is empty on any failure.
int MakeImageFingerprint(const char* name, char* out);

// 1 when a directory search for the name finds an entry (a file or a folder), else 0. '*' and '?' in the
// last component match as in a directory search.
int IsFileFound(const char* name);

// The folder browser, owned by the window, preselecting the folder in path (at least 260 bytes). 0 and
// the chosen folder in path; -1 when nothing usable was chosen, path then unchanged.
int BrowseFolder(const void* owner, char* path);

// ---- Recent files ----
// The list of the eight most recent parameter files, section "History" of the ini file of pEnv, keys
// "File0" (the most recent) to "File7", without gaps. Paths are CP932.

#include <string>

// The File menu's recent-file items, as the main window has them: a separator and HistFile0..7.
// Captions are CP932.
class HistoryMenu {
 public:
  virtual ~HistoryMenu() = default;
  virtual void SetSeparatorVisible(bool visible) = 0;
  virtual void SetItemVisible(int n, bool visible) = 0;
  virtual void SetItemCaption(int n, const std::string& captionCp932) = 0;
};

// The menu MakeHistoryMenu fills; null (the default) until the main window sets its own.
HistoryMenu* GetHistoryMenu();
void SetHistoryMenu(HistoryMenu* menu);

// Entry n (0 to 7) into buffer (at least 256 bytes); 0 when its file exists, else -1 after telling the
// user.
int GetHistoryFile(char* buffer, int n);
// Puts path at the top of the list (a listed path moves up; a ninth drops the oldest). A path of 128
// bytes or more cannot be kept and is not added.
void AddHistoryFile(const char* path);
// Drops the entries whose files are gone, closing the gaps.
void PurgeHistory();
// Rebuilds the recent-file items of the File menu from the list.
void MakeHistoryMenu();
// Shortens a recent-file caption ("&n. " and a path) for the menu.
void ShortenPathName(std::string& caption);
