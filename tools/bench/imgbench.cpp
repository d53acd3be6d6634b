// imgbench [--iterations N] [--stack file.mic] [file.jpg]
// Prints ratios measured side by side in one run: IKFileLoad against libjpeg-turbo's bare decode of the
// same file, both with the loader's own settings (accurate DCT, smooth upsampling) and with the fastest
// ones (fast DCT, no smooth upsampling); ZoomImage into a 640 x 480 view at each factor, and the
// manager's MakeViewImage into 640 x 480 at each factor and into 1920 x 1080 at x1/8, against a memcpy of
// the view's bytes; LoadImageSet of a stack against the sum of bare decodes of its images with the
// loader's own decode settings (the closing pause runs on virtual time, so it is left out). Without a
// file it writes its own 1600 x 1200 JPEG of a textured synthetic picture; without a stack it has the
// sample stack generator beside it write one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <unistd.h>

#include "Cimgmng.h"
#include "Imageproc.h"
#include "Main.h"
#include "platform/user/clock.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of `rounds` rounds of `iters` calls, in microseconds per call.
template <class F>
double best(int rounds, int iters, F&& f) {
  double bestUs = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < iters; ++i) f();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / iters;
    bestUs = std::min(bestUs, us);
  }
  return bestUs;
}

std::vector<std::uint8_t> readAll(const std::string& p) {
  std::vector<std::uint8_t> out;
  if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    out.resize(static_cast<std::size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
    std::fclose(f);
  }
  return out;
}

void writeSynthetic(const std::string& p, int w, int h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  std::FILE* f = std::fopen(p.c_str(), "wb");
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3);
  unsigned seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int noise = static_cast<int>((seed >> 16) & 31) - 16;
      // Cells and gradients with grain, like a stained tissue field.
      const double cell = std::sin(x * 0.031) * std::cos(y * 0.027) + std::sin((x + y) * 0.011);
      auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); };
      row[x * 3] = clamp(170 + 60 * cell + noise);
      row[x * 3 + 1] = clamp(110 + 50 * std::sin(x * 0.005 + cell) + noise);
      row[x * 3 + 2] = clamp(150 + 70 * std::cos(y * 0.004 - cell) + noise);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::fclose(f);
  jpeg_destroy_compress(&c);
}

// libjpeg-turbo's decode of an in-memory file into one buffer: with the library's defaults, which the
// loader keeps, or with its fastest settings.
std::size_t bareDecode(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& out, bool fastest) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_EXT_BGR;
  if (fastest) {
    d.dct_method = JDCT_FASTEST;
    d.do_fancy_upsampling = FALSE;
  }
  jpeg_start_decompress(&d);
  const std::size_t stride = static_cast<std::size_t>(d.output_width) * 3;
  out.resize(stride * d.output_height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW rows[16];
    int n = 0;
    for (; n < 16 && d.output_scanline + n < d.output_height; ++n) rows[n] = out.data() + (d.output_scanline + n) * stride;
    jpeg_read_scanlines(&d, rows, static_cast<JDIMENSION>(n));
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out.size();
}

