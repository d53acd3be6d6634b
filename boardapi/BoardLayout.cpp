#include "boardapi/BoardLayout.h"

namespace boardapi {

// Plain byte loops over restrict pointers: GCC vectorises both at -O2 and above.
void Convert24To32(std::uint8_t* __restrict d, const std::uint8_t* __restrict s, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    d[4 * i + 0] = s[3 * i + 0];
    d[4 * i + 1] = s[3 * i + 1];
    d[4 * i + 2] = s[3 * i + 2];
    d[4 * i + 3] = 0;
  }
}

void Convert32To24(std::uint8_t* __restrict d, const std::uint8_t* __restrict s, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    d[3 * i + 0] = s[4 * i + 0];
    d[3 * i + 1] = s[4 * i + 1];
    d[3 * i + 2] = s[4 * i + 2];
  }
}

}  // namespace boardapi
