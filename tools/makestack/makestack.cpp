// makestack <folder>: writes a focus stack of one synthetic brightfield field, eight JPEG images each
// sharp at its own depth, and sample.mic describing it with a title, a comment and three marks.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it needs FILE and size_t

#include "Fileio.h"
#include "platform/user/cp932.h"
#include "platform/user/msgbox.h"

namespace {

constexpr int kWidth = 1600;
constexpr int kHeight = 1200;
constexpr int kDepths = 8;
constexpr float kBlurPerStep = 3.5f;  // box radius in pixels per depth step away from focus

using Plane = std::vector<float>;

// A small fixed generator, so that every run and every machine makes the same stack.
struct Rng {
  // Any starting value but zero works: the shifts and xors would turn a zero state into zero
  // forever.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s >> 11);
  }
  // The low 24 bits of a draw fit a float exactly, so the division by 2^24 gives a fraction from 0
  // to just under 1.
  float uniform(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(next() & 0xFFFFFF) / 16777216.0f;
  }
};

// Two stain densities per pixel: a nuclear stain (blue-violet) and a cytoplasm/fibre stain (pink).
struct Layer {
  // Density 0 is clear glass. Both planes cover the full picture, row by row, so index y * kWidth
  // + x means the same pixel in each.
  Plane nuc, cyt;
  Layer() : nuc(std::size_t(kWidth) * kHeight, 0.0f), cyt(std::size_t(kWidth) * kHeight, 0.0f) {}
};

// d is the signed distance from the edge in pixels: -1 or less gives 1, 0 gives 0.5, 1 or more
// gives 0.
float smoothEdge(float d) {  // 1 inside, 0 outside, a soft rim of about two pixels
  return std::clamp(0.5f - d * 0.5f, 0.0f, 1.0f);
}

// An ellipse of density `amount`, edge softened; `rimBoost` darkens the membrane.
void stampEllipse(Plane& ch, float cx, float cy, float rx, float ry, float angle, float amount, float rimBoost) {
  const float c = std::cos(angle), s = std::sin(angle);
  const float r = std::max(rx, ry) + 3;
  // Clipping the box to the picture lets a shape hang over the border. One wholly outside leaves
  // x0 > x1 or y0 > y1, and the loops do nothing.
  const int x0 = std::max(0, int(cx - r)), x1 = std::min(kWidth - 1, int(cx + r));
  const int y0 = std::max(0, int(cy - r)), y1 = std::min(kHeight - 1, int(cy + r));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const float dx = x - cx, dy = y - cy;
      const float u = (dx * c + dy * s) / rx, v = (-dx * s + dy * c) / ry;
      // Exact along the short axis but too small along the long one: with radii 40 and 20, a point
      // 44 pixels out on the long axis is 4 pixels outside, yet gives (1.1 - 1) * 20 = 2.
      const float edgePx = (std::sqrt(u * u + v * v) - 1.0f) * std::min(rx, ry);  // roughly pixels
      const float cover = smoothEdge(edgePx);
      if (cover <= 0) continue;
      const float rim = rimBoost * std::exp(-edgePx * edgePx / 4.0f);
      float& p = ch[std::size_t(y) * kWidth + x];
      // Taking the maximum instead of adding keeps overlapping stamps from piling up, which
      // matters for fibres, whose discs overlap heavily.
      p = std::max(p, cover * amount + rim);
    }
  }
}

void stampDisc(Plane& ch, float cx, float cy, float radius, float amount) {
  stampEllipse(ch, cx, cy, radius, radius, 0, amount, 0);
}

struct Cell {
  float x, y;  // the nucleus
  int depth;
};

constexpr int kCellsPerDepth = 11;