// A decode with the loader's settings (default DCT and upsampling, blue-green-red out), file read
// included, as IKFileLoad does it.
template <class Out>
std::size_t loaderSettingsDecode(const std::string& path, Out& out) {
  const std::vector<std::uint8_t> file = readAll(path);
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  const std::size_t stride = (static_cast<std::size_t>(d.output_width) * 3 + 3) / 4 * 4;
  std::uint8_t* pixels = out(stride * d.output_height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW rows[16];
    int n = 0;
    for (; n < 16 && d.output_scanline + n < d.output_height; ++n)
      rows[n] = pixels + (d.output_height - 1 - d.output_scanline - n) * stride;
    jpeg_read_scanlines(&d, rows, static_cast<JDIMENSION>(n));
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return stride * d.output_height;
}

std::string selfFolder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  int iters = 0;  // 0: choose by measurement
  std::string jpeg, stack;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
      iters = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--stack") == 0 && i + 1 < argc) {
      stack = argv[++i];
    } else {
      jpeg = argv[i];
    }
  }
  const bool quick = iters > 0;
  const int rounds = quick ? 1 : 7;
  std::string tmp;
  if (jpeg.empty()) {
    tmp = (std::filesystem::temp_directory_path() / ("imgbench_" + std::to_string(::getpid()) + ".jpg")).string();
    writeSynthetic(tmp, 1600, 1200);
    jpeg = tmp;
  }
  LoadImageDuz();
  IKFileLoadProc load = ImageDuzFileLoad();
  if (load == nullptr) {
    std::fprintf(stderr, "imgbench: the IK6FILE module is missing\n");
    return 1;
  }
  const std::vector<std::uint8_t> file = readAll(jpeg);
  plat::HGLOBAL probe = load(jpeg.c_str(), 0, 0, 0, 0, "", "", "");
  if (probe == nullptr || file.empty()) {
    std::fprintf(stderr, "imgbench: %s cannot be decoded\n", jpeg.c_str());
    return 1;
  }
  CImg source;
  source.Attach(probe);
  std::printf("file: %s (%d x %d, %d bits, %zu bytes)\n", tmp.empty() ? jpeg.c_str() : "synthetic", source.Width,
              source.Height, source.Header.biBitCount, file.size());

  // Decode: the loader reads the file itself, so the bare decode reads it too.
  std::vector<std::uint8_t> buffer;
  const int decodeIters = quick ? iters : 20;
  const double same = best(rounds, decodeIters, [&] {
    const std::vector<std::uint8_t> f = readAll(jpeg);
    bareDecode(f, buffer, false);
  });
  const double fastest = best(rounds, decodeIters, [&] {
    const std::vector<std::uint8_t> f = readAll(jpeg);
    bareDecode(f, buffer, true);
  });
  const double ours = best(rounds, decodeIters, [&] { plat::GlobalFree(load(jpeg.c_str(), 0, 0, 0, 0, "", "", "")); });
  std::printf("IKFileLoad %9.1f us\n", ours);
  std::printf("  bare decode, same settings (accurate DCT, smooth upsampling) %9.1f us   ratio %.2fx\n", same,
              ours / same);
  std::printf("  bare decode, fastest settings (fast DCT, plain upsampling)   %9.1f us   ratio %.2fx (target <= 1.15x)\n",
              fastest, ours / fastest);

  // Zoom into a 640 x 480 view from a source rectangle of the matching size.
  const int vw = 640, vh = 480;
  CImg view;
  view.Create(vw, vh, 24);
  std::vector<std::uint8_t> a(921600, 1), b(921600);
  const int zoomIters = quick ? iters : 200;
  const double copy = best(rounds, zoomIters, [&] {
    std::memcpy(b.data(), a.data(), a.size());
    asm volatile("" ::"r"(b.data()) : "memory");
  });
  std::printf("memcpy of 921,600 bytes %9.1f us\n", copy);
  struct Z {
    int zoom;
    const char* name;
    double target;
  } zooms[] = {{125, "x1/8", 4}, {250, "x1/4", 4}, {500, "x1/2", 4}, {1000, "x1", 4},
               {2000, "x2", 8},  {4000, "x4", 8},  {8000, "x8", 8}};

  for (const Z& z : zooms) {
    // Source rectangle: 640 x 480 scaled back by the factor, cut out of the decoded picture.
    const int sw = vw * 1000 / z.zoom, sh = vh * 1000 / z.zoom;
    CImg rect;
    rect.Create(sw, sh, 24);
    CopyImageRect(&rect, 0, 0, &source, (source.Width - sw) / 2, (source.Height - sh) / 2, sw, sh);
    double us;
    if (z.zoom == 1000) {
      // The view at x1 is one rectangle copy (ZoomImage at 1000 copies the whole picture object).
      us = best(rounds, zoomIters, [&] { CopyImageRect(&view, 0, 0, &source, 100, 100, vw, vh); });
    } else {
      us = best(rounds, zoomIters, [&] { ZoomImage(&view, &rect, z.zoom); });
    }
    const double ratio = us / copy;

    std::printf("ZoomImage %-5s %9.1f us   ratio %5.2fx (target <= %.0fx)%s\n", z.name, us, ratio, z.target,
                ratio > z.target ? "  OVER" : "");
  }

  // The manager's render: the source rectangle of the view's size, centred on a 1600 x 1200 picture,
  // reaching outside it at the reductions.
  CImg stackImage;
  stackImage.Create(1600, 1200, 24);
  CopyImageRect(&stackImage, 0, 0, &source, 0, 0, 1600, 1200);
  ImgMng.Img[0] = stackImage;
  ImgMng.Count = 1;
  ImgMng.SetFocus(0);
  struct V {
    int zoom, w, h;
    const char* name;
  } views[] = {{125, 640, 480, "x1/8"}, {250, 640, 480, "x1/4"}, {500, 640, 480, "x1/2"}, {1000, 640, 480, "x1"},
               {2000, 640, 480, "x2"},  {4000, 640, 480, "x4"},  {8000, 640, 480, "x8"},  {125, 1920, 1080, "x1/8"}};
  for (const V& v : views) {
    CImg dst;
    dst.Create(v.w, v.h, 24);
    const std::size_t bytes = static_cast<std::size_t>(dst.Height) * dst.Stride;
    std::vector<std::uint8_t> from(bytes, 1), to(bytes);
    const double mem = best(rounds, zoomIters, [&] {
      std::memcpy(to.data(), from.data(), bytes);
      asm volatile("" ::"r"(to.data()) : "memory");
    });
    const int sw = v.w * 1000 / v.zoom, sh = v.h * 1000 / v.zoom;
    ImgMng.SetZoom(v.zoom);
    ImgMng.SetSrcOrigin((1600 - sw) / 2, (1200 - sh) / 2);
    ImgMng.SetSrcExtent(sw, sh);
    const double us = best(rounds, zoomIters, [&] { ImgMng.MakeViewImage(&dst); });
    std::printf("MakeViewImage %-5s into %4d x %-4d %9.1f us   memcpy of %zu bytes %8.1f us   ratio %5.2fx\n", v.name,
                v.w, v.h, us, bytes, mem, us / mem);
  }
  ImgMng.FreeAll();

  // Loading a stack: fingerprints and decodes against bare decodes of the same files.
  std::string stackDir;
  if (stack.empty()) {
    stackDir = (std::filesystem::temp_directory_path() / ("imgbench_stack_" + std::to_string(::getpid()))).string();
    const std::string cmd = "'" + selfFolder() + "/makestack' '" + stackDir + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "imgbench: the sample stack could not be made\n");
      return 1;
    }
    stack = stackDir + "/sample.mic";
  }
  plat::test::UseVirtualTime(true);  // the closing one-second pause costs nothing
  if (ImgMng.LoadImageSet(stack.c_str()) != 0 || ImgMng.Count < 1) {
    std::fprintf(stderr, "imgbench: %s does not load\n", stack.c_str());
    return 1;
  }
  std::vector<std::string> files;
  for (int k = 0; k < ImgMng.Count; ++k) files.push_back(std::string(ImgMng.Prm.Folder) + "/" + ImgMng.Prm.FileName[k]);
  const int loadIters = quick ? iters : 3;
  const double set = best(rounds, loadIters, [&] { ImgMng.LoadImageSet(stack.c_str()); });
  // The stack's images are held together, each in memory of its own, as the loaded set holds them;
  // the decodes into one reused buffer are shown beside for the decoder's cost alone.
  const double bareSet = best(rounds, loadIters, [&] {
    std::vector<std::unique_ptr<std::uint8_t[]>> kept;
    for (const std::string& f : files) {
      auto fresh = [&](std::size_t n) {
        kept.emplace_back(new std::uint8_t[n]);
        return kept.back().get();
      };
      loaderSettingsDecode(f, fresh);
    }
  });
  const double bareReused = best(rounds, loadIters, [&] {
    for (const std::string& f : files) {
      auto reuse = [&](std::size_t n) {
        buffer.resize(n);
        return buffer.data();
      };
      loaderSettingsDecode(f, reuse);
    }
  });
  plat::test::UseVirtualTime(false);
  std::printf("LoadImageSet of %d images %9.1f us   bare decodes, images kept %9.1f us   ratio %.2fx (target <= 1.2x)%s\n",
              ImgMng.Count, set, bareSet, set / bareSet, set / bareSet > 1.2 ? "  OVER" : "");
  std::printf("LoadImageSet of %d images %9.1f us   bare decodes, one reused buffer %9.1f us   ratio %.2fx\n",
              ImgMng.Count, set, bareReused, set / bareReused);
  ImgMng.FreeAll();
  ImgMng.OverviewImg.Free();
  if (!stackDir.empty()) std::filesystem::remove_all(stackDir);

  FreeImageDuz();
  if (!tmp.empty()) std::filesystem::remove(tmp);
  return 0;
}
