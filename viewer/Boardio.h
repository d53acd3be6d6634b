// Unit Boardio: the viewer's whole contact with the board API, always board 0: open it for monitor
// output, hand it one rendered frame, close it.
#pragma once

// The board API entry points the viewer calls; tests put recording functions in their place.
struct BoardApiTable {
  int (*Open)(int boardNo);
  int (*Close)(int boardNo);
  int (*GetWidthPixel)(int boardNo);
  int (*StartMonitorMode)(int boardNo, int flag);
  int (*SetMonitorImage24)(int boardNo, const void* image);
  int (*WaitForMonitor)(int boardNo, int unused);
};
// The table in use (the board API library's functions unless a test replaced it).
BoardApiTable& BoardApi();
// The library's own functions.
BoardApiTable RealBoardApi();

constexpr int kMonitorWidth = 640;
constexpr int kMonitorHeight = 480;

// 0 with pEnv->BoardOpened 1, or -1 (board closed again, BoardOpened 0).
int BoardOpen();
// 0, or -1 when no board was open.
int BoardClose();
// frame: 640 x 480 pixels of 3 bytes, bottom row first. -1 without an open board; 0 with output off or
// on a board whose lines are not 640 pixels; else the hand-over's code, or the wait's after a hand-over
// that succeeded.
int BoardSendImage(const void* frame);
