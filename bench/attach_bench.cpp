// Reading the text of Office uploads whose parts come near the part limit
// (20 MiB of XML): a .docx of paragraphs and an .xlsx of rows with shared
// and plain cells, beside Debian's `unzip -p` writing the same parts to a
// pipe in the same run (decompression alone, the floor of any reader).
// Throughput is of the parts' uncompressed bytes.
//
// Preparing the model's copy of pictures at the size limit: every shape
// (wide, tall, square) at 100 megapixels in each format (PNG of 8 and 16
// bits, JPEG, WebP, GIF), a patterned transparent PNG, and a progressive
// JPEG at the bound of what may be held, one at a time and four at once.
// Besides the time, each reports the process's peak resident memory above
// what it held before (`peak_MB`, the kernel's high-water mark, reset
// before each iteration) and what it still held above that afterwards
// (`kept_MB`).
//
// A JPEG whose cost is in its segments: 64 × 64 pixels behind 4,000,
// 100,000 or 330,000 EXIF segments of 36 bytes (0.14, 3.6 and 11.9 MB),
// beside a plain JPEG of about the same size (noise, so that its bytes are
// picture): the time each preparation takes and their ratio.
//
// The long form of the damaged pictures' driver (tests/attach/
// picture_fuzz_test.cpp): 20,000 damaged copies of small PNG, JPEG, GIF and
// WebP files prepared by four threads at once, with how many were made
// and refused; the process must stay up throughout.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/attach/extract.h"
#include "core/base/error.h"
#include "tests/attach/fixtures.h"
#include "tests/attach/segments.h"

namespace vorlen::attach {
namespace {

constexpr std::size_t kPartBytes = 19u << 20;

std::string document_xml() {
  std::string xml = "<?xml version=\"1.0\"?><w:document><w:body>";
  for (int i = 0; xml.size() < kPartBytes; ++i) {
    xml += "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Paragraph " +
           std::to_string(i) +
           "</w:t></w:r><w:r><w:t xml:space=\"preserve\"> of the harvest report &amp; its "
           "tables, caf\xC3\xA9 prices included.</w:t></w:r></w:p>";
  }
  return xml + "</w:body></w:document>";
}

std::string shared_strings_xml() {
  std::string xml = "<sst>";
  for (int i = 0; i < 5000; ++i) xml += "<si><t>label " + std::to_string(i) + "</t></si>";
  return xml + "</sst>";
}

std::string sheet_xml() {
  std::string xml = "<worksheet><sheetData>";
  for (int r = 1; xml.size() < kPartBytes; ++r) {
    std::string n = std::to_string(r);
    xml += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r % 5000) +
           "</v></c><c r=\"B" + n + "\"><v>" + std::to_string(r * 7) + "</v></c><c r=\"C" + n +
           "\" s=\"1\"><v>45123.5</v></c><c r=\"D" + n + "\" t=\"inlineStr\"><is><t>note " + n +
           "</t></is></c></row>";
  }
  return xml + "</sheetData></worksheet>";
}

struct Fixture {
  std::string bytes;
  std::filesystem::path file;
  std::size_t part_bytes = 0;
};

Fixture docx() {
  static const Fixture f = [] {
    std::string xml = document_xml();
    Fixture f{testing::make_zip({{"word/document.xml", xml}}), {}, xml.size()};
    f.file = testing::fresh_folder("bench") / "big.docx";
    testing::write_bytes(f.file, f.bytes);
    return f;
  }();
  return f;
}

Fixture xlsx() {
  static const Fixture f = [] {
    std::string strings = shared_strings_xml();
    std::string sheet = sheet_xml();
    Fixture f{
        testing::make_zip({{"xl/sharedStrings.xml", strings}, {"xl/worksheets/sheet1.xml", sheet}}),
        {},
        strings.size() + sheet.size()};
    f.file = testing::fresh_folder("bench") / "big.xlsx";
    testing::write_bytes(f.file, f.bytes);
    return f;
  }();
  return f;
}

// `unzip -p` of the file's parts into a pipe that is read to its end.
void unzip_parts(benchmark::State& state, const Fixture& f, const char* parts) {
  std::string command = "unzip -p '" + f.file.string() + "' " + parts;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("unzip could not be started");
      return;
    }
    char buf[1 << 16];
    std::size_t total = 0;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) total += n;
    ::pclose(pipe);
    if (total != f.part_bytes) {
      state.SkipWithError("unzip gave another number of bytes");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.part_bytes));
}

