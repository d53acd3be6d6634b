/*
 * Holds one shared title; references handed out earlier see later changes.
 */
#include "AppTitle.h"

#include <utility>

namespace {
std::string& title() {
  static std::string t = "ゼルモーラ";
  return t;
}
}  // namespace

const std::string& AppTitle() { return title(); }
void SetAppTitle(std::string utf8) { title() = std::move(utf8); }