// Cells with a nucleus and granules, and wavy fibres, spread over the eight depths.
std::vector<Cell> drawSpecimen(std::vector<Layer>& layers) {
  // Everything is drawn from one sequence, so a draw added or removed here changes all that
  // follows it, including the cells that main marks.
  Rng rng;
  std::vector<Cell> cells;
  for (int d = 0; d < kDepths; ++d) {
    Layer& L = layers[d];
    for (int i = 0; i < kCellsPerDepth; ++i) {
      const float x = rng.uniform(60, kWidth - 60), y = rng.uniform(60, kHeight - 60);
      const float rx = rng.uniform(28, 62), ry = rx * rng.uniform(0.6f, 0.95f), a = rng.uniform(0, 3.14159f);
      stampEllipse(L.cyt, x, y, rx, ry, a, rng.uniform(0.35f, 0.6f), 0.35f);
      const float nx = x + rng.uniform(-0.25f, 0.25f) * rx, ny = y + rng.uniform(-0.25f, 0.25f) * ry;
      const float nr = rx * rng.uniform(0.3f, 0.42f);
      stampEllipse(L.nuc, nx, ny, nr, nr * rng.uniform(0.75f, 1.0f), a, rng.uniform(0.9f, 1.3f), 0.4f);
      stampDisc(L.nuc, nx + rng.uniform(-0.3f, 0.3f) * nr, ny + rng.uniform(-0.3f, 0.3f) * nr, 3.5f, 1.9f);
      for (int g = 0; g < 14; ++g)
        stampDisc(L.cyt, x + rng.uniform(-0.7f, 0.7f) * rx, y + rng.uniform(-0.7f, 0.7f) * ry, 1.8f, 1.0f);
      // Cells are appended depth by depth, kCellsPerDepth each; main relies on this to find cell i
      // of depth d at d * kCellsPerDepth + i.
      cells.push_back({nx, ny, d});
    }
    // A fibre is a random walk of 1.5-pixel steps, about 750 to 1650 pixels long. A disc at every
    // second step lies 3 pixels from the last, and with a radius of at least 2.5 they join into a
    // line. The walk may leave the picture.
    for (int f = 0; f < 3; ++f) {
      float x = rng.uniform(0, kWidth), y = rng.uniform(0, kHeight);
      float dir = rng.uniform(0, 6.2832f);
      const float width = rng.uniform(2.5f, 5.5f), amount = rng.uniform(0.6f, 0.9f);
      const int steps = int(rng.uniform(500, 1100));
      for (int k = 0; k < steps; ++k) {
        dir += rng.uniform(-0.06f, 0.06f);
        x += std::cos(dir) * 1.5f;
        y += std::sin(dir) * 1.5f;
        if (k % 2 == 0) stampDisc(L.cyt, x, y, width, amount);
      }
    }
  }
  return cells;
}

// Box blur of radius r along each row, clamped at the edges. Eight rows go side by side, so that the
// running sums do not wait on each other.
void boxRows(Plane& img, Plane& lines, int r) {
  constexpr int kBlock = 8;
  // Blocks are copied and written whole, so a height that is no multiple of kBlock would run past
  // the end of the plane.
  static_assert(kHeight % kBlock == 0);
  lines.resize(std::size_t(kBlock) * kWidth);
  const float inv = 1.0f / float(2 * r + 1);
  for (int y0 = 0; y0 < kHeight; y0 += kBlock) {
    float* rows = img.data() + std::size_t(y0) * kWidth;
    // The result overwrites the rows in place, while the sliding window still needs original
    // values up to r pixels behind, so it reads from this copy.
    std::copy(rows, rows + std::size_t(kBlock) * kWidth, lines.begin());
    float sum[kBlock] = {};
    // Fills the window for pixel 0. With r = 4, the clamp counts pixel 0 five times and pixels 1
    // to 4 once each, which makes the nine samples that inv divides by.
    for (int i = -r; i <= r; ++i) {
      const int c = std::clamp(i, 0, kWidth - 1);
      for (int b = 0; b < kBlock; ++b) sum[b] += lines[std::size_t(b) * kWidth + c];
    }
    for (int i = 0; i < kWidth; ++i) {
      // The samples that enter and leave as the window moves from i to i + 1. With r = 4 and i =
      // 10, it covers 6 to 14, so 15 is added and 6 taken away.
      const int add = std::min(i + r + 1, kWidth - 1), sub = std::max(i - r, 0);
      for (int b = 0; b < kBlock; ++b) {
        const float* line = lines.data() + std::size_t(b) * kWidth;
        rows[std::size_t(b) * kWidth + i] = sum[b] * inv;
        sum[b] += line[add] - line[sub];
      }
    }
  }
}

