// Helpers of the capture functions, inside the library.
#pragma once

namespace boardapi {

// Width x Height pixels of the board: the first three bytes of each 4-byte pixel. Returns 0.
int ConvertFrame32To24(int boardNo, void* dst24, const void* src32);
// The simulated board's moving test pattern: four bands of ramps (s + x) mod 256 in memory row order,
// s = PatternStart, which then moves on by one.
void MakeDummyPattern(int boardNo, void* frame32, int colour);

}  // namespace boardapi
