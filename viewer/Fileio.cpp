#include "Fileio.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "AppTitle.h"
#include "platform/user/cp932.h"
#include "platform/user/files.h"
#include "platform/user/folderdlg.h"
#include "platform/user/msgbox.h"

namespace {

constexpr const char* kMsgCannotRead = "パラメータファイルを正しく読み込めません。";
constexpr const char* kMsgNotPrmFile = "ゼルモーラ用の正しいパラメータファイルではありません。";
constexpr const char* kMsgNewerVersion =
    "新しいバージョンで作成されたファイルです。このバージョンでは読み込みできません。";
constexpr const char* kMsgReadOnly = "書き込み禁止ファイルです。";
constexpr const char* kMsgCannotSave = "ファイルを保存できません。";
constexpr const char* kMsgNoShellAllocator = "シェルメモリ管理の取得エラーです。";
constexpr const char* kMsgFolderTooLong =
    "フォルダのパスが長すぎます。259 バイト以内のフォルダを指定してください。";
constexpr const char* kMsgFolderNotCp932 =
    "フォルダのパスに、パラメータファイルに保存できない文字が含まれています。";
constexpr std::size_t kMaxErrorTextBytes = 119;

void message(const std::string& text, plat::MsgIcon icon) {
  plat::MessageBoxes().Show({AppTitle(), text, plat::MsgButtons::Ok, icon, 0});
}

// A CP932 text for display: characters without a form become '?', so that a message can still name it.
std::string displayText(std::string_view cp932) {
  if (auto u = plat::Cp932ToUtf8(cp932)) return *u;
  std::string out;
  for (std::size_t i = 0; i < cp932.size();) {
    const std::size_t len =
        plat::IsCp932LeadByte(static_cast<unsigned char>(cp932[i])) && i + 1 < cp932.size() ? 2 : 1;
    auto u = plat::Cp932ToUtf8(cp932.substr(i, len));
    out += u ? *u : std::string("?");
    i += len;
  }
  return out;
}

// The system's text bounded to what a record of the other platform held, cut on a character boundary.
std::string boundedErrorText(int code) {
  std::string text = plat::SystemErrorText(code);
  if (auto sjis = plat::Utf8ToCp932(text)) {
    if (sjis->size() <= kMaxErrorTextBytes) return text;
    if (auto back = plat::Cp932ToUtf8(plat::Cp932Cut(*sjis, kMaxErrorTextBytes))) return *back;
  }
  std::size_t cut = std::min(text.size(), kMaxErrorTextBytes);
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void putLe32(unsigned char* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<unsigned char>(u);
  p[1] = static_cast<unsigned char>(u >> 8);
  p[2] = static_cast<unsigned char>(u >> 16);
  p[3] = static_cast<unsigned char>(u >> 24);
}

std::uint32_t getLe32u(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::int32_t getLe32(const unsigned char* p) { return static_cast<std::int32_t>(getLe32u(p)); }

bool terminated(const char* field, std::size_t width) { return std::memchr(field, '\0', width) != nullptr; }

// A name that stays inside the folder: not empty, not "." or "..", no separator of either system. A
// backslash byte that is the second half of a double-byte character is part of that character.
bool plainFileName(const char* name) {
  const std::string_view s(name);
  if (s.empty() || s == "." || s == "..") return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plat::IsCp932LeadByte(c) && i + 1 < s.size()) {
      ++i;
      continue;
    }
    if (c == '/' || c == '\\') return false;
  }
  return true;
}

bool knownZoom(std::int32_t z) {
  for (std::int32_t k : {125, 250, 500, 1000, 2000, 4000, 8000})
    if (z == k) return true;
  return false;
}

// Whether later code can rely on the record: counts, terminated texts, names and marks in range.
bool usableRecord(const PrmRecord& p) {
  if (p.ImageCount < 1 || p.ImageCount > PrmMaxImages) return false;
  if (!terminated(p.ReservedPath, PrmPathSize) || !terminated(p.Folder, PrmPathSize)) return false;
  for (int k = 0; k < PrmMaxImages; ++k) {
    if (!terminated(p.FileName[k], PrmPathSize) || !terminated(p.Fingerprint[k], PrmFingerprintSize))
      return false;
    if (k < p.ImageCount && !plainFileName(p.FileName[k])) return false;
  }
  if (!terminated(p.Title, PrmTitleSize) || !terminated(p.Comment, PrmCommentSize)) return false;
  for (const MarkRecord& m : p.Mark) {
    if (!terminated(m.Note, MarkNoteSize)) return false;
    if (m.Used == 0) continue;
    if (m.Color < 0 || m.Color > 7 || !knownZoom(m.Zoom)) return false;
    if (m.X < 0 || m.X > 1000000 || m.Y < 0 || m.Y > 1000000) return false;
  }
  return true;
}

// '*' any run, '?' one character; nothing else is special (unlike glob, '[' and '\' are plain). Names
// are UTF-8, so '?' and the retries of '*' step whole characters.
std::size_t charLen(const char* s) {
  const auto c = static_cast<unsigned char>(*s);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
  return n;
}

bool wildMatch(const char* pat, const char* s) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*s) {
    if (*pat == '?') {
      ++pat;
      s += charLen(s);
    } else if (*pat != '*' && *pat == *s) {
      ++pat;
      ++s;
    } else if (*pat == '*') {
      star = pat++;
      resume = s;
    } else if (star) {
      pat = star + 1;
      resume += charLen(resume);
      s = resume;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  return *pat == '\0';
}

}  // namespace

