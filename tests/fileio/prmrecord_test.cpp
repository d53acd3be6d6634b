/*
 * Checks the fixed 7128-byte parameter record from both sides. Byte images are built by hand from
 * numeric offsets and compared with what the encoder writes, so a shifted field cannot cancel out
 * between encoder and decoder. The reader is then given a valid image with one or two edits at a
 * time and must accept it or show the right message. The last tests cover the raw file read, the
 * title on the messages and the length limit of the folder field.
 */
#include <cstring>
#include <functional>

#include "Fileio.h"
#include "testdir.h"

namespace {

const char* const kCannotRead = "パラメータファイルを正しく読み込めません。";
const char* const kNotPrm = "ゼルモーラ用の正しいパラメータファイルではありません。";
const char* const kNewer = "新しいバージョンで作成されたファイルです。このバージョンでは読み込みできません。";

// Stores the low byte first whatever the machine's own order: 323, or 0x143, becomes 43 01 00 00.
// Negative values go in as their two's complement.
void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void putText(std::vector<unsigned char>& b, std::size_t at, const std::string& s) {
  // Copies no terminator; the text ends because the buffer around it was zeroed.
  std::memcpy(b.data() + at, s.data(), s.size());
}

// A valid record of two images and one mark, laid out by hand from the offsets.
std::vector<unsigned char> validBytes() {
  // The offsets follow from the field widths: 276 + 260 = 536 for the names, 16 names of 260 bytes
  // lead to 4696, 16 fingerprints of 16 to 4952, then 128 for the title and 1024 for the comment
  // lead to 6104. Ten marks of 64 bytes end at 6744, and 384 reserved bytes complete 7128.
  std::vector<unsigned char> b(7128, 0);
  put32(b, 0, 323);
  put32(b, 4, 200);
  put32(b, 8, 2);
  put32(b, 12, 1);
  putText(b, 276, "/data/stack");
  putText(b, 536, "a.jpg");
  putText(b, 536 + 260, "b.jpg");
  putText(b, 4696, "0123ABCD");
  putText(b, 4696 + 16, "FFFFFFFF");
  putText(b, 4952, "title");
  putText(b, 5080, "comment");
  // Slot 0 stays free, so code that stops at the first free slot would miss this mark.
  const std::size_t m = 6104 + 64;  // mark slot 1
  put32(b, m + 0, 1);
  put32(b, m + 4, 10);
  put32(b, m + 8, 20);
  put32(b, m + 12, 1);
  put32(b, m + 16, 1000);
  putText(b, m + 20, "note");
  put32(b, m + 52, 7);
  return b;
}

TEST_F(FileioTest, EncodedRecordMatchesTheLayoutByteForByte) {
  PrmRecord p = NewPrmRecord();
  p.ImageCount = 16;
  std::strcpy(p.ReservedPath, "r");
  ASSERT_EQ(SetPrmFolder(&p, Sjis("/データ/標本").c_str()), 0);
  for (int k = 0; k < 16; ++k) {
    std::snprintf(p.FileName[k], PrmPathSize, "img%02d.jpg", k);
    std::snprintf(p.Fingerprint[k], PrmFingerprintSize, "%08X", 0xA0000000u + unsigned(k));
  }
  std::strcpy(p.Title, Sjis("表題").c_str());
  std::memcpy(p.Comment + 1000, "remnant", 7);  // bytes after the NUL are kept as they are
  for (int i = 0; i < 10; ++i) {
    MarkRecord& m = p.Mark[i];
    m.Used = i % 2;
    // Negative positions, which the reader refuses, are encoded as they are: the encoder does not
    // validate.
    m.X = -i;
    m.Y = 100000 * i;
    m.Focus = i;
    // Steps through the seven zoom values 125, 250, 500 and so on up to 8000, then begins again at
    // 125.
    m.Zoom = 125 << (i % 7);
    std::snprintf(m.Note, MarkNoteSize, "n%d", i);
    m.Color = i % 8;
    // The last byte of each slot, at offset 63, is filled so that a slot of the wrong length shows
    // up.
    m.Reserved[7] = static_cast<unsigned char>(i);
  }
  // The very last byte of the record, 7127 in the encoded form.
  p.Reserved2[383] = 0x5A;

  std::vector<unsigned char> want(7128, 0);
  put32(want, 0, 323);
  put32(want, 4, 200);
  put32(want, 8, 16);
  put32(want, 12, 1);
  putText(want, 16, "r");
  putText(want, 276, Sjis("/データ/標本"));
  for (int k = 0; k < 16; ++k) {
    char n[16], f[16];
    std::snprintf(n, sizeof n, "img%02d.jpg", k);
    std::snprintf(f, sizeof f, "%08X", 0xA0000000u + unsigned(k));
    putText(want, 536 + 260 * k, n);
    putText(want, 4696 + 16 * k, f);
  }
  putText(want, 4952, Sjis("表題"));
  putText(want, 5080 + 1000, "remnant");
  for (int i = 0; i < 10; ++i) {
    const std::size_t m = 6104 + 64 * i;
    put32(want, m, i % 2);
    put32(want, m + 4, static_cast<std::uint32_t>(-i));
    put32(want, m + 8, 100000 * i);
    put32(want, m + 12, i);
    put32(want, m + 16, 125 << (i % 7));
    putText(want, m + 20, std::string(1, 'n').append(std::to_string(i)));
    put32(want, m + 52, i % 8);
    want[m + 63] = static_cast<unsigned char>(i);
  }
  want[7127] = 0x5A;

  std::vector<unsigned char> got(7128);
  EncodePrmRecord(p, got.data());
  EXPECT_EQ(got, want);

  // Through the writer to the file and back through the reader.
  const std::string file = Path("rec.mic");
  ASSERT_EQ(WriteFileData(file.c_str(), got.data(), got.size()), 0);
  EXPECT_EQ(ReadBytes(file), want);
  PrmRecord back;
  // The filler exposes any byte the decoder fails to set, because the comparison below covers the
  // whole structure.
  std::memset(&back, 0xEE, sizeof back);
  DecodePrmRecord(want.data(), &back);
  EXPECT_EQ(std::memcmp(&back, &p, sizeof p), 0);
}

// One way to alter a valid record, with the result and message expected from the reader.
struct ReaderCase {
  const char* what;
  std::function<void(std::vector<unsigned char>&)> edit;
  int result;
  const char* message;  // null: none
};

TEST_F(FileioTest, ReaderAcceptsOrRefusesWithTheRightMessage) {
  // Clears the whole 260-byte field first, so no rest of the former name stays behind the new one.
  const auto setName = [](int k, const std::string& s) {
    return [k, s](std::vector<unsigned char>& b) {
      std::memset(b.data() + 536 + 260 * k, 0, 260);
      putText(b, 536 + 260 * k, s);
    };
  };
  // The offset counts from the start of mark slot 1, the one slot in use.
  const auto mark = [](std::size_t off, std::uint32_t v) {
    return [off, v](std::vector<unsigned char>& b) { put32(b, 6104 + 64 + off, v); };
  };
  // Fills a text field over its full width, which leaves no terminator inside it.
  const auto fill = [](std::size_t at, std::size_t n) {
    return [at, n](std::vector<unsigned char>& b) { std::memset(b.data() + at, 'x', n); };
  };
  // Rows with two errors fix the order of the checks: size, then magic, then version, then
  // content. A wrong magic with version 300 is reported as no parameter file, while version 300
  // with count 0 is reported as too new. Versions 0 to 299 pass; -1 counts as too new. Text fields
  // must be terminated even in unused slots, but numbers in a free mark slot are ignored. The
  // character with second byte 0x5C is accepted, so the search for a backslash has to go by
  // characters, not bytes.
  const ReaderCase cases[] = {
      {"valid, 7128 bytes", [](auto&) {}, 0, nullptr},
      {"7127 bytes", [](auto& b) { b.resize(7127); }, -1, kCannotRead},
      {"empty file", [](auto& b) { b.clear(); }, -1, kCannotRead},
      {"8000 bytes", [](auto& b) { b.resize(8000, 0xFF); }, 0, nullptr},
      {"magic 322", [](auto& b) { put32(b, 0, 322); }, -1, kNotPrm},
      {"magic 322 and version 300", [](auto& b) { put32(b, 0, 322), put32(b, 4, 300); }, -1, kNotPrm},
      {"version 0", [](auto& b) { put32(b, 4, 0); }, 0, nullptr},
      {"version 299", [](auto& b) { put32(b, 4, 299); }, 0, nullptr},
      {"version 300", [](auto& b) { put32(b, 4, 300); }, -1, kNewer},
      {"version -1", [](auto& b) { put32(b, 4, 0xFFFFFFFFu); }, -1, kNewer},
      {"version 300, count 0", [](auto& b) { put32(b, 4, 300), put32(b, 8, 0); }, -1, kNewer},
      // Records later code could not rely on.
      {"count 0", [](auto& b) { put32(b, 8, 0); }, -1, kNotPrm},
      {"count 17", [](auto& b) { put32(b, 8, 17); }, -1, kNotPrm},
      {"count -1", [](auto& b) { put32(b, 8, 0xFFFFFFFFu); }, -1, kNotPrm},
      {"count 16 with 14 empty names", [](auto& b) { put32(b, 8, 16); }, -1, kNotPrm},
      {"folder unterminated", fill(276, 260), -1, kNotPrm},
      {"reserved path unterminated", fill(16, 260), -1, kNotPrm},
      {"unused name 15 unterminated", fill(536 + 260 * 15, 260), -1, kNotPrm},
      {"fingerprint 3 unterminated", fill(4696 + 48, 16), -1, kNotPrm},
      {"title unterminated", fill(4952, 128), -1, kNotPrm},
      {"comment unterminated", fill(5080, 1024), -1, kNotPrm},
      {"note of a free slot unterminated", fill(6104 + 9 * 64 + 20, 32), -1, kNotPrm},
      {"name 1 empty", setName(1, ""), -1, kNotPrm},
      {"name with slash", setName(0, "sub/a.jpg"), -1, kNotPrm},
      {"name with backslash", setName(1, "..\\a.jpg"), -1, kNotPrm},
      {"name .", setName(0, "."), -1, kNotPrm},
      {"name ..", setName(1, ".."), -1, kNotPrm},
      {"colour 8", mark(52, 8), -1, kNotPrm},
      {"colour -1", mark(52, 0xFFFFFFFFu), -1, kNotPrm},
      {"zoom 300", mark(16, 300), -1, kNotPrm},
      {"zoom 0", mark(16, 0), -1, kNotPrm},
      {"x -1", mark(4, 0xFFFFFFFFu), -1, kNotPrm},
      {"y 1000001", mark(8, 1000001), -1, kNotPrm},
      {"used as any non-zero value, colour 9", [](auto& b) { put32(b, 6104 + 64, 5), put32(b, 6104 + 64 + 52, 9); },
       -1, kNotPrm},
      // What a valid file may hold stays accepted.
      {"x and y 1000000, zoom 125", [](auto& b) { put32(b, 6168 + 4, 1000000), put32(b, 6168 + 8, 1000000),
                                                  put32(b, 6168 + 16, 125); }, 0, nullptr},
      {"zoom 8000, colour 0", [](auto& b) { put32(b, 6168 + 16, 8000), put32(b, 6168 + 52, 0); }, 0, nullptr},
      {"mark focus beyond the stack", mark(12, 12), 0, nullptr},
      {"free slot with junk values", [](auto& b) { put32(b, 6104 + 52, 99), put32(b, 6104 + 16, 7); }, 0, nullptr},
      {"name whose second byte is 0x5C", setName(0, Sjis("表.jpg")), 0, nullptr},
      {"remnant after a NUL", [](auto& b) { putText(b, 4952 + 100, "old"); }, 0, nullptr},
      {"name beyond the count kept", setName(5, "x.jpg"), 0, nullptr},
  };
  const std::string file = Path("case.mic");
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each case keeps one edit from leaking into the next.
    std::vector<unsigned char> bytes = validBytes();
    c.edit(bytes);
    WriteBytes(file, bytes);
    boxes_.shown.clear();
    PrmRecord rec;
    EXPECT_EQ(ReadPrmFile(file.c_str(), &rec), c.result);
    if (c.message == nullptr) {
      EXPECT_TRUE(boxes_.shown.empty());
      std::vector<unsigned char> enc(7128);
      EncodePrmRecord(rec, enc.data());
      // An accepted file must encode back to its own first 7128 bytes, remnants and junk included.
      // The 8000-byte case passes because the extra tail is not compared.
      EXPECT_TRUE(std::equal(enc.begin(), enc.end(), bytes.begin()));
    } else {
      ASSERT_EQ(boxes_.shown.size(), 1u);
      const plat::MsgBoxRequest& r = boxes_.shown[0];
      EXPECT_EQ(r.text, c.message);
      EXPECT_EQ(r.caption, "ゼルモーラ");
      EXPECT_EQ(r.buttons, plat::MsgButtons::Ok);
      // Reader messages carry no icon, unlike the exclamation mark shown when saving fails.
      EXPECT_EQ(r.icon, plat::MsgIcon::None);
    }
  }
}