void BM_DocxText(benchmark::State& state) {
  const Fixture& f = docx();
  for (auto _ : state) benchmark::DoNotOptimize(docx_text(f.bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.part_bytes));
}
BENCHMARK(BM_DocxText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipDocxParts(benchmark::State& state) { unzip_parts(state, docx(), "word/document.xml"); }
BENCHMARK(BM_UnzipDocxParts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XlsxText(benchmark::State& state) {
  const Fixture& f = xlsx();
  for (auto _ : state) benchmark::DoNotOptimize(xlsx_text(f.bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.part_bytes));
}
BENCHMARK(BM_XlsxText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipXlsxParts(benchmark::State& state) {
  unzip_parts(state, xlsx(), "xl/sharedStrings.xml xl/worksheets/sheet1.xml");
}
BENCHMARK(BM_UnzipXlsxParts)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Pictures ----

using testing::reset_peak;
using testing::status_mb;

// A picture of `side` × `side` with a gentle pattern (so it compresses to
// about a megabyte but is not blank), written in the file's format.
void make_big_picture(const std::filesystem::path& file, int side, int bands,
                      bool progressive = false) {
  static const bool ready = VIPS_INIT("attach-bench") == 0;
  if (!ready) throw std::runtime_error("libvips did not start");
  VipsImage *xy = nullptr, *x = nullptr, *y = nullptr, *sum = nullptr, *wrapped = nullptr,
            *band = nullptr, *out = nullptr;
  vips_xyz(&xy, side, side, nullptr);
  vips_extract_band(xy, &x, 0, nullptr);
  vips_extract_band(xy, &y, 1, nullptr);
  vips_add(x, y, &sum, nullptr);
  vips_remainder_const1(sum, &wrapped, 256, nullptr);
  vips_cast(wrapped, &band, VIPS_FORMAT_UCHAR, nullptr);
  VipsImage* bandlist[4] = {band, band, band, band};
  vips_bandjoin(bandlist, &out, bands, nullptr);
  out->Type = VIPS_INTERPRETATION_sRGB;
  int failed = progressive ? vips_jpegsave(out, file.c_str(), "Q", 85, "interlace", TRUE, nullptr)
                           : vips_image_write_to_file(out, file.c_str(), nullptr);
  for (VipsImage* i : {xy, x, y, sum, wrapped, band, out}) g_object_unref(i);
  if (failed) throw std::runtime_error(std::string("writing a picture: ") + vips_error_buffer());
}

std::filesystem::path picture_folder() {
  static const std::filesystem::path folder = testing::fresh_folder("bench-pictures");
  return folder;
}

// Copies of the picture for `n` uploads at once, each its own file.
std::vector<std::filesystem::path> copies(const std::filesystem::path& file, int n) {
  std::vector<std::filesystem::path> out;
  for (int i = 0; i < n; ++i) {
    std::filesystem::path c = file;
    c.replace_filename(std::to_string(i) + "-" + file.filename().string());
    if (!std::filesystem::exists(c)) std::filesystem::copy_file(file, c);
    out.push_back(c);
  }
  return out;
}

void prepare_at_once(benchmark::State& state, const std::filesystem::path& file, int at_once,
                     bool prepared = true) {
  std::vector<std::filesystem::path> files = copies(file, at_once);
  double peak = 0, kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& f : files) std::filesystem::remove(model_picture_path(f));
    const double idle = status_mb("VmRSS");
    reset_peak();
    state.ResumeTiming();
    std::vector<std::thread> uploads;
    std::atomic<int> made{0};
    for (const auto& f : files) {
      uploads.emplace_back([&made, f] { made += prepare_picture(f) ? 1 : 0; });
    }
    for (auto& t : uploads) t.join();
    state.PauseTiming();
    if (made != (prepared ? at_once : 0)) {
      state.SkipWithError(prepared ? "a copy was not made" : "a copy was made");
      return;
    }
    peak = std::max(peak, status_mb("VmHWM") - idle);
    kept = std::max(kept, status_mb("VmRSS") - idle);
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
  state.counters["kept_MB"] = kept;
}

// Every shape at the pixel bound in every format (tests/attach/fixtures.h),
// one at a time and four at once; each made on its first use.
const bool registered_at_the_limit = [] {
  for (const testing::LimitPicture& p : testing::pictures_at_the_limit()) {
    auto file = std::make_shared<std::optional<std::filesystem::path>>();
    auto made = [p, file] {
      if (!*file) {
        *file = picture_folder() / p.name;
        p.make(**file);
      }
      return **file;
    };
    for (int at_once : {1, 4}) {
      benchmark::RegisterBenchmark(
          ("BM_PictureAtTheLimit/" + p.name + "/" + std::to_string(at_once)).c_str(),
          [made, at_once, prepared = p.prepared](benchmark::State& state) {
            prepare_at_once(state, made(), at_once, prepared);
          })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(2);
    }
  }
  return true;
}();

void BM_PatternedPictureAtTheLimit(benchmark::State& state) {
  static const std::filesystem::path file = [] {
    std::filesystem::path f = picture_folder() / "patterned.png";
    make_big_picture(f, 10000, 4);
    return f;
  }();
  prepare_at_once(state, file, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_PatternedPictureAtTheLimit)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void BM_ProgressiveJpegAtTheHeldBound(benchmark::State& state) {
  // 5,600 × 5,600 with subsampled chroma: 94 MB of coefficients, and the
  // rows libvips holds of the full-size load, just under what may be held.
  static const std::filesystem::path file = [] {
    std::filesystem::path f = picture_folder() / "held-bound.jpg";
    make_big_picture(f, 5600, 3, true);
    return f;
  }();
  prepare_at_once(state, file, 1);
}
BENCHMARK(BM_ProgressiveJpegAtTheHeldBound)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A JPEG of noise whose file is about `bytes` long.
std::string noise_jpeg(std::size_t bytes) {
  std::mt19937_64 rng(0x0153);
  int side = 512;
  for (int attempt = 0;; ++attempt) {
    std::string jpeg = testing::encode_jpeg(
        side, side, 3, JCS_RGB,
        [](jpeg_compress_struct& info) { jpeg_set_quality(&info, 95, TRUE); },
        [&](std::vector<unsigned char>& row, int) {
          for (unsigned char& c : row) c = static_cast<unsigned char>(rng());
        });
    const double ratio = static_cast<double>(bytes) / static_cast<double>(jpeg.size());
    if (attempt == 4 || (ratio > 0.97 && ratio < 1.03)) return jpeg;
    side = std::max(16, static_cast<int>(side * std::sqrt(ratio)));
  }
}

void BM_ManySegmentJpeg(benchmark::State& state) {
  const std::size_t segments = static_cast<std::size_t>(state.range(0));
  const std::filesystem::path many =
      picture_folder() / ("segments-" + std::to_string(segments) + ".jpg");
  const std::filesystem::path plain =
      picture_folder() / ("plain-" + std::to_string(segments) + ".jpg");
  if (!std::filesystem::exists(many)) {
    testing::make_picture(picture_folder() / "small.jpg", 64, 64);
    const std::string bytes = testing::with_segments(
        testing::read_bytes(picture_folder() / "small.jpg"), testing::exif_orientation(6),
        testing::exif_orientation(3), segments);
    testing::write_bytes(many, bytes);
    testing::write_bytes(plain, noise_jpeg(bytes.size()));
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration many_time{}, plain_time{};
  bool many_made = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    many_made = prepare_picture(many);
    const auto between = Clock::now();
    const bool plain_made = prepare_picture(plain);
    many_time += between - start;
    plain_time += Clock::now() - between;
    if (!plain_made) {
      state.SkipWithError("the plain JPEG was not prepared");
      return;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  const double many_ms = std::chrono::duration<double, std::milli>(many_time).count() / runs;
  const double plain_ms = std::chrono::duration<double, std::milli>(plain_time).count() / runs;
  state.counters["segments_ms"] = many_ms;
  state.counters["plain_ms"] = plain_ms;
  state.counters["ratio"] = many_ms / plain_ms;
  state.counters["made"] = many_made ? 1 : 0;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(many)) / 1e6;
  state.counters["plain_MB"] = static_cast<double>(std::filesystem::file_size(plain)) / 1e6;
}
BENCHMARK(BM_ManySegmentJpeg)
    ->Arg(4'000)
    ->Arg(100'000)
    ->Arg(330'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_DamagedPictures(benchmark::State& state) {
  static const std::vector<testing::PictureSeed> seeds = testing::picture_seeds(picture_folder());
  const int total = static_cast<int>(state.range(0));
  constexpr int kThreads = 4;
  std::atomic<int> made{0}, refused{0};
  double peak = 0;
  for (auto _ : state) {
    const double idle = status_mb("VmRSS");
    reset_peak();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(0xda3a6e00 + t);
        for (int i = t; i < total; i += kThreads) {
          const auto& seed = seeds[static_cast<std::size_t>(i) % seeds.size()];
          const std::filesystem::path file =
              picture_folder() / ("damaged-" + std::to_string(t) + "-" + seed.name);
          testing::write_bytes(file, testing::damaged_copy(rng, seed.bytes));
          (prepare_picture(file) ? made : refused) += 1;
          std::filesystem::remove(model_picture_path(file));
        }
      });
    }
    for (auto& t : threads) t.join();
    peak = std::max(peak, status_mb("VmHWM") - idle);
  }
  state.counters["made"] = made.load();
  state.counters["refused"] = refused.load();
  state.counters["peak_MB"] = peak;
  state.counters["pictures"] = total;
}
BENCHMARK(BM_DamagedPictures)->Arg(20'000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vorlen::attach