// The same down the columns, a whole row of running sums at a time so that memory is read in order.
void boxColumns(Plane& img, Plane& out, Plane& sums, int r) {
  out.resize(img.size());
  sums.assign(kWidth, 0.0f);
  const float inv = 1.0f / float(2 * r + 1);
  // Rows above the top or below the bottom repeat the edge row, as the clamped columns do in
  // boxRows.
  auto row = [&](int y) { return img.data() + std::size_t(std::clamp(y, 0, kHeight - 1)) * kWidth; };
  for (int j = -r; j <= r; ++j) {
    const float* in = row(j);
    for (int x = 0; x < kWidth; ++x) sums[x] += in[x];
  }
  for (int y = 0; y < kHeight; ++y) {
    float* o = out.data() + std::size_t(y) * kWidth;
    const float* add = row(y + r + 1);
    const float* sub = row(y - r);
    for (int x = 0; x < kWidth; ++x) {
      o[x] = sums[x] * inv;
      sums[x] += add[x] - sub[x];
    }
  }
  // The result becomes img and the old pixels stay in out as scratch of the same size, so the next
  // pass need not allocate.
  img.swap(out);
}

// Two box passes each way: close enough to a gaussian for a defocused look.
void blur(Plane& img, int r) {
  if (r <= 0) return;
  // Each worker thread has its own scratch planes, so blurs can run at the same time, and they
  // keep their memory from one call to the next.
  thread_local Plane line, out, sums;
  for (int pass = 0; pass < 2; ++pass) {
    boxRows(img, line, r);
    boxColumns(img, out, sums, r);
  }
}

// Brightfield: light through two stains, a slightly warm lamp with a little vignetting and sensor noise.
void compose(const Plane& nuc, const Plane& cyt, int seed, std::vector<unsigned char>& rgb) {
  // Absorption per unit of density in red, green and blue. Nuclear stain of density 1 at the
  // picture's centre leaves about 246 * exp(-0.65) = 128 red, 121 green and 177 blue before noise,
  // hence blue-violet.
  static const float nucOd[3] = {0.65f, 0.70f, 0.29f};
  static const float cytOd[3] = {0.07f, 0.99f, 0.11f};
  static const float lamp[3] = {246.0f, 243.0f, 236.0f};
  Rng rng;
  // Gives each image its own grain. The + 1 makes seed 0 alter the state too.
  rng.s ^= std::uint64_t(seed + 1) * 0x2545F4914F6CDD1Dull;
  rgb.resize(std::size_t(kWidth) * kHeight * 3);
  const float cx = kWidth / 2.0f, cy = kHeight / 2.0f, norm = 1.0f / (cx * cx + cy * cy);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t i = std::size_t(y) * kWidth + x;
      // norm scales the squared distance to 1 at the corner, so the light falls from full at the
      // centre to 0.88 there.
      const float vign = 1.0f - 0.12f * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) * norm;
      // One value from -3 to 3 is shared by the three channels, so the grain changes brightness
      // rather than hue.
      const float noise = float(int(rng.next() % 7) - 3);
      for (int ch = 0; ch < 3; ++ch) {
        const float od = nuc[i] * nucOd[ch] + cyt[i] * cytOd[ch];
        const float v = lamp[ch] * vign * std::exp(-od) + noise;
        rgb[i * 3 + ch] = static_cast<unsigned char>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
}

