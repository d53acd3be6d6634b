// Loading stacks that the tests write: folder search, refusals, fingerprints, progress, abort, and
// records written on Windows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>  // after <cstdio>

#include "AppTitle.h"
#include "Cimgmng.h"
#include "Env.h"
#include "Main.h"
#include "platform/user/clock.h"
#include "platform/user/cp932.h"
#include "platform/user/folderdlg.h"
#include "platform/user/gmem.h"
#include "platform/user/msgbox.h"

namespace fs = std::filesystem;

namespace {

// A noisy picture, so that even a small JPEG file is longer than the 4096 bytes a fingerprint needs.
void writeJpeg(const std::string& path, int w, int h, unsigned seed, bool grey = false) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before jpeg_create_compress, which already reports its
  // own errors through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal assertion returns only from this helper, so the calling test runs on with the failure
  // recorded.
  ASSERT_NE(f, nullptr) << path;
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // jpeg_set_defaults picks its settings from the input colour space, so that must be set first.
  // It also resets the quality, so jpeg_set_quality must follow it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * c.input_components);
  // Unsigned arithmetic wraps, so the same seed gives the same picture on each run, and different
  // small seeds start the noise at different values.
  unsigned s = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y) {
    for (auto& b : row) {
      s = s * 1103515245u + 12345u;
      // The top byte is taken because the low bits of such a generator repeat after a short
      // period.
      b = static_cast<std::uint8_t>(s >> 24);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Finishing writes the remaining data to the stream, so it has to come before fclose.
  jpeg_finish_compress(&c);
  std::fclose(f);
  jpeg_destroy_compress(&c);
}

// The main window as the manager sees it: every call in order, and an abort pressed after n images.
struct FakeUi : CImgMngUi {
  std::vector<std::string> calls;
  int pumps = 0;
  // A negative value means no abort. The test in ProcessMessages then stops at its first half and
  // pumps is not counted at all.
  int abortAfterImages = -1;
  std::int64_t hiddenAtNs = -1, lastPumpNs = -1;
  // Only the address matters: it is the window handle that a dialog's recorded owner is compared
  // with.
  int owner = 0;
  void ShowProgressPanel(bool show) override {
    calls.push_back(show ? "show" : "hide");
    if (!show) hiddenAtNs = plat::test::NowNs();
  }
  void SetProgressMax(int max) override { calls.push_back("max " + std::to_string(max)); }
  void SetProgressPosition(int p) override { calls.push_back("pos " + std::to_string(p)); }
  void SetProgressLabel(const char* t) override { calls.push_back(std::string("label ") + t); }
  void ProcessMessages() override {
    calls.push_back("pump");
    // The time of the latest pump is kept so that the pause before the panel is hidden can be
    // measured. With abortAfterImages at 2, the pumps see counts 0, 1 and 2, so the flag is set on
    // the third pump, right after the second image.
    lastPumpNs = plat::test::NowNs();
    // The first pump comes before the first image, each later one after an image.
    if (abortAfterImages >= 0 && pumps++ == abortAfterImages) pEnv->AbortLoad = 1;
  }
  void SetTitleText(const char* t) override { calls.push_back(std::string("title ") + t); }
  void SetCommentText(const char* t) override { calls.push_back(std::string("comment ") + t); }
  void FillMarkGrid(const MarkRecord* m) override {
    calls.push_back("marks " + std::to_string(m[0].Used) + " " + std::to_string(m[0].X));
  }
  void* OwnerWindow() override { return &owner; }
};

class ManagerLoad : public ::testing::Test {
 protected:
  // The image modules are loaded once for the whole suite, so a test that frees them has to load
  // them again before it ends.
  static void SetUpTestSuite() { LoadImageDuz(); }
  static void TearDownTestSuite() { FreeImageDuz(); }

  void SetUp() override {
    ASSERT_NE(ImageDuzFileLoad(), nullptr);
    std::string tmpl = (fs::temp_directory_path() / "zelmngXXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so root_ can be taken from it only
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    env_ = std::make_unique<CEnv>(root_ + "/bin/ZelmoraViewer");
    fs::create_directories(root_ + "/bin");
    oldEnv_ = pEnv;
    pEnv = env_.get();
    plat::SetMessageBoxService(&boxes_);
    plat::SetFolderDialogService(&folders_);
    plat::test::UseVirtualTime(true);
    // The baseline is taken before the manager exists, so that whatever it allocates and fails to
    // release shows up in TearDown.
    live_ = plat::test::LiveGlobalBlocks();
    mng_ = std::make_unique<CImgMng>();
    mng_->MainForm = &ui_;
  }
  void TearDown() override {
    // The manager goes first, while pEnv and the dialog services are still in place, and its
    // images must be released before the blocks are counted.
    mng_.reset();
    EXPECT_EQ(plat::test::LiveGlobalBlocks(), live_) << "an image leaked";
    plat::test::UseVirtualTime(false);
    plat::SetFolderDialogService(nullptr);
    plat::SetMessageBoxService(nullptr);
    pEnv = oldEnv_;
    fs::remove_all(root_);
  }

  std::string dir(const std::string& name) {
    const std::string d = root_ + "/" + name;
    // An existing folder is accepted, so a test may ask for the same name again and get the same
    // path.
    fs::create_directories(d);
    return d;
  }
  // n images focus01.jpg... in folder, and a record naming them in `stored` (names as given).
  PrmRecord makeStack(const std::string& folder, int n, const std::string& stored,
                      const std::vector<std::string>& names = {}) {
    PrmRecord p = NewPrmRecord();
    p.ImageCount = n;
    std::snprintf(p.Folder, PrmPathSize, "%s", stored.c_str());
    for (int k = 0; k < n; ++k) {
      char file[32];
      std::snprintf(file, sizeof file, "focus%02d.jpg", k + 1);
      // Each image is one pixel wider than the one before, so a test can tell from the width which
      // file landed in which slot. The seeds differ too, which gives each file its own content.
      writeJpeg(folder + "/" + file, 64 + k, 48, static_cast<unsigned>(k + 1));
      std::snprintf(p.FileName[k], PrmPathSize, "%s", names.empty() ? file : names[k].c_str());
      // The fingerprint is taken from the file as it is now. A test that overwrites the file
      // afterwards leaves the record with a fingerprint that no longer matches.
      EXPECT_EQ(MakeImageFingerprint((folder + "/" + file).c_str(), p.Fingerprint[k]), 0) << "fixture too small";
    }
    std::snprintf(p.Title, PrmTitleSize, "stack title");
    std::snprintf(p.Comment, PrmCommentSize, "a comment");
    p.Mark[0].Used = 1;
    p.Mark[0].X = 12;
    p.Mark[0].Zoom = 1000;
    return p;
  }
  static void writePrm(const std::string& path, const PrmRecord& p) {
    unsigned char bytes[PrmRecordSize];
    EncodePrmRecord(p, bytes);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // when the function returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const auto& r : boxes_.shown) t.push_back(r.text);
    return t;
  }
  int loaded() const {
    int n = 0;
    // This runs over all slots and not just the first Count, so an image left over from an earlier
    // load would be noticed.
    for (const CImg& img : mng_->Img) n += img.Valid;
    return n;
  }
  void expectPausedAndHidden() {
    EXPECT_EQ(ui_.calls.back(), "hide");
    // Both times come from the clock that SetUp switched to virtual time, and the limit is one
    // second in nanoseconds.
    EXPECT_GE(ui_.hiddenAtNs - ui_.lastPumpNs, 1'000'000'000LL) << "the one-second pause with the panel shown";
  }

  std::string root_;
  std::unique_ptr<CEnv> env_;
  CEnv* oldEnv_ = nullptr;
  plat::RecordingMessageBoxes boxes_;
  plat::ScriptedFolderDialogs folders_;
  FakeUi ui_;
  std::size_t live_ = 0;
  std::unique_ptr<CImgMng> mng_;
};

const char kAsk[] = "指定フォルダに画像ファイルがありません。フォルダを指定しますか？。";

TEST_F(ManagerLoad, ImagesBesideTheFileLoadAndTheFolderIsRewritten) {
  const std::string d = dir("stack");
  writePrm(d + "/s.mic", makeStack(d, 3, "/somewhere/else"));
  EXPECT_EQ(mng_->LoadImageSet((d + "/s.mic").c_str()), 0);
  // The streamed text is evaluated only if the expectation fails, and then there is at least one
  // box, so the index is valid. The order matters: texts()[0] on an empty list would be out of
  // range.
  EXPECT_TRUE(boxes_.shown.empty()) << texts()[0];
  EXPECT_TRUE(folders_.shown.empty());
  EXPECT_EQ(std::string(mng_->Prm.Folder), d);
  EXPECT_EQ(mng_->Count, 3);
  EXPECT_EQ(loaded(), 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(mng_->Img[k].Width, 64 + k);
    EXPECT_EQ(mng_->Img[k].Header.biBitCount, 24);
  }
  // The sequence shows two rules. The old label is cleared before the panel appears, and three
  // images give four pumps, one before the first image and one after each. The abort count in
  // FakeUi depends on the latter.
  const std::vector<std::string> want = {"label ",       "show",  "max 3",     "pos 0",           "pump",
                                         "title stack title", "comment a comment", "marks 1 12",
                                         "pos 1",        "label 1/3", "pump",      "pos 2",           "label 2/3",
                                         "pump",         "pos 3", "label 3/3", "pump",            "hide"};
  EXPECT_EQ(ui_.calls, want);
  expectPausedAndHidden();
  EXPECT_EQ(pEnv->AbortLoad, 0);
}

TEST_F(ManagerLoad, ImagesOnlyInTheStoredFolder) {
  // The stored folder is tried as it stands, a backslash in its name included.
  for (const std::string name : {"images", "win\\style"}) {
    // Both rounds share the prm folder and overwrite s.mic in it. It never holds images, so the
    // search beside the file has to fail before the stored folder is tried.
    const std::string d = dir("prm"), images = dir(name);
    writePrm(d + "/s.mic", makeStack(images, 2, images));
    EXPECT_EQ(mng_->LoadImageSet((d + "/s.mic").c_str()), 0) << name;
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_EQ(std::string(mng_->Prm.Folder), images);
    EXPECT_EQ(loaded(), 2);
  }
}

TEST_F(ManagerLoad, ImagesInNeitherFolderAskUntilAFolderHoldsThem) {
  const std::string d = dir("prm"), images = dir("chosen"), wrong = dir("wrong");
  writePrm(d + "/s.mic", makeStack(images, 2, "/no/such/folder"));
  // One Yes is used up for each round of asking. The first chosen folder is empty, so the question
  // must come a second time.
  boxes_.answers = {plat::MsgResult::Yes, plat::MsgResult::Yes};
  folders_.answers = {{plat::FolderDialogStatus::Chosen, wrong}, {plat::FolderDialogStatus::Chosen, images}};
  // The result is 1, not 0, when the images were found through a folder the user picked.
  EXPECT_EQ(mng_->LoadImageSet((d + "/s.mic").c_str()), 1);
  ASSERT_EQ(boxes_.shown.size(), 2u);
  for (const auto& b : boxes_.shown) {
    EXPECT_EQ(b.text, kAsk);
    EXPECT_EQ(b.caption, AppTitle());
    EXPECT_EQ(b.buttons, plat::MsgButtons::YesNo);
    EXPECT_EQ(b.icon, plat::MsgIcon::None);
  }
  ASSERT_EQ(folders_.shown.size(), 2u);
  EXPECT_EQ(folders_.shown[0].initialFolder, "/no/such/folder");  // starts at the stored folder
  // The second dialog opens where the user last was and not at the stored folder again.
  EXPECT_EQ(folders_.shown[1].initialFolder, wrong);
  EXPECT_EQ(folders_.shown[0].owner, &ui_.owner);
  EXPECT_EQ(std::string(mng_->Prm.Folder), images);
  EXPECT_EQ(loaded(), 2);
  EXPECT_EQ(mng_->Count, 2);
}

TEST_F(ManagerLoad, ImagesInNeitherFolderNoOrCancelFails) {
  const std::string d = dir("prm"), images = dir("images");
  writePrm(d + "/s.mic", makeStack(images, 2, "/no/such/folder"));
  struct Case {
    plat::MsgResult answer;
    bool browse;
  } cases[] = {{plat::MsgResult::No, false}, {plat::MsgResult::Yes, true}};  // Yes, then the browser cancelled
  for (const Case& c : cases) {
    // The recorders only ever append, so each case has to start with empty lists for the counts
    // below to hold.
    boxes_.shown.clear();
    folders_.shown.clear();
    ui_.calls.clear();
    // No folder answer is scripted, so in the second case the dialog is shown once and ends
    // without a choice.
    boxes_.answers = {c.answer};
    EXPECT_EQ(mng_->LoadImageSet((d + "/s.mic").c_str()), -1);
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text, kAsk);
    EXPECT_EQ(folders_.shown.size(), c.browse ? 1u : 0u);
    EXPECT_EQ(loaded(), 0);
    EXPECT_EQ(mng_->Count, 2);  // the record's count; the main window closes the stack
    EXPECT_EQ(ui_.calls.back(), "hide");
  }
}

TEST_F(ManagerLoad, UnreadableParameterFileChangesNothing) {
  const std::string d = dir("stack");
  writePrm(d + "/s.mic", makeStack(d, 2, d));
  ASSERT_EQ(mng_->LoadImageSet((d + "/s.mic").c_str()), 0);
  // An overview is made first so that the test can see it survive the refused load, along with the
  // record and the images.
  ASSERT_EQ(mng_->MakeOverview(2), 0);
  const PrmRecord before = mng_->Prm;
  ui_.calls.clear();
  std::ofstream(d + "/short.mic") << "too short";
  EXPECT_EQ(mng_->LoadImageSet((d + "/short.mic").c_str()), -1);
  EXPECT_EQ(texts(), std::vector<std::string>{"パラメータファイルを正しく読み込めません。"});
  EXPECT_EQ(0, std::memcmp(&before, &mng_->Prm, sizeof before));
  EXPECT_EQ(loaded(), 2);
  EXPECT_TRUE(mng_->OverviewImg.Valid);
  // The parameter file is read and refused before the progress panel or the text fields are
  // touched.
  EXPECT_TRUE(ui_.calls.empty());
}

TEST_F(ManagerLoad, OneImageReplacedIsRefusedAndShowsBlack) {
  const std::string d = dir("stack");
  writePrm(d + "/s.mic", makeStack(d, 3, d));
  // The width 65 is what makeStack gave the second image, so only the fingerprint can tell the two
  // files apart.
  writeJpeg(d + "/focus02.jpg", 65, 48, 99);  // same size, other content
  EXPECT_EQ(mng_->LoadImageSet((d + "/s.mic").c_str()), 0);
  EXPECT_EQ(texts(), std::vector<std::string>{"画像ファイル：focus02.jpg\nパラメータ作成時と画像データが違っているため読み込みません。"
                                              "\n（パラメータファイルを再作成してください。）"});
  EXPECT_EQ(boxes_.shown[0].buttons, plat::MsgButtons::Ok);
  EXPECT_EQ(boxes_.shown[0].icon, plat::MsgIcon::None);
  EXPECT_EQ(boxes_.shown[0].caption, AppTitle());
  EXPECT_TRUE(mng_->Img[0].Valid);
  EXPECT_FALSE(mng_->Img[1].Valid);
  EXPECT_TRUE(mng_->Img[2].Valid);
  EXPECT_EQ(mng_->Count, 3);

  CImg view;
  view.Create(8, 6, 24);
  // The buffer is filled with a non-zero pattern so that the zeros checked below can come only
  // from MakeViewImage.
  std::memset(view.Bits, 0x55, static_cast<std::size_t>(6) * view.Stride);
  mng_->SetFocus(1);
  // With the focus on an empty slot the result is 99, but the target is still cleared to black.
  EXPECT_EQ(mng_->MakeViewImage(&view), 99);
  for (int i = 0; i < 6 * view.Stride; ++i) ASSERT_EQ(view.Bits[i], 0);
}

TEST_F(ManagerLoad, RefusedImagesLeaveTheirSlotsEmptyAndTheLoadGoesOn) {
  // A grey image, a file that is no image, a missing file and a folder of the image's name.
  const std::string d = dir("stack");
  // The fingerprints are taken from good files that are then replaced. The expected texts name the
  // depth or the decoding and not changed data, so those checks are reported ahead of a
  // fingerprint mismatch.
  PrmRecord p = makeStack(d, 5, d);
  writeJpeg(d + "/focus02.jpg", 64, 64, 5, /*grey=*/true);
  // 5000 bytes is above the 4096 a fingerprint needs, so the file fails for its content and not
  // for being short.
  std::ofstream(d + "/focus03.jpg") << std::string(5000, 'x');
  fs::remove(d + "/focus04.jpg");
  fs::remove(d + "/focus05.jpg");
  fs::create_directories(d + "/focus05.jpg");
  writePrm(d + "/s.mic", p);
  EXPECT_EQ(mng_->LoadImageSet((d + "/s.mic").c_str()), 0);
  const std::vector<std::string> want = {"focus02.jpg\n画像ファイルが24ビットカラーではありません。",
                                         "focus03.jpg\n画像ファイルを正しく読み込めません。",
                                         "focus04.jpg\n画像ファイルがありません。",
                                         "focus05.jpg\n画像ファイルがありません。"};
  EXPECT_EQ(texts(), want);
  for (const auto& b : boxes_.shown) {
    EXPECT_EQ(b.buttons, plat::MsgButtons::Ok);
    EXPECT_EQ(b.icon, plat::MsgIcon::None);
  }
  EXPECT_TRUE(mng_->Img[0].Valid);
  EXPECT_EQ(loaded(), 1);
  // Refused images still count, so the remaining ones keep their positions in the stack.
  EXPECT_EQ(mng_->Count, 5);
}

TEST_F(ManagerLoad, LoadImageResults) {
  const std::string d = dir("stack");
  writeJpeg(d + "/rgb.jpg", 20, 10, 1);
  writeJpeg(d + "/grey.jpg", 20, 10, 2, true);
  std::ofstream(d + "/junk.jpg") << "not an image at all";
  // The messages name the stored name, shown from its CP932 form.
  const std::string name = plat::Utf8ToCp932("名前.jpg").value();
  // The name is stored in slot 4, and the messages must show it whichever path is passed to
  // LoadImage.
  std::snprintf(mng_->Prm.FileName[4], PrmPathSize, "%s", name.c_str());
  EXPECT_EQ(mng_->LoadImage((d + "/rgb.jpg").c_str(), 4), 0);
  EXPECT_TRUE(mng_->Img[4].Valid);
  EXPECT_EQ(mng_->LoadImage((d + "/missing.jpg").c_str(), 4), -1);
  // A folder is treated like a missing file and gives -1. Undecodable content gives -3 and a wrong
  // colour depth -4.
  EXPECT_EQ(mng_->LoadImage(d.c_str(), 4), -1);
  EXPECT_EQ(mng_->LoadImage((d + "/junk.jpg").c_str(), 4), -3);
  EXPECT_EQ(mng_->LoadImage((d + "/grey.jpg").c_str(), 4), -4);
  const std::vector<std::string> want = {"名前.jpg\n画像ファイルがありません。", "名前.jpg\n画像ファイルがありません。",
                                         "名前.jpg\n画像ファイルを正しく読み込めません。",
                                         "名前.jpg\n画像ファイルが24ビットカラーではありません。"};
  EXPECT_EQ(texts(), want);

  // Without the toolkit's modules every image reads as undecodable; no empty slot is called.
  FreeImageDuz();
  boxes_.shown.clear();
  EXPECT_EQ(mng_->LoadImage((d + "/rgb.jpg").c_str(), 3), -3);
  EXPECT_EQ(texts(), std::vector<std::string>{"\n画像ファイルを正しく読み込めません。"});
  EXPECT_FALSE(mng_->Img[3].Valid);
  // The modules are shared by the suite, and SetUp of the next test asserts that they are there.
  LoadImageDuz();
}

TEST_F(ManagerLoad, AbortAfterNImages) {
  const std::string d = dir("stack");
  writePrm(d + "/s.mic", makeStack(d, 6, d));
  for (int n : {0, 2, 5}) {
    ui_.calls.clear();
    // The fake counts pumps across loads, so without this reset the next round would never meet
    // its abort count.
    ui_.pumps = 0;
    ui_.abortAfterImages = n;
    // The test does not clear AbortLoad between rounds, so each load has to begin with the flag
    // down. A flag left over from the round before would end this one too early.
    EXPECT_EQ(mng_->LoadImageSet((d + "/s.mic").c_str()), 99) << n;
    EXPECT_EQ(mng_->Count, n);
    EXPECT_EQ(loaded(), n);
    for (int k = 0; k < n; ++k) EXPECT_TRUE(mng_->Img[k].Valid);
    expectPausedAndHidden();
  }
  // Pressed after the last image: the load had ended, nothing was aborted.
  ui_.pumps = 0;
  // Six images give seven pumps, and the count of 6 is met on the last of them.
  ui_.abortAfterImages = 6;
  EXPECT_EQ(mng_->LoadImageSet((d + "/s.mic").c_str()), 0);
  EXPECT_EQ(mng_->Count, 6);
}

TEST_F(ManagerLoad, RecordWrittenOnWindowsOpensFromItsOwnFolder) {
  const std::string d = dir("fromwin");
  // The files on disk are focus01.jpg and so on, while the record's names differ in case and its
  // folder is a drive path, so names must be matched without regard to case.
  PrmRecord p = makeStack(d, 3, "C:\\DATA\\STACK", {"FOCUS01.JPG", "Focus02.Jpg", "focus03.jpg"});
  writePrm(d + "/STACK.MIC", p);
  EXPECT_EQ(mng_->LoadImageSet((d + "/STACK.MIC").c_str()), 0);
  EXPECT_TRUE(boxes_.shown.empty()) << texts()[0];
  EXPECT_EQ(std::string(mng_->Prm.Folder), d);
  EXPECT_EQ(loaded(), 3);
  EXPECT_STREQ(mng_->Prm.FileName[0], "FOCUS01.JPG");  // the record keeps its names

  // An exact name wins over one that differs only in case.
  writeJpeg(d + "/FOCUS01.JPG", 30, 30, 42);
  EXPECT_EQ(StackImagePath(d.c_str(), "FOCUS01.JPG"), d + "/FOCUS01.JPG");
  // Neither file has exactly this name and both match when case is ignored. Upper case F sorts
  // before lower case f, so FOCUS01.JPG is taken.
  EXPECT_EQ(StackImagePath(d.c_str(), "focus01.JPG"), d + "/FOCUS01.JPG");  // first in byte order
  // With no match the plain joined path is returned, which leaves it to the loader to report the
  // missing file. For the root folder no second slash is added.
  EXPECT_EQ(StackImagePath(d.c_str(), "nothing.jpg"), d + "/nothing.jpg");
  EXPECT_EQ(StackImagePath("/", "x"), "/x");
}

TEST_F(ManagerLoad, WithoutANameTheRecordAsSetLoadsFromItsFolder) {
  const std::string images = dir("images"), d = dir("elsewhere");
  PrmRecord p = makeStack(images, 2, images);
  mng_->SetPrm(&p);
  // A null name skips reading a parameter file, and the record passed to SetPrm is used as it is.
  EXPECT_EQ(mng_->LoadImageSet(nullptr), 0);
  EXPECT_EQ(loaded(), 2);
  EXPECT_TRUE(boxes_.shown.empty());

  // No folder is searched: images that are not there are only reported one by one.
  std::snprintf(p.Folder, PrmPathSize, "%s", d.c_str());
  mng_->SetPrm(&p);
  // The result is 0 although no image loads, so a caller cannot take it as proof that the slots
  // are filled.
  EXPECT_EQ(mng_->LoadImageSet(nullptr), 0);
  EXPECT_EQ(texts(), (std::vector<std::string>{"focus01.jpg\n画像ファイルがありません。", "focus02.jpg\n画像ファイルがありません。"}));
  EXPECT_TRUE(folders_.shown.empty());
  EXPECT_EQ(loaded(), 0);

  // A record set from outside with more images than slots loads at most sixteen.
  p.ImageCount = 40;
  mng_->SetPrm(&p);
  boxes_.answers.clear();
  EXPECT_EQ(mng_->LoadImageSet(nullptr), 0);
  EXPECT_EQ(mng_->Count, 16);
}

TEST_F(ManagerLoad, RelativeParameterFileNameGivesAFullFolder) {
  const std::string d = dir("rel");
  writePrm(d + "/s.mic", makeStack(d, 1, "x"));
  const fs::path old = fs::current_path();
  fs::current_path(root_);
  const int r = mng_->LoadImageSet("rel/s.mic");
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  fs::current_path(old);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(std::string(mng_->Prm.Folder), d);
  EXPECT_EQ(loaded(), 1);
}

TEST_F(ManagerLoad, TheSampleStackLoads) {
  // The generator's stack, as the viewer opens it first.
  const std::string d = dir("sample");
  // The single quotes keep spaces in either path from splitting the command's arguments.
  std::string cmd = "'";
  cmd += ZEL_MAKESTACK;
  cmd += "' '" + d + "' >/dev/null";
  // Without a successful run of the generator there is nothing to load, so the test stops here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(mng_->LoadImageSet((d + "/sample.mic").c_str()), 0);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(mng_->Count, 8);
  EXPECT_EQ(loaded(), 8);
  int w = 0, h = 0;
  // Index 7 is the last of the eight images, so its size also shows that the load ran to the end.
  EXPECT_EQ(mng_->GetImageSize(7, &w, &h), 0);
  EXPECT_EQ(w, 1600);
  EXPECT_EQ(h, 1200);
}

}  // namespace
