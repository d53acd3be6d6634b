// The capture dialog library's entry: a modal dialog with a live preview of a board that the caller has
// opened through the board API. Out receives the chosen frame (Width x 480 pixels, 4 bytes a pixel for
// Bpp 32, else 3), top row first unless NoFlip is non-zero. 0 when a frame was delivered, else 99.
#pragma once

#if defined(VDX4270CAP_BUILD)
#define VDX4270CAP_API extern "C" __attribute__((visibility("default")))
#else
#define VDX4270CAP_API extern "C"
#endif

VDX4270CAP_API int VDX4270CAP_CaptureDialog(int BoardNo, void* Out, int Bpp, int NoFlip);