// Image k: each depth's layer blurred by its distance from k. Layers at the same distance blur alike,
// so they are summed and blurred once.
void focusImage(const std::vector<Layer>& layers, int k, Plane& nuc, Plane& cyt) {
  thread_local Plane sn, sc;
  nuc = layers[k].nuc;
  cyt = layers[k].cyt;
  for (int dist = 1; dist < kDepths; ++dist) {
    const int below = k - dist, above = k + dist;
    // Near the ends of the stack one side runs out first. For k = 3, distances 1 to 3 have both
    // neighbours, 4 has only depth 7, and 5 to 7 have none.
    if (below < 0 && above >= kDepths) continue;
    if (below >= 0 && above < kDepths) {
      sn.resize(nuc.size());
      sc.resize(cyt.size());
      for (std::size_t i = 0; i < sn.size(); ++i) {
        sn[i] = layers[below].nuc[i] + layers[above].nuc[i];
        sc[i] = layers[below].cyt[i] + layers[above].cyt[i];
      }
    } else {
      const Layer& L = layers[below >= 0 ? below : above];
      sn = L.nuc;
      sc = L.cyt;
    }
    // lround rounds halves away from zero: distance 1 gives radius 4, distance 2 gives 7 and
    // distance 7 gives 25.
    const int r = int(std::lround(kBlurPerStep * dist));
    blur(sn, r);
    blur(sc, r);
    for (std::size_t i = 0; i < sn.size(); ++i) {
      // Densities add across depths, because light passes through every layer in turn; compose
      // then takes the exponential of the sum. Summing neighbours before the blur is valid because
      // the blur is linear.
      nuc[i] += sn[i];
      cyt[i] += sc[i];
    }
  }
}

bool writeJpeg(const std::string& path, const std::vector<unsigned char>& rgb) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager must be in place before jpeg_create_compress, which may already report
  // through it. The standard one ends the process on a fatal error, so false is returned only for
  // file errors.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Needs in_color_space set beforehand, and resets the quality tables, so jpeg_set_quality has to
  // follow it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgb.data() + std::size_t(c.next_scanline) * kWidth * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The error flag must be read before the stream closes. fclose flushes what is still buffered,
  // so its result counts too; a full disk may show only there.
  const bool ok = !std::ferror(f);
  return std::fclose(f) == 0 && ok;
}

std::string imageName(int k) {
  char name[32];
  std::snprintf(name, sizeof name, "focus%02d.jpg", k + 1);
  return name;
}

// Puts message box text on stderr and answers Ok at once, so the tool runs without a window or a
// user.
class StderrMessages : public plat::MessageBoxService {
 public:
  plat::MsgResult Show(const plat::MsgBoxRequest& r) override {
    std::fprintf(stderr, "makestack: %s\n", r.text.c_str());
    return plat::MsgResult::Ok;
  }
};

