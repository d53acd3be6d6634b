// The clipboard behind an interface, so that the code that copies pictures runs in tests.
#pragma once
#include <cstdint>
#include <vector>

namespace plat {

// A 24-bit picture: rows of `stride` bytes (blue, green, red), stored bottom row first.
struct ClipboardPicture {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> bits;
};

class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  // Replaces the clipboard's content with the picture; false when the clipboard refused it.
  virtual bool SetPicture(const ClipboardPicture& picture) = 0;
};

// The service in use; never null (a recording fake until a window system installs its own).
ClipboardService& Clipboard();
void SetClipboardService(ClipboardService* service);  // null restores the default

class RecordingClipboard : public ClipboardService {
 public:
  bool SetPicture(const ClipboardPicture& picture) override {
    pictures.push_back(picture);
    return true;
  }
  std::vector<ClipboardPicture> pictures;
};

}  // namespace plat
