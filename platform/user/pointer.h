// The mouse pointer's screen position behind an interface, so that cursor jumps run in tests and on
// platforms where the pointer cannot be moved.
#pragma once

namespace plat {

class PointerService {
 public:
  virtual ~PointerService() = default;
  virtual void GetPos(int* x, int* y) = 0;  // screen pixels
  virtual void SetPos(int x, int y) = 0;
};

// The service in use; never null (a virtual pointer that remembers where it was put until a window
// system installs its own).
PointerService& Pointer();
void SetPointerService(PointerService* service);  // null restores the default

// A pointer that only remembers its position; counts the moves asked for.
class VirtualPointer : public PointerService {
 public:
  void GetPos(int* x, int* y) override {
    *x = X;
    *y = Y;
  }
  void SetPos(int x, int y) override {
    X = x;
    Y = y;
    ++Moves;
  }
  int X = 0, Y = 0, Moves = 0;
};

}  // namespace plat
