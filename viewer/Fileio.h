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
