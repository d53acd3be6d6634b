// Unit Fileio: the parameter file and the file services behind it, and the recent-file list.
// Every text argument is a NUL-terminated CP932 string; file names are converted to the file system's
// UTF-8 at the call that reaches it.
#pragma once

#include <cstdint>

// ---- Parameter file and file services ----

// 1 when a directory search for the name finds an entry (a file or a folder), else 0. '*' and '?' in the
// last component match as in a directory search.
int IsFileFound(const char* name);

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