// width counts the terminating zero, so the text is cut to width - 1 bytes. Text that cannot be
// converted leaves an empty field.
void copyText(char* field, std::size_t width, const char* utf8) {
  const std::string s = plat::Cp932Cut(plat::Utf8ToCp932(utf8).value_or(""), width - 1);
  std::memcpy(field, s.c_str(), s.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: makestack <folder>\n");
    return 2;
  }
  StderrMessages messages;
  plat::SetMessageBoxService(&messages);

  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(argv[1], ec).lexically_normal();
  // The path is kept in two encodings: this UTF-8 one for writing the images and for messages, and
  // folderSjis for the record and the Fileio calls.
  std::string folderText = folder.string();
  while (folderText.size() > 1 && folderText.back() == '/') folderText.pop_back();
  std::filesystem::create_directories(folderText, ec);
  if (ec) {
    std::fprintf(stderr, "makestack: cannot create %s: %s\n", folderText.c_str(), ec.message().c_str());
    return 1;
  }
  const auto folderSjis = plat::Utf8ToCp932(folderText);
  if (!folderSjis) {
    std::fprintf(stderr, "makestack: the folder name %s has no CP932 form\n", folderText.c_str());
    return 1;
  }
  PrmRecord prm = NewPrmRecord();
  if (SetPrmFolder(&prm, folderSjis->c_str()) != 0) return 1;

  std::vector<Layer> layers(kDepths);
  const std::vector<Cell> cells = drawSpecimen(layers);

  // The images are independent: a few workers take every n-th one.
  const int workers = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  // One int per image, not vector<bool>, whose packed bits would make workers writing different
  // entries race.
  std::vector<int> written(kDepths, 0);
  auto work = [&](int first) {
    Plane nuc, cyt;
    std::vector<unsigned char> rgb;
    // With 4 workers, worker 1 makes images 1 and 5. The layers are only read here, so they need
    // no lock.
    for (int k = first; k < kDepths; k += workers) {
      focusImage(layers, k, nuc, cyt);
      compose(nuc, cyt, k, rgb);
      written[k] = writeJpeg(folderText + "/" + imageName(k), rgb) ? 1 : 0;
    }
  };
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(work, w);
  work(0);
  // written may be read only after every worker has finished.
  for (std::thread& t : pool) t.join();

  prm.ImageCount = kDepths;
  for (int k = 0; k < kDepths; ++k) {
    const std::string name = imageName(k);
    if (!written[k]) {
      std::fprintf(stderr, "makestack: cannot write %s/%s\n", folderText.c_str(), name.c_str());
      return 1;
    }
    std::memcpy(prm.FileName[k], name.c_str(), name.size() + 1);
    const std::string pathSjis = *folderSjis + "/" + name;
    // The fingerprint is taken from the file on disk, so the image must be written and closed
    // first.
    if (MakeImageFingerprint(pathSjis.c_str(), prm.Fingerprint[k]) != 0) {
      std::fprintf(stderr, "makestack: cannot take the fingerprint of %s/%s\n", folderText.c_str(), name.c_str());
      return 1;
    }
  }

  copyText(prm.Title, PrmTitleSize, "合成標本 焦点スタック");
  copyText(prm.Comment, PrmCommentSize,
           "細胞と線維を8つの焦点深度に配置した合成標本です。各画像はそれぞれの深度で焦点が合っています。");
  const struct {
    int depth, cell, zoom, color;
    const char* note;
  } marks[] = {{2, 3, 1000, 0, "核（深度3）"}, {5, 1, 2000, 2, "大型細胞"}, {7, 6, 500, 5, "最深部の細胞"}};
  for (int i = 0; i < 3; ++i) {
    // The mark { 5, 1 } picks cells[5 * 11 + 1], which is cells[56].
    const Cell& c = cells[std::size_t(marks[i].depth * kCellsPerDepth + marks[i].cell)];
    MarkRecord& m = prm.Mark[i];
    m.Used = 1;
    m.X = int(c.x);
    m.Y = int(c.y);
    // Depth and image index agree, so the mark points at the image where its cell is sharp: depth
    // 2 is focus03.jpg.
    m.Focus = c.depth;
    m.Zoom = marks[i].zoom;
    m.Color = marks[i].color;
    copyText(m.Note, MarkNoteSize, marks[i].note);
  }

  unsigned char bytes[PrmRecordSize];
  EncodePrmRecord(prm, bytes);
  // Written last, so a run that fails on an image does not write a sample.mic for it.
  const std::string mic = *folderSjis + "/sample.mic";
  if (WriteFileData(mic.c_str(), bytes, sizeof bytes) != 0) return 1;
  std::printf("makestack: %d images and sample.mic in %s\n", kDepths, folderText.c_str());
  return 0;
}