void EncodePrmRecord(const PrmRecord& p, unsigned char* out) {
  std::memset(out, 0, PrmRecordSize);
  putLe32(out + 0, p.Magic);
  putLe32(out + 4, p.Version);
  putLe32(out + 8, p.ImageCount);
  putLe32(out + 12, p.Reserved1);
  std::memcpy(out + 16, p.ReservedPath, PrmPathSize);
  std::memcpy(out + 276, p.Folder, PrmPathSize);
  std::memcpy(out + 536, p.FileName, sizeof p.FileName);
  std::memcpy(out + 4696, p.Fingerprint, sizeof p.Fingerprint);
  std::memcpy(out + 4952, p.Title, PrmTitleSize);
  std::memcpy(out + 5080, p.Comment, PrmCommentSize);
  for (int i = 0; i < PrmMarkCount; ++i) {
    unsigned char* m = out + 6104 + i * MarkRecordSize;
    const MarkRecord& r = p.Mark[i];
    putLe32(m + 0, r.Used);
    putLe32(m + 4, r.X);
    putLe32(m + 8, r.Y);
    putLe32(m + 12, r.Focus);
    putLe32(m + 16, r.Zoom);
    std::memcpy(m + 20, r.Note, MarkNoteSize);
    putLe32(m + 52, r.Color);
    std::memcpy(m + 56, r.Reserved, sizeof r.Reserved);
  }
  std::memcpy(out + 6744, p.Reserved2, sizeof p.Reserved2);
}

void DecodePrmRecord(const unsigned char* in, PrmRecord* p) {
  p->Magic = getLe32(in + 0);
  p->Version = getLe32(in + 4);
  p->ImageCount = getLe32(in + 8);
  p->Reserved1 = getLe32(in + 12);
  std::memcpy(p->ReservedPath, in + 16, PrmPathSize);
  std::memcpy(p->Folder, in + 276, PrmPathSize);
  std::memcpy(p->FileName, in + 536, sizeof p->FileName);
  std::memcpy(p->Fingerprint, in + 4696, sizeof p->Fingerprint);
  std::memcpy(p->Title, in + 4952, PrmTitleSize);
  std::memcpy(p->Comment, in + 5080, PrmCommentSize);
  for (int i = 0; i < PrmMarkCount; ++i) {
    const unsigned char* m = in + 6104 + i * MarkRecordSize;
    MarkRecord& r = p->Mark[i];
    r.Used = getLe32(m + 0);
    r.X = getLe32(m + 4);
    r.Y = getLe32(m + 8);
    r.Focus = getLe32(m + 12);
    r.Zoom = getLe32(m + 16);
    std::memcpy(r.Note, m + 20, MarkNoteSize);
    r.Color = getLe32(m + 52);
    std::memcpy(r.Reserved, m + 56, sizeof r.Reserved);
  }
  std::memcpy(p->Reserved2, in + 6744, sizeof p->Reserved2);
}

PrmRecord NewPrmRecord() {
  PrmRecord p;
  std::memset(&p, 0, sizeof p);
  p.Magic = PrmMagic;
  p.Version = PrmVersion;
  p.Reserved1 = 1;
  return p;
}

int SetPrmFolder(PrmRecord* prm, const char* folder) {
  const std::size_t len = std::strlen(folder);
  if (len >= PrmPathSize) {
    message(std::string(kMsgFolderTooLong) + "\n\n" + displayText(folder), plat::MsgIcon::Exclamation);
    return -1;
  }
  std::memset(prm->Folder, 0, PrmPathSize);
  std::memcpy(prm->Folder, folder, len);
  return 0;
}

int ReadFileData(const char* name, void* buffer, std::size_t n) {
  if (name == nullptr) return -1;
  auto path = plat::Cp932ToUtf8(name);
  if (!path || path->empty()) return -1;
  const std::int64_t got = plat::ReadFileHead(*path, buffer, n);
  return got >= 0 && static_cast<std::uint64_t>(got) == n ? 0 : -1;
}

