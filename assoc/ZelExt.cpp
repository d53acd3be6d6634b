// ZelExt: registers the .mic association for the viewer (VW) or the sibling program (NQ).
#include <string>
#include <vector>

#include "Assoc.h"

int main(int argc, char** argv) {
  StderrMessageBoxes boxes;
  plat::SetMessageBoxService(&boxes);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int result = RegisterMicAssociation(args);
  plat::SetMessageBoxService(nullptr);
  return result;
}