TEST_F(FileioTest, ReaderReportsMissingFilesAndFoldersAsUnreadable) {
  PrmRecord rec;
  EXPECT_EQ(ReadPrmFile(Path("missing.mic").c_str(), &rec), -1);
  EXPECT_EQ(ReadPrmFile(dir_.c_str(), &rec), -1);
  // One message for each failed read and no more; a folder is treated like a missing file.
  EXPECT_EQ(Texts(), (std::vector<std::string>{kCannotRead, kCannotRead}));
}

TEST_F(FileioTest, MessagesCarryTheCurrentApplicationTitle) {
  SetAppTitle("a.mic - ゼルモーラ");
  PrmRecord rec;
  ReadPrmFile(Path("missing.mic").c_str(), &rec);
  // The title is shared by the whole program. It is put back before the first assertion, since a
  // failed ASSERT leaves the function and later tests would see the wrong caption.
  SetAppTitle("ゼルモーラ");
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].caption, "a.mic - ゼルモーラ");
}

TEST_F(FileioTest, ReadFileDataNeedsExactlyTheCount) {
  const std::string file = Path("d.bin");
  WriteBytes(file, {1, 2, 3, 4, 5});
  unsigned char buf[8] = {};
  EXPECT_EQ(ReadFileData(file.c_str(), buf, 5), 0);
  EXPECT_EQ(ReadFileData(file.c_str(), buf, 3), 0);  // a longer file gives its first bytes
  EXPECT_EQ(buf[2], 3);
  // Six bytes are asked of a five-byte file: a short read is a failure, not a partial success.
  // This function shows no message itself; the record reader does that for its own failures.
  EXPECT_EQ(ReadFileData(file.c_str(), buf, 6), -1);
  EXPECT_EQ(ReadFileData(Path("none").c_str(), buf, 1), -1);
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(FileioTest, FolderLongerThanTheFieldIsRefusedNotCut) {
  PrmRecord p = NewPrmRecord();
  // 259 characters and the terminator just fill the 260-byte field; the second path has 260
  // characters and does not fit.
  const std::string ok(259, 'a');
  ASSERT_EQ(SetPrmFolder(&p, ok.c_str()), 0);
  EXPECT_EQ(std::string(p.Folder), ok);
  const std::string tooLong = std::string(1, '/').append(259, 'b');
  EXPECT_EQ(SetPrmFolder(&p, tooLong.c_str()), -1);
  // The refused path leaves the earlier folder in place, not a shortened one that would point
  // elsewhere.
  EXPECT_EQ(std::string(p.Folder), ok);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].icon, plat::MsgIcon::Exclamation);
  EXPECT_NE(boxes_.shown[0].text.find("フォルダのパスが長すぎます。"), std::string::npos);
}

}  // namespace
