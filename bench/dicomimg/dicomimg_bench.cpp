// What converting a capture costs beside decoding it: FromImage plus writing
// the DICOM file, against reading the same JPEG and decoding it with
// libjpeg-turbo alone. Prints the ratio of the two for each image.
//
// With --peak instead: the peak resident memory of converting the largest
// images of each kind that the memory budget accepts, each in a process of
// its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <jpeglib.h>  // after <cstdio>

#include "bench/dicomimg/peak.h"
#include "internal/dicomimg/dicomimg.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using vestrano::dicomimg::FromImage;
using vestrano::dicomimg::Meta;

// Per-run temporary folder set by main; it holds the inputs and the output, and main removes it
// before returning.
fs::path g_dir;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A photo-like image: smooth gradients with noise, encoded at quality 90.
std::string MakeJPEG(int width, int height, int components) {
  // The fixed seed gives the same image, and so the same JPEG size, on every run.
  std::mt19937 rng(7);
  auto sample = [&](uint32_t x, uint32_t y, int c) {
    // For x = 100, y = 50, c = 0: 100/9 = 11, plus 50/2 = 25, plus noise of 0 to 23, giving 36 to
    // 59.
    return (int(x) * (c + 1) / 9 + int(y) / (c + 2) + int(rng() % 24)) % 256;
  };
  const auto w = uint32_t(width), h = uint32_t(height);
  return vestrano::testsupport::Jpeg(w, h, components, vestrano::testsupport::Fill(w, h, components, sample),
                                     {.quality = 90});
}

struct Case {
  const char* name;
  int width, height, components;
};
const Case kCases[] = {{"colour_1920x1080", 1920, 1080, 3}, {"grey_2048x2048", 2048, 2048, 1}};

Meta BenchMeta() {
  Meta meta;
  meta.StudyUID = "2.25.1";
  meta.SeriesUID = "2.25.2";
  meta.SOPUID = "2.25.3";
  meta.InstanceNumber = 1;
  meta.Modality = "XC";
  meta.Station = "bench";
  meta.Taken = vestrano::base::Now();
  return meta;
}

// Main writes these files before any benchmark runs, e.g. colour_1920x1080.jpg in g_dir.
fs::path Input(const Case& c) { return g_dir / (std::string(c.name) + ".jpg"); }

// FromImage takes the path, so each iteration pays the file read as well; out.dcm is overwritten
// each time. On failure the run is skipped, the reporter drops it and no ratio is printed.
void BM_ConvertAndWrite(benchmark::State& state, const Case* c) {
  const Meta meta = BenchMeta();
  const fs::path out = g_dir / "out.dcm";
  for (auto _ : state) {
    auto bytes = FromImage(Input(*c).string(), meta);
    if (!bytes) {
      state.SkipWithError(bytes.error().text().c_str());
      return;
    }
    std::ofstream(out, std::ios::binary).write(bytes->data(), std::streamsize(bytes->size()));
  }
}

void BM_DecodeOnly(benchmark::State& state, const Case* c) {
  // Allocated once outside the timed loop: 1920*1080*3 = 6,220,800 bytes for the colour case.
  std::vector<JSAMPLE> pixels(size_t(c->width) * c->height * c->components);
  for (auto _ : state) {
    // Read inside the loop so the decode side pays the same file read as FromImage.
    const std::string data = ReadFile(Input(*c));
    jpeg_decompress_struct ci;
    jpeg_error_mgr err;
    ci.err = jpeg_std_error(&err);
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    jpeg_read_header(&ci, TRUE);
    // Forcing the output colour space keeps output_components equal to the components the buffer
    // was sized for.
    ci.out_color_space = c->components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&ci);
    while (ci.output_scanline < ci.output_height) {
      // Row offset is scanline times width times components: row 2 of the colour case starts at
      // 2*1920*3 = 11,520.
      JSAMPROW row = &pixels[size_t(ci.output_scanline) * ci.output_width * ci.output_components];
      jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    benchmark::DoNotOptimize(pixels.data());
  }
}

