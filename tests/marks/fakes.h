// Fakes of the widgets behind the mark dialog, the parameter-set dialog and the main window.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DlgMakeParam.h"
#include "DlgMark.h"
#include "Main.h"

namespace zeltest {

// Stands in for the mark dialog's widgets. Setters store into public fields and getters read them
// back, so a test types a note or picks a colour by assigning to the field.
class FakeMarkDlg : public TMarkEditDlgCore {
 public:
  // The labels are held in the order x, y, z, zoom.
  std::string labels[4], note;
  int noteLimit = 0, color = -1, shows = 0;
  // What the user does while the dialog is shown; the default presses OK.
  std::function<int(FakeMarkDlg&)> onShow;

  // FormShow runs before onShow, so the fields are already filled when the script sees them. The
  // script's return value is passed on as it is; without a script, any ModalResult other than mrOk
  // counts as cancelled.
  int ShowModal() override;
  using TMarkEditDlgCore::UiNote;

 protected:
  // Only recorded: the fake does not cut a longer note.
  void UiSetNoteLimit(int bytes) override { noteLimit = bytes; }
  void UiSetLabels(const std::string& x, const std::string& y, const std::string& z, const std::string& zoom) override {
    labels[0] = x, labels[1] = y, labels[2] = z, labels[3] = zoom;
  }
  void UiSetNote(const std::string& s) override { note = s; }
  std::string UiNote() override { return note; }
  void UiFocusNote() override {}
  // An index outside 0 to 7 leaves no colour selected, so 8 is stored as -1.
  void UiSelectColor(int i) override { color = (i >= 0 && i < 8) ? i : -1; }
  int UiSelectedColor() override { return color; }
};

// Stands in for the parameter-set dialog's widgets in the same way. Its two grids are maps keyed
// by row and column, with the titles in row 0 and the data from row 1.
class FakeParamDlg : public TMakeParamDlgCore {
 public:
  std::string caption, tabs[2], folder, title, comment;
  bool pageVisible[2] = {true, true}, marksVisible = true, progressVisible = false;
  // listSel counts from 0, with -1 for no selection, while imgRow and markRow are grid rows and
  // start at 1.
  int page = 0, listSel = -1, imgRow = 1, markRow = 1, progress = 0, pumps = 0, shows = 0;
  std::vector<std::string> list;
  std::map<std::pair<int, int>, std::string> img, mark;
  std::function<int(FakeParamDlg&)> onShow;  // the default presses OK
  // A cell that was never written reads as an empty string, the same as one that was cleared. The
  // lookup inserts it, so these readers cannot be const.
  std::string Img(int r, int c) { return img[{r, c}]; }
  std::string Mark(int r, int c) { return mark[{r, c}]; }

  int ShowModal() override;