int ReadPrmFile(const char* name, PrmRecord* prm) {
  unsigned char bytes[PrmRecordSize];
  if (ReadFileData(name, bytes, sizeof bytes) != 0) {
    message(kMsgCannotRead, plat::MsgIcon::None);
    return -1;
  }
  DecodePrmRecord(bytes, prm);
  if (prm->Magic != PrmMagic) {
    message(kMsgNotPrmFile, plat::MsgIcon::None);
    return -1;
  }
  if (static_cast<std::uint32_t>(prm->Version) > PrmMaxReadableVersion) {
    message(kMsgNewerVersion, plat::MsgIcon::None);
    return -1;
  }
  if (!usableRecord(*prm)) {
    message(kMsgNotPrmFile, plat::MsgIcon::None);
    return -1;
  }
  return 0;
}

int WriteFileData(const char* name, const void* buffer, std::size_t n) {
  if (name == nullptr) name = "";
  auto path = plat::Cp932ToUtf8(name);
  if (path && IsFileFound(name) && plat::IsReadOnlyFile(*path)) {
    message(kMsgReadOnly, plat::MsgIcon::Exclamation);
    return -1;
  }
  int error = 0;
  if (!path) error = EILSEQ;
  else if (path->empty()) error = ENOENT;
  else error = plat::WriteFileAtomic(*path, buffer, n);
  if (error == 0) return 0;
  std::string text = kMsgCannotSave;
  text += "\n\n" + displayText(name) + "\n\n" + boundedErrorText(error);
  message(text, plat::MsgIcon::Exclamation);
  return -1;
}

int MakeImageFingerprint(const char* name, char* out) {
  out[0] = '\0';
  if (name == nullptr || !IsFileFound(name)) return -1;
  auto path = plat::Cp932ToUtf8(name);
  if (!path) return -1;
  const std::int64_t size = plat::FileSizeOf(*path);
  if (size < 0) return -1;
  const std::uint32_t s = size >= 0x100000000LL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
  if (s < 4096) return -2;
  plat::ReadOnlyFile file;
  if (!file.Open(*path)) return -1;
  const std::uint32_t offsets[3] = {s / 3, s / 2, static_cast<std::uint32_t>(2u * s) / 3};
  std::uint32_t f = 0;
  for (std::uint32_t off : offsets) {
    unsigned char sample[512];
    if (!file.ReadAt(off, sample, sizeof sample)) return -1;
    for (std::size_t i = 0; i < sizeof sample; i += 4) f ^= getLe32u(sample + i);
  }
  file.Close();
  const std::uint32_t t = s ^ (s << 16);
  f ^= t ^ (t >> 16);
  std::snprintf(out, 9, "%08X", static_cast<unsigned>(f));
  return 0;
}

int IsFileFound(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  auto utf8 = plat::Cp932ToUtf8(name);
  if (!utf8) return 0;
  const std::string& path = *utf8;
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.find_first_of("*?") == std::string::npos) return plat::PathExists(path) ? 1 : 0;
  std::string dir;
  if (slash == std::string::npos) dir = ".";
  else if (slash == 0) dir = "/";
  else dir.assign(path, 0, slash);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int found = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
    if (wildMatch(base.c_str(), e->d_name)) {
      found = 1;
      break;
    }
  }
  ::closedir(d);
  return found;
}

int BrowseFolder(const void* owner, char* path) {
  plat::FolderDialogRequest request;
  request.owner = owner;
  if (auto initial = plat::Cp932ToUtf8(path)) request.initialFolder = *initial;
  const plat::FolderDialogResult r = plat::FolderDialogs().Browse(request);
  switch (r.status) {
    case plat::FolderDialogStatus::Unavailable:
      message(kMsgNoShellAllocator, plat::MsgIcon::Exclamation);
      return -1;
    case plat::FolderDialogStatus::Cancelled:
    case plat::FolderDialogStatus::NoPath:
      return -1;
    case plat::FolderDialogStatus::Chosen:
      break;
  }
  auto sjis = plat::Utf8ToCp932(r.folder);
  if (!sjis) {
    message(std::string(kMsgFolderNotCp932) + "\n\n" + r.folder, plat::MsgIcon::Exclamation);
    return -1;
  }
  if (sjis->empty() || sjis->find('\0') != std::string::npos) return -1;
  if (sjis->size() >= PrmPathSize) {
    message(std::string(kMsgFolderTooLong) + "\n\n" + r.folder, plat::MsgIcon::Exclamation);
    return -1;
  }
  std::memcpy(path, sjis->c_str(), sjis->size() + 1);
  return 0;
}