// Keeps each benchmark's real time per iteration (the median when repeated),
// for the ratios.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}
  // With repetitions the median replaces the per-iteration time, and medians_ keeps later
  // iteration runs from overwriting it.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration && !medians_.count(name)) {
        // The time is in the benchmark's unit, milliseconds for both sides here, so the ratio has
        // no unit.
        times_[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
        medians_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Zero for a benchmark that did not run or failed; main then skips its ratio.
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

// The largest images of each kind within the memory budget. Measured peaks
// (448 MiB budget, 64-bit Linux): 453, 453, 446, 450 and 450 MiB.
struct PeakCase {
  const char* name;
  uint32_t width, height;
  int components;  // 1 or 3 for a JPEG, 0 for an 8-bit BMP with a coloured palette
  bool progressive;
};
// Decoded, the first two are about 223 MiB each: 15300*15300 = 234,090,000 bytes of grey and
// 8840*8840*3 = 234,436,800 bytes of colour.
const PeakCase kPeakCases[] = {
    {"grey JPEG", 15300, 15300, 1, false},
    {"colour JPEG 4:2:0", 8840, 8840, 3, false},
    {"progressive grey JPEG", 12400, 12400, 1, true},
    {"progressive colour JPEG 4:2:0", 8800, 8800, 3, true},
    {"8-bit BMP, coloured palette", 10800, 10800, 0, false},
};

bool WriteInput(const PeakCase& c, const fs::path& path) {
  std::string bytes;
  if (c.components == 0) {
    vestrano::testsupport::BmpSpec s;
    s.width = int32_t(c.width);
    s.height = int32_t(c.height);
    s.bpp = 8;
    // 256 entries of four bytes each, 1024 bytes in all, with channels that differ so the palette
    // is not grey.
    for (int i = 0; i < 256; ++i) s.palette += std::string{char(i), char(255 - i), char(i / 2), '\0'};
    std::vector<std::string> rows(c.height);
    for (uint32_t y = 0; y < c.height; ++y) {
      rows[y].resize(c.width);
      // Index (x + y) & 0xFF draws diagonal stripes using all 256 palette entries.
      for (uint32_t x = 0; x < c.width; ++x) rows[y][x] = char((x + y) & 0xFF);
    }
    bytes = vestrano::testsupport::Bmp(s, rows);
  } else {
    // Constant over 8x8 blocks: x = 17, y = 9, k = 2 gives 2 + 1*3 = 5.
    auto sample = [](uint32_t x, uint32_t y, int k) { return int((x / 8 + y / 8 * (k + 1)) & 0xFF); };
    bytes = vestrano::testsupport::Jpeg(c.width, c.height, c.components,
                                        vestrano::testsupport::Fill(c.width, c.height, c.components, sample),
                                        {.progressive = c.progressive, .quality = 90});
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return true;
}

int PeakMain() {
  const Meta meta = BenchMeta();
  std::printf("budget %llu MiB\n", static_cast<unsigned long long>(vestrano::dicomimg::kMaxImageBytes >> 20));
  for (const PeakCase& c : kPeakCases) {
    // One input path, overwritten for each case.
    const fs::path in = g_dir / "peak.input";
    // Building the input also runs in a child, so the memory it takes is not held by this process
    // when the measuring child is forked from it.
    vestrano::bench::PeakRSS([&] { return WriteInput(c, in); });
    const auto file_size = fs::file_size(in);
    // Negative when FromImage refused the image or the child could not run; printed as "refused".
    const int64_t peak = vestrano::bench::PeakRSS([&] {
      auto out = FromImage(in.string(), meta);
      if (!out) std::fprintf(stderr, "%s: %s\n", c.name, out.error().text().c_str());
      return out.has_value();
    });
    // File size in MB of 1e6 bytes, peak in MiB by shifting right 20 bits.
    std::printf("%-32s %5ux%-5u file %7.1f MB  peak RSS %s\n", c.name, c.width, c.height,
                double(file_size) / 1e6, peak < 0 ? "refused" : (std::to_string(peak >> 20) + " MiB").c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A random suffix keeps runs at the same time from sharing a folder.
  g_dir = fs::temp_directory_path() / ("dicomimg-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(g_dir);
  // The peak mode returns before benchmark::Initialize, so it takes no benchmark flags.
  if (argc > 1 && std::string(argv[1]) == "--peak") {
    const int rc = PeakMain();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return rc;
  }
  // Inputs are written and benchmarks registered before Initialize, so filter flags can select
  // them by these names; &c points into the static kCases and outlives the runs.
  for (const Case& c : kCases) {
    const std::string jpeg = MakeJPEG(c.width, c.height, c.components);
    std::ofstream(Input(c), std::ios::binary).write(jpeg.data(), std::streamsize(jpeg.size()));
    benchmark::RegisterBenchmark((std::string("ConvertAndWrite/") + c.name).c_str(), BM_ConvertAndWrite, &c)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("DecodeOnly/") + c.name).c_str(), BM_DecodeOnly, &c)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed only when both sides ran: convert 120 ms against decode 40 ms gives 3.00.
  for (const Case& c : kCases) {
    const double convert = reporter.Time(std::string("ConvertAndWrite/") + c.name);
    const double decode = reporter.Time(std::string("DecodeOnly/") + c.name);
    if (convert > 0 && decode > 0) {
      std::printf("ratio %s: convert+write / decode = %.2f\n", c.name, convert / decode);
    }
  }
  // Errors from cleanup are ignored through ec rather than thrown.
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  benchmark::Shutdown();
  return 0;
}