 protected:
  void UiSetCaption(const std::string& s) override { caption = s; }
  void UiSetTabCaptions(const std::string& a, const std::string& b) override { tabs[0] = a, tabs[1] = b; }
  void UiSetPagesVisible(bool a, bool b) override { pageVisible[0] = a, pageVisible[1] = b; }
  void UiShowPage(int p) override { page = p; }
  void UiSetMarksGroupVisible(bool v) override { marksVisible = v; }
  void UiSetFolderText(const std::string& s) override { folder = s; }
  void UiSetFileList(const std::vector<std::string>& l) override {
    list = l;
    // A new list loses the selection, so the dialog has to select an entry again after each
    // refill.
    listSel = -1;
  }
  int UiFileListSelected() override { return listSel; }
  void UiSetFileListSelected(int i) override { listSel = i; }
  void UiSetImgCell(int r, int c, const std::string& s) override { img[{r, c}] = s; }
  int UiImgCurrentRow() override { return imgRow; }
  void UiSetImgCurrentRow(int r) override { imgRow = r; }
  void UiScrollImgTop() override {}
  void UiSetMarkCell(int r, int c, const std::string& s) override { mark[{r, c}] = s; }
  int UiMarkCurrentRow() override { return markRow; }
  void UiSetMarkCurrentRow(int r) override { markRow = r; }
  void UiSetTitle(const std::string& s) override { title = s; }
  std::string UiTitle() override { return title; }
  void UiSetComment(const std::string& s) override { comment = s; }
  std::string UiComment() override { return comment; }
  void UiSetProgressVisible(bool v) override { progressVisible = v; }
  void UiSetProgress(int p) override { progress = p; }
  // Nothing is dispatched; the count shows how often the dialog let messages through.
  void UiProcessMessages() override { ++pumps; }
  const void* UiOwner() override { return nullptr; }
};

// Stands in for the main window. Calls a test may want to check leave a value or a count; the
// others do nothing or give fixed answers, so the geometry is the same in each run.
class FakeForm : public TForm1Core {
 public:
  using TForm1Core::TForm1Core;
  std::map<std::pair<int, int>, std::string> cells;
  std::string title, comment;
  std::string Cell(int r, int c) { return cells[{r, c}]; }
  int overviewPaints = 0, memoFocus = 0, abortHidden = 0, closeRequests = 0;
  // Starts as true so that hiding the button shows up as a change.
  bool abortShown = true, progressShown = false;
  // Runs inside ProcessMessages, which lets a test act in the middle of a longer operation.
  std::function<void()> onPump;
  // 330 - 100 by 384 - 200 gives 230 x 184, the size UiOverviewBoxSize reports; change both
  // together.
  TRect overviewRect{100, 200, 330, 384};

  void ShowProgressPanel(bool show) override { progressShown = show; }
  void SetProgressMax(int) override {}
  void SetProgressPosition(int) override {}
  void SetProgressLabel(const char*) override {}
  void ProcessMessages() override {
    if (onPump) onPump();
  }
  void SetTitleText(const char* s) override { title = s; }
  void SetCommentText(const char* s) override { comment = s; }
  // The grid's rows in the fake are 20 pixels high and its cells 395 wide.
  static int RowY(int row) { return row * 20 + 5; }

 protected:
  void UiSetCaption(const std::string&) override {}
  void UiSetStatus(int, const std::string&) override {}
  void UiRepaintOverview() override { ++overviewPaints; }
  void UiRepaintDetail() override {}
  void UiClearTitleAndComment() override { title.clear(), comment.clear(); }
  void UiSetGridCell(int row, int col, const std::string& s) override { cells[{row, col}] = s; }
  void UiScrollGridTop() override {}
  void UiSetPanelMarkColor(std::uint32_t) override {}
  void UiSetOverviewPanelRunning(bool) override {}
  void UiFocusMemo() override { ++memoFocus; }
  TRect UiOverviewScreenRect() override { return overviewRect; }
  // 640 x 480, in step with UiDetailBoxSize.
  TRect UiDetailScreenRect() override { return {400, 100, 1040, 580}; }
  TRect UiMarkGridScreenRect() override { return {100, 400, 346, 528}; }
  void UiOverviewBoxSize(int* w, int* h) override { *w = 230, *h = 184; }
  void UiDetailBoxSize(int* w, int* h) override { *w = 640, *h = 480; }
  // Adds the rectangle's top left corner, so (0, 0) becomes (100, 200) unless a test moves
  // overviewRect.
  void UiOverviewToScreen(int x, int y, int* sx, int* sy) override { *sx = overviewRect.Left + x, *sy = overviewRect.Top + y; }
  // Answers as if the user had cancelled, leaving the record untouched.
  bool UiRunNewStackDialog(PrmRecord*) override { return false; }
  void UiShowDialog(int) override {}
  void UiBringToFront() override {}
  void UiRequestClose() override { ++closeRequests; }
  void UiAcceptDrops() override {}
  // 220 / 20 gives rows 0 to 10, and points outside give -1. RowY(1) is 25, and 25 / 20 leads back
  // to row 1.
  int UiMarkGridRowAt(int x, int y) override { return (x < 0 || x >= 395 || y < 0 || y >= 220) ? -1 : y / 20; }
  void UiShowAbortButton(bool show) override {
    abortShown = show;
    // Counts each request to hide, even when the button is hidden already.
    if (!show) ++abortHidden;
  }
};

}  // namespace zeltest
