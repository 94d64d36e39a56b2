// The model's copy of a picture, made with libvips (and libpng and
// libjpeg); see extract.h.
//
// Only the loaders of the picture kinds we accept (PNG, JPEG, GIF, WebP,
// HEIC) may run: the others (PDF, SVG, ImageMagick and the rest) are
// blocked once, at first use, so a file that only claims to be a picture
// reaches none of them.
//
// A picture is outside input, and a file of a megabyte can hold a hundred
// million pixels, or one row of 80 MB, so memory is bounded before anything
// is decoded. The header is read first: a picture that declares more pixels
// than the bound is not decoded at all, nor one whose making would hold more
// than `kPictureMaxHeldBytes` (128 MiB) at once. That is counted for every
// shape: what the decoder holds whole (an interlaced PNG, a progressive
// JPEG, a GIF's frame, a lossless or transparent WebP and a HEIC), and a
// row's bytes times the rows held on the way.
//
// PNG and GIF cannot be shrunk while they load. A PNG is read with libpng
// one row at a time (two rows inside libpng, one here), and a GIF from its
// decoded frame; each row is flattened onto white and added into a small
// picture averaged down by a whole factor, which alone is then resized to
// the exact size. libvips' own line caches are not used for them: they keep
// hundreds of full-width rows, whatever the width. A JPEG is read with
// libjpeg the same way, already shrunk by up to 8 while it is decoded
// (libjpeg's own scaling); WebP is shrunk while libvips loads it (libwebp's
// scaling), so the rows libvips holds for it are of the shrunk width.
//
// JPEG goes around libvips because libvips' thread pool can abort the whole
// program when a picture fails part-way through its decoding: a worker that
// fails lets the pool stop while another worker is between its check of the
// stop and an assertion that there is none. Damaged JPEGs reached it after
// a few thousand uploads. libvips also runs on one thread only, so the
// formats it still decodes (GIF, WebP, HEIC) never have a second worker in
// a pool for that race.
//
// A file's cost is bounded as its memory is: what it repeats is counted
// before a decoder lists it (a JPEG's marker segments, walked here; a
// WebP's chunks; the chunks libpng keeps), the orientation is read here
// from a PNG's or a JPEG's EXIF rather than by libvips' reading of the
// header, and a preparation stops once it passes its time, so that no file
// holds the turns of the pictures after it.
//
// At most two pictures are prepared at once (more wait their turn), libvips
// runs each on one thread and keeps no cache, and once the last preparation
// ends the memory it used is handed back to the system.
#include <malloc.h>
#include <png.h>
#include <vips/vips.h>

// jpeglib.h needs size_t and FILE declared before it: png.h declares both.
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "core/attach/extract.h"

namespace vorlen::attach {

namespace {

// Preparations at once, and libvips' threads for each: one, so that no
// pool of libvips has two workers (see above).
constexpr std::ptrdiff_t kPreparedAtOnce = 2;
constexpr int kVipsThreads = 1;

bool vips_ready() {
  static const bool ready = [] {
    if (VIPS_INIT("dunmir") != 0) return false;
    // Nothing of one upload is kept for the next.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(kVipsThreads);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    // PNG's and JPEG's loaders stay open, so that the copies can be read
    // back, though no PNG or JPEG is read through them here: a file goes to
    // libvips only when its first bytes are neither's.
    for (const char* loader : {"VipsForeignLoadPng", "VipsForeignLoadJpeg", "VipsForeignLoadNsgif",
                               "VipsForeignLoadWebp", "VipsForeignLoadHeif"}) {
      vips_operation_block_set(loader, FALSE);
    }
    return true;
  }();
  return ready;
}

// Drops a reference on every path out.
struct Ref {
  VipsImage* image = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (image) g_object_unref(image);
  }
};

// At most `kPreparedAtOnce` preparations run; the last one out hands the
// freed memory back to the system.
class Turn {
 public:
  Turn() {
    slots().acquire();
    std::lock_guard hold(mutex());
    ++running();
  }
  ~Turn() {
    {
      std::lock_guard hold(mutex());
      if (--running() == 0) ::malloc_trim(0);
    }
    slots().release();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  static std::counting_semaphore<kPreparedAtOnce>& slots() {
    static std::counting_semaphore<kPreparedAtOnce> s(kPreparedAtOnce);
    return s;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int& running() {
    static int n = 0;
    return n;
  }
};

// The moment one preparation must have ended by: checked as its file is
// read, between the rows it decodes and between libvips' pieces of work,
// so that a file that costs far more than its pixels do gives up its turn.
using Deadline = std::chrono::steady_clock::time_point;

bool past(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

// libvips stops a computation once its image is killed; "eval" is emitted
// between its pieces of work.
void kill_when_late(VipsImage* image, VipsProgress*, void* deadline) {
  if (past(*static_cast<const Deadline*>(deadline))) vips_image_set_kill(image, TRUE);
}

// ---- Orientation ----

// The orientation the first directory of an EXIF block (from its TIFF
// header on) gives, as libvips reads it: 1 to 8, a larger value taken as 8;
// 0 when it gives none. Every offset is checked against the block.
int tiff_orientation(std::string_view tiff) {
  bool big = false;
  if (tiff.starts_with("MM")) {
    big = true;
  } else if (!tiff.starts_with("II")) {
    return 0;
  }
  auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(tiff[at]) & 0xff; };
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    if (at > tiff.size() || tiff.size() - at < 2) return 0;
    return big ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    if (at > tiff.size() || tiff.size() - at < 4) return 0;
    return big ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at);
  };
  const std::size_t directory = u32(4);
  const std::size_t entries = u16(directory);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t entry = directory + 2 + 12 * i;
    if (entry + 12 > tiff.size()) break;
    if (u16(entry) != 0x0112) continue;
    const std::uint32_t type = u16(entry + 2), count = u32(entry + 4);
    if (count == 0) return 0;
    std::uint32_t value = 0;
    if (type == 3) {  // SHORT: in the entry when two fit there
      value = u16(count <= 2 ? entry + 8 : u32(entry + 8));
    } else if (type == 4) {  // LONG
      value = u32(count == 1 ? entry + 8 : u32(entry + 8));
    } else {
      return 0;
    }
    return static_cast<int>(std::clamp<std::uint32_t>(value, 1, 8));
  }
  return 0;
}

// A file read forward through a buffer of its own; it stops, as at the
// file's end, once the preparation is past its time.
class ByteReader {
 public:
  ByteReader(std::FILE* file, Deadline deadline) : file_(file), deadline_(deadline) {}

  // The next byte, or -1 at the end.
  int next() {
    if (at_ == size_ && !fill()) return -1;
    return buffer_[at_++];
  }
  // Moves to the next 0xFF byte; false at the end.
  bool find_ff() {
    for (;;) {
      if (at_ == size_ && !fill()) return false;
      const void* ff = std::memchr(buffer_.data() + at_, 0xff, size_ - at_);
      if (ff) {
        at_ = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - buffer_.data());
        return true;
      }
      at_ = size_;
    }
  }
  // Appends the next `n` bytes to `out` (when given) or passes over them.
  bool take(std::size_t n, std::string* out) {
    while (n > 0) {
      if (at_ == size_ && !fill()) return false;
      const std::size_t k = std::min(n, size_ - at_);
      if (out) out->append(reinterpret_cast<const char*>(buffer_.data() + at_), k);
      at_ += k;
      n -= k;
    }
    return true;
  }
  bool late() const { return late_; }

 private:
  bool fill() {
    if (late_ || past(deadline_)) {
      late_ = true;
      return false;
    }
    size_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    at_ = 0;
    return size_ > 0;
  }

  std::FILE* file_;
  Deadline deadline_;
  std::array<unsigned char, 64 * 1024> buffer_{};
  std::size_t at_ = 0, size_ = 0;
  bool late_ = false;
};

std::string loader_of(VipsImage* image) {
  const char* name = nullptr;
  if (vips_image_get_typeof(image, "vips-loader") == 0) return {};
  if (vips_image_get_string(image, "vips-loader", &name) != 0 || name == nullptr) return {};
  return name;
}

// How a WebP file is coded, from its first chunks: lossy VP8 without
// transparency streams; transparency is decoded whole as one byte a pixel;
// lossless VP8L and animations are decoded whole, four bytes a pixel.
enum class WebpCoding { plain, alpha, whole };

WebpCoding webp_coding(const std::filesystem::path& file) {
  std::array<unsigned char, 64> head{};
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return WebpCoding::whole;
  std::size_t n = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
  auto at = [&](std::size_t i, const char* tag) {
    return i + 4 <= n && std::memcmp(head.data() + i, tag, 4) == 0;
  };
  if (!at(0, "RIFF") || !at(8, "WEBP")) return WebpCoding::whole;
  if (at(12, "VP8 ")) return WebpCoding::plain;
  if (!at(12, "VP8X") || n < 21) return WebpCoding::whole;
  unsigned flags = head[20];
  if (flags & 0x02) return WebpCoding::whole;  // animation
  // The image chunk follows VP8X (and an ICC profile, when there is one;
  // it is not looked for: such a file counts as decoded whole).
  if (at(30, "VP8 ")) return (flags & 0x10) ? WebpCoding::alpha : WebpCoding::plain;
  if (at(30, "ALPH")) return WebpCoding::alpha;
  return WebpCoding::whole;
}

// A WebP may hold at most this many chunks. libwebp lists every chunk (and
// every frame of an animation) before the picture is decoded, some 60
// bytes each, so a file of millions of empty chunks would hold hundreds of
// megabytes before its first pixel; a real one holds a few, and an
// animation one for each frame.
constexpr int kWebpMaxChunks = 65536;

// Whether a WebP's chunks, walked from its header to its end, are within
// their bound (and the preparation within its time); true for a file that
// is no WebP.
bool webp_within_chunks(const std::filesystem::path& file, Deadline deadline) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  ByteReader in(f, deadline);
  std::string head;
  if (!in.take(12, &head) || !head.starts_with("RIFF") || head.substr(8) != "WEBP") {
    std::fclose(f);
    return !in.late();
  }
  int chunks = 0;
  while (chunks <= kWebpMaxChunks) {
    head.clear();
    if (!in.take(8, &head)) break;  // the chunk's type and size, then its data, made even
    const auto byte = [&](int i) { return static_cast<std::uint64_t>(head[4 + i]) & 0xff; };
    const std::uint64_t size = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    ++chunks;
    if (!in.take(size + (size & 1), nullptr)) break;
  }
  std::fclose(f);
  return chunks <= kWebpMaxChunks && !in.late();
}

// Rows of the loaded picture that libvips' pipeline (its line caches, the
// resize) may hold at once for a loader it drives: measured at about a
// thousand with two threads; twice that is counted.
constexpr std::uint64_t kPipelineRows = 2048;

// The whole factor a picture of `width` × `height` is averaged down by
// before its exact resize; 1 when it is small enough as it is.
int whole_factor(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t factor = std::max(width, height) / kModelPictureSide;
  return factor >= 2 ? static_cast<int>(factor) : 1;
}

// A picture made small as its rows arrive, top to bottom: each row is
// flattened onto white (so that transparent pixels lend no colour to their
// neighbours) and added into blocks of `factor` × `factor` pixels (fewer
// along a side shorter than the factor, and at the right and bottom edges),
// each of which becomes one pixel of eight bits.
class Shrinker {
 public:
  // `bands` of one or two bytes each (native order), the last one alpha
  // when there are two or four.
  Shrinker(int width, int height, int bands, bool deep)
      : width_(width), height_(height), bands_(bands), deep_(deep) {
    const int factor = whole_factor(width, height);
    across_ = std::min(factor, width);
    down_ = std::min(factor, height);
    out_width_ = (width + across_ - 1) / across_;
    out_height_ = (height + down_ - 1) / down_;
    colours_ = has_alpha() ? bands - 1 : bands;
    sums_.assign(static_cast<std::size_t>(out_width_) * colours_, 0.0);
    out_.assign(static_cast<std::size_t>(out_width_) * out_height_ * colours_, 0);
  }

  // What a shrinker holds for such a picture, in bytes.
  static std::uint64_t held(std::uint64_t width, std::uint64_t height, std::uint64_t bands) {
    const std::uint64_t factor = static_cast<std::uint64_t>(whole_factor(width, height));
    const std::uint64_t across = std::min(factor, width), down = std::min(factor, height);
    const std::uint64_t out_width = (width + across - 1) / across;
    const std::uint64_t out_height = (height + down - 1) / down;
    return out_width * bands * (sizeof(double) + out_height);
  }

  void add_row(const unsigned char* row) {
    if (rows_ >= height_) return;
    ++rows_;
    if (deep_) {
      add(reinterpret_cast<const std::uint16_t*>(row), 65535.0);
    } else {
      add(row, 255.0);
    }
    if (++in_block_ < down_ && rows_ < height_) return;
    // Each block's sum over the pixels it has (the last column's may be
    // narrower), brought to eight bits.
    const double top = deep_ ? 65535.0 : 255.0;
    const int last_across = width_ - (out_width_ - 1) * across_;
    unsigned char* to = out_.data() + static_cast<std::size_t>(made_++) * sums_.size();
    for (int x = 0; x < out_width_; ++x) {
      const int across = x + 1 == out_width_ ? last_across : across_;
      const double scale = 255.0 / (top * across * in_block_);
      for (int b = 0; b < colours_; ++b) {
        double& sum = sums_[static_cast<std::size_t>(x) * colours_ + b];
        to[x * colours_ + b] = static_cast<unsigned char>(std::min(255.0, sum * scale + 0.5));
        sum = 0;
      }
    }
    in_block_ = 0;
  }

  // The small picture, once every row has arrived.
  bool finish(Ref& small) const {
    if (made_ != out_height_) return false;
    small.image = vips_image_new_from_memory_copy(out_.data(), out_.size(), out_width_, out_height_,
                                                  colours_, VIPS_FORMAT_UCHAR);
    if (!small.image) return false;
    small.image->Type = colours_ >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
    return true;
  }

 private:
  bool has_alpha() const { return bands_ == 2 || bands_ == 4; }

  template <typename Sample>
  void add(const Sample* row, double max) {
    double* sum = sums_.data();
    int in_block = 0;
    for (int x = 0; x < width_; ++x, row += bands_) {
      if (has_alpha()) {
        const double cover = row[colours_] / max;
        const double under = max * (1.0 - cover);
        for (int b = 0; b < colours_; ++b) sum[b] += row[b] * cover + under;
      } else {
        for (int b = 0; b < colours_; ++b) sum[b] += row[b];
      }
      if (++in_block == across_) {
        in_block = 0;
        sum += colours_;
      }
    }
  }

  int width_, height_, bands_;
  bool deep_;
  int across_ = 1, down_ = 1, out_width_ = 1, out_height_ = 1, colours_ = 1;
  int rows_ = 0, in_block_ = 0, made_ = 0;
  std::vector<double> sums_;
  std::vector<unsigned char> out_;
};

// The factor libvips' thumbnail has libjpeg and libwebp shrink by while
// they load: a power of two up to 8 that leaves at least twice the size
// asked for.
std::uint64_t load_shrink(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t factor = std::max(width, height) / kModelPictureSide;
  if (factor >= 16) return 8;
  if (factor >= 8) return 4;
  if (factor >= 4) return 2;
  return 1;
}

// What preparing this picture (neither a PNG nor a JPEG) must hold at once,
// in bytes.
std::uint64_t held_bytes(VipsImage* header, const std::filesystem::path& file) {
  const std::uint64_t width = static_cast<std::uint64_t>(vips_image_get_width(header));
  const std::uint64_t height = static_cast<std::uint64_t>(vips_image_get_height(header));
  const std::uint64_t pixels = width * height;
  const std::uint64_t bands = static_cast<std::uint64_t>(vips_image_get_bands(header));
  const std::uint64_t sample = vips_format_sizeof(vips_image_get_format(header));
  const std::string loader = loader_of(header);
  if (loader == "gifload") {
    // The decoder draws the frame whole, four bytes a pixel, beside the
    // frame it keeps to draw the next one on, and libvips copies it out
    // once: three frames (measured: 9 to 12 bytes a pixel).
    return pixels * 12 + Shrinker::held(width, height, bands);
  }
  std::uint64_t whole = 0;
  std::uint64_t loaded_width = width;
  if (loader == "webpload") {
    switch (webp_coding(file)) {
      case WebpCoding::plain: break;
      case WebpCoding::alpha: whole = pixels; break;
      case WebpCoding::whole: whole = pixels * 4; break;
    }
    loaded_width = (width + load_shrink(width, height) - 1) / load_shrink(width, height);
  } else {
    // A HEIC is decoded whole; anything else is taken to be.
    whole = pixels * std::max<std::uint64_t>(bands, 4) * sample;
  }
  return whole + loaded_width * bands * sample * kPipelineRows;
}

// ---- PNG through libpng ----

// libpng reports a failure by jumping back to where its work was started;
// the functions that start it hold nothing that needs destroying.
[[noreturn]] void png_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warned(png_structp, png_const_charp) {}

struct PngFile {
  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Deadline deadline;
  PngFile() = default;
  PngFile(const PngFile&) = delete;
  PngFile& operator=(const PngFile&) = delete;
  ~PngFile() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (file) std::fclose(file);
  }
};

struct PngShape {
  std::uint64_t width = 0, height = 0, bands = 0;
  bool deep = false, interlaced = false;
  int orientation = 0;  // from its EXIF chunk, 0 for none
  std::uint64_t row_bytes() const { return width * bands * (deep ? 2 : 1); }
  // Two rows inside libpng and one here; an interlaced PNG is read into one
  // buffer before its first row can be shrunk.
  std::uint64_t held() const {
    return row_bytes() * (interlaced ? height + 3 : 3) + Shrinker::held(width, height, bands);
  }
};

// Every read of the file, each chunk's head and each piece of its data,
// first asks whether the preparation is past its time.
void png_read_checked(png_structp png, png_bytep into, png_size_t size) {
  auto* f = static_cast<PngFile*>(png_get_io_ptr(png));
  if (past(f->deadline)) png_error(png, "past the preparation's time");
  if (std::fread(into, 1, size, f->file) != size) png_error(png, "the file ended early");
}

// Text and other chunks libpng keeps: at most this many, each at most this
// long (libpng's own defaults, set here so that no build of it differs);
// past them a chunk is read over and dropped, so a file of countless
// chunks costs only its reading.
constexpr png_uint_32 kPngMaxKeptChunks = 1000;
constexpr png_alloc_size_t kPngMaxChunkBytes = 8'000'000;

// Whether every chunk of a PNG, walked from its signature to its end,
// holds no more than the file has left, and the preparation is within its
// time. libpng takes a chunk's length at its word: it makes a buffer of
// that length, and fills it with zeros, before it reads the data, and
// passing its own bound on a chunk's size only warns; a file of a hundred
// bytes whose text chunk claimed 2 GB made it hold 2 GB.
bool png_chunks_within(const std::filesystem::path& file, Deadline deadline) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return false;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  ByteReader in(f, deadline);
  std::uint64_t at = 8;  // past the signature
  bool within = in.take(8, nullptr);
  std::string head;
  while (within && at < size) {
    head.clear();
    if (!in.take(8, &head)) break;  // its length and type; then its data and checksum
    const auto byte = [&](int i) { return static_cast<std::uint64_t>(head[i]) & 0xff; };
    const std::uint64_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (length + 12 > size - at) within = false;
    if (!within || head.substr(4) == "IEND" || !in.take(length + 4, nullptr)) break;
    at += length + 12;
  }
  std::fclose(f);
  return within && !in.late();
}

// Reads the header alone (libpng allocates its rows only when asked for
// them, below) and what its rows will be: 8 or 16 bits a sample, a palette
// turned into colours and a transparent colour into alpha.
bool png_header(PngFile& f, PngShape& shape) {
  if (setjmp(png_jmpbuf(f.png))) return false;
  png_set_read_fn(f.png, &f, png_read_checked);
  // The pixel bound is checked here; libpng's own default of a million
  // pixels a side is lifted to the largest it can read.
  png_set_user_limits(f.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_cache_max(f.png, kPngMaxKeptChunks);
  png_set_chunk_malloc_max(f.png, kPngMaxChunkBytes);
  png_read_info(f.png, f.info);
  png_uint_32 exif_size = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(f.png, f.info, &exif_size, &exif) != 0 && exif != nullptr) {
    shape.orientation =
        tiff_orientation(std::string_view(reinterpret_cast<const char*>(exif), exif_size));
  }
  const int type = png_get_color_type(f.png, f.info);
  const int depth = png_get_bit_depth(f.png, f.info);
  const bool clear = png_get_valid(f.png, f.info, PNG_INFO_tRNS) != 0;
  shape.width = png_get_image_width(f.png, f.info);
  shape.height = png_get_image_height(f.png, f.info);
  shape.bands =
      (type & PNG_COLOR_MASK_COLOR ? 3 : 1) + (type & PNG_COLOR_MASK_ALPHA || clear ? 1 : 0);
  shape.deep = depth == 16;
  shape.interlaced = png_get_interlace_type(f.png, f.info) != PNG_INTERLACE_NONE;
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(f.png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(f.png);
  if (clear) png_set_tRNS_to_alpha(f.png);
  if (shape.deep) png_set_swap(f.png);
  return true;
}

// libpng's rows as `shape` counted them.
bool png_start_rows(PngFile& f, const PngShape& shape) {
  if (setjmp(png_jmpbuf(f.png))) return false;
  png_set_interlace_handling(f.png);
  png_read_update_info(f.png, f.info);
  return png_get_rowbytes(f.png, f.info) == shape.row_bytes();
}

// One row at a time into the shrinker, through `row`.
bool png_rows(PngFile& f, const PngShape& shape, unsigned char* row, Shrinker& shrinker) {
  if (setjmp(png_jmpbuf(f.png))) return false;
  for (std::uint64_t y = 0; y < shape.height; ++y) {
    png_read_row(f.png, row, nullptr);
    shrinker.add_row(row);
  }
  return true;
}

// The whole picture into `rows`, as an interlaced PNG must be read.
bool png_whole(PngFile& f, png_bytepp rows) {
  if (setjmp(png_jmpbuf(f.png))) return false;
  png_read_image(f.png, rows);
  return true;
}

bool is_png(const std::filesystem::path& file) {
  std::array<unsigned char, 8> head{};
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  std::size_t n = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
  return n == head.size() && png_sig_cmp(head.data(), 0, head.size()) == 0;
}

// The small picture of a PNG, when its header is within the bounds, and
// the orientation it declares.
bool shrink_png(const std::filesystem::path& stored, std::uint64_t max_pixels,
                std::uint64_t max_held, Deadline deadline, Ref& small, int& orientation) {
  if (!png_chunks_within(stored, deadline)) return false;
  PngFile f;
  f.deadline = deadline;
  f.file = std::fopen(stored.c_str(), "rb");
  if (!f.file) return false;
  f.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
  if (!f.png) return false;
  f.info = png_create_info_struct(f.png);
  if (!f.info) return false;
  PngShape shape;
  if (!png_header(f, shape)) return false;
  orientation = shape.orientation;
  if (shape.width == 0 || shape.height == 0 || shape.width * shape.height > max_pixels) {
    return false;
  }
  if (shape.held() > max_held || !png_start_rows(f, shape)) return false;
  Shrinker shrinker(static_cast<int>(shape.width), static_cast<int>(shape.height),
                    static_cast<int>(shape.bands), shape.deep);
  if (!shape.interlaced) {
    std::vector<unsigned char> row(shape.row_bytes());
    if (!png_rows(f, shape, row.data(), shrinker)) return false;
  } else {
    std::vector<unsigned char> whole(shape.row_bytes() * shape.height);
    std::vector<png_bytep> rows(shape.height);
    for (std::uint64_t y = 0; y < shape.height; ++y) rows[y] = whole.data() + y * shape.row_bytes();
    if (!png_whole(f, rows.data())) return false;
    for (png_bytep r : rows) shrinker.add_row(r);
  }
  return shrinker.finish(small);
}

// ---- JPEG's marker segments ----

// A JPEG may hold at most this many marker segments (tables, scans,
// application data, comments): a photograph holds a few dozen, and a
// progressive one two or three more for each of its scans (at most
// `kJpegMaxScans`). A file of more is refused before it is decoded.
constexpr int kJpegMaxSegments = 4096;

// What a JPEG's marker segments say before it is decoded: whether they are
// within their bound, and the orientation of its first EXIF segment.
struct JpegMarkers {
  bool within = false;
  int orientation = 0;
};

// Walks the whole file's marker segments, the tables and application
// segments between its scans too, as libjpeg will meet them: each one
// counted, the first EXIF segment read and every other segment's data
// passed over. (libvips keeps every application segment it meets, each
// added at the end of a list it walks from the start, so a file of a
// hundred thousand small ones held a preparation for minutes; nothing of
// a JPEG is handed to it now but the small picture.)
JpegMarkers jpeg_markers(const std::filesystem::path& file, Deadline deadline) {
  JpegMarkers out;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return out;
  ByteReader in(f, deadline);
  int segments = 0;
  bool exif_read = false;
  bool within = in.next() == 0xff && in.next() == 0xd8;
  while (within && in.find_ff()) {
    int marker = in.next();
    while (marker == 0xff) marker = in.next();  // the 0xFF, and fill bytes
    if (marker < 0 || marker == 0xd9) break;    // the end of the file, or of the image
    // A stuffed zero or a restart inside a scan, or a marker that stands
    // alone: no segment.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;
    const int high = in.next(), low = in.next();
    if (low < 0 || (high << 8 | low) < 2) break;
    const std::size_t length = static_cast<std::size_t>(high << 8 | low) - 2;
    if (++segments > kJpegMaxSegments) within = false;
    if (!within) break;
    if (marker == 0xe1 && !exif_read) {
      std::string data;
      if (!in.take(length, &data)) break;
      if (data.starts_with(std::string_view("Exif\0\0", 6))) {
        exif_read = true;
        out.orientation = tiff_orientation(std::string_view(data).substr(6));
      }
    } else if (!in.take(length, nullptr)) {
      break;
    }
  }
  std::fclose(f);
  out.within = within && !in.late();
  return out;
}

// ---- JPEG through libjpeg ----

// libjpeg reports a failure through its error manager, which jumps back to
// where its work was started, as libpng's does; warnings are counted and
// never printed.
struct JpegErrors {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  int warnings = 0;
};

// A damaged file can make libjpeg warn again and again, and a progressive
// one can hold a scan for every few bytes, each of which passes over every
// coefficient of the picture: past these it is taken for unreadable.
constexpr int kJpegMaxWarnings = 1000;
constexpr int kJpegMaxScans = 500;

[[noreturn]] void jpeg_failed(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

void jpeg_warned(j_common_ptr info, int level) {
  // Levels of 0 and above are traces, which libjpeg only makes when asked.
  if (level < 0 && ++reinterpret_cast<JpegErrors*>(info->err)->warnings > kJpegMaxWarnings) {
    jpeg_failed(info);
  }
}

struct JpegFile;
bool jpeg_late(j_common_ptr info);

// Called between steps of the reading (each row, each part of a scan), so
// a new scan is seen before it is decoded, and a preparation past its time
// ends there.
void jpeg_scans_counted(j_common_ptr info) {
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kJpegMaxScans ||
      jpeg_late(info)) {
    jpeg_failed(info);
  }
}

struct JpegFile {
  std::FILE* file = nullptr;
  jpeg_decompress_struct info{};
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  Deadline deadline;
  bool made = false;
  JpegFile() = default;
  JpegFile(const JpegFile&) = delete;
  JpegFile& operator=(const JpegFile&) = delete;
  ~JpegFile() {
    // Also right after a failure, at any step.
    if (made) jpeg_destroy_decompress(&info);
    if (file) std::fclose(file);
  }
};

bool jpeg_late(j_common_ptr info) {
  return past(static_cast<JpegFile*>(info->client_data)->deadline);
}

struct JpegShape {
  std::uint64_t width = 0, height = 0;          // as declared
  std::uint64_t out_width = 0, out_height = 0;  // shrunk while decoded
  int decoded_bands = 0;                        // 1 grey, 3 colour, 4 CMYK
  int bands = 0;                                // 1 or 3: CMYK becomes colour
  bool cmyk = false;
  // An Adobe marker says the inks are stored inverted, as Adobe's programs
  // write them.
  bool inverted = false;
  std::uint64_t held = 0;
};

std::uint64_t rounded_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

// Reads the header alone and what decoding it will hold: libjpeg allocates
// its buffers only when the decoding starts, below.
bool jpeg_header(JpegFile& f, std::uint64_t max_pixels, std::uint64_t max_held, JpegShape& shape) {
  if (setjmp(f.errors.jump)) return false;
  f.made = true;
  jpeg_create_decompress(&f.info);
  f.info.client_data = &f;
  // libjpeg's own bound for its whole-picture buffers, beside the count
  // below: it fails rather than pass it.
  f.info.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(max_held, LONG_MAX));
  f.progress.progress_monitor = jpeg_scans_counted;
  f.info.progress = &f.progress;
  jpeg_stdio_src(&f.info, f.file);
  if (jpeg_read_header(&f.info, TRUE) != JPEG_HEADER_OK) return false;
  shape.width = f.info.image_width;
  shape.height = f.info.image_height;
  if (shape.width == 0 || shape.height == 0 || shape.width * shape.height > max_pixels) {
    return false;
  }
  switch (f.info.jpeg_color_space) {
    case JCS_GRAYSCALE: f.info.out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK:
      f.info.out_color_space = JCS_CMYK;
      shape.cmyk = true;
      shape.inverted = f.info.saw_Adobe_marker;
      break;
    default: f.info.out_color_space = JCS_RGB; break;
  }
  f.info.scale_num = 1;
  f.info.scale_denom = static_cast<unsigned>(load_shrink(shape.width, shape.height));
  jpeg_calc_output_dimensions(&f.info);
  shape.out_width = f.info.output_width;
  shape.out_height = f.info.output_height;
  shape.decoded_bands = f.info.out_color_components;
  shape.bands = shape.cmyk ? 3 : shape.decoded_bands;
  if (shape.out_width == 0 || shape.out_height == 0 || (shape.bands != 1 && shape.bands != 3)) {
    return false;
  }

  // A progressive JPEG, or one whose components come in scans of their
  // own, is held whole as coefficients of two bytes each, every component
  // at its own sampling; one that comes in a single scan holds rows of
  // samples: an iMCU row of each component and one either side of it,
  // counted at the full width.
  const bool whole = f.info.progressive_mode || f.info.comps_in_scan < f.info.num_components;
  std::uint64_t coefficients = 0, samples = 0;
  for (int i = 0; i < f.info.num_components; ++i) {
    const jpeg_component_info& c = f.info.comp_info[i];
    const std::uint64_t across = rounded_up(c.width_in_blocks, c.h_samp_factor);
    const std::uint64_t down = rounded_up(c.height_in_blocks, c.v_samp_factor);
    coefficients += across * down * DCTSIZE2 * sizeof(JCOEF);
    samples += across * DCTSIZE * c.v_samp_factor * DCTSIZE * 3;
  }
  // The upsampled rows of an iMCU row before they become colour, the
  // decoded row and its colours here.
  const std::uint64_t rows =
      shape.out_width *
      (shape.decoded_bands * (2 * MAX_SAMP_FACTOR * DCTSIZE) + shape.decoded_bands + shape.bands);
  shape.held = (whole ? coefficients : 0) + samples + rows +
               Shrinker::held(shape.out_width, shape.out_height, shape.bands);
  return shape.held <= max_held;
}

// Inks to colours, each ink taking its share of the light.
void cmyk_to_rgb(const unsigned char* in, unsigned char* out, std::uint64_t width, bool inverted) {
  for (std::uint64_t x = 0; x < width; ++x, in += 4, out += 3) {
    const unsigned k = inverted ? in[3] : 255u - in[3];
    for (int b = 0; b < 3; ++b) {
      const unsigned light = inverted ? in[b] : 255u - in[b];
      out[b] = static_cast<unsigned char>((light * k + 127) / 255);
    }
  }
}

// One row at a time into the shrinker, through `row` (and `colour` for
// CMYK).
bool jpeg_rows(JpegFile& f, const JpegShape& shape, unsigned char* row, unsigned char* colour,
               Shrinker& shrinker) {
  if (setjmp(f.errors.jump)) return false;
  // A progressive JPEG is read whole here.
  if (!jpeg_start_decompress(&f.info)) return false;
  if (f.info.output_width != shape.out_width || f.info.output_height != shape.out_height ||
      f.info.output_components != shape.decoded_bands) {
    return false;
  }
  while (f.info.output_scanline < f.info.output_height) {
    JSAMPROW into = row;
    if (jpeg_read_scanlines(&f.info, &into, 1) != 1) return false;
    if (shape.cmyk) {
      cmyk_to_rgb(row, colour, shape.out_width, shape.inverted);
      shrinker.add_row(colour);
    } else {
      shrinker.add_row(row);
    }
  }
  return true;
}

bool is_jpeg(const std::filesystem::path& file) {
  std::array<unsigned char, 2> head{};
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  std::size_t n = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
  return n == head.size() && head[0] == 0xff && head[1] == 0xd8;
}

// The small picture of a JPEG, when its markers and its header are within
// the bounds, and the orientation it declares.
bool shrink_jpeg(const std::filesystem::path& stored, std::uint64_t max_pixels,
                 std::uint64_t max_held, Deadline deadline, Ref& small, int& orientation) {
  const JpegMarkers markers = jpeg_markers(stored, deadline);
  if (!markers.within) return false;
  orientation = markers.orientation;
  JpegFile f;
  f.deadline = deadline;
  f.file = std::fopen(stored.c_str(), "rb");
  if (!f.file) return false;
  f.info.err = jpeg_std_error(&f.errors.mgr);
  f.errors.mgr.error_exit = jpeg_failed;
  f.errors.mgr.emit_message = jpeg_warned;
  JpegShape shape;
  if (!jpeg_header(f, max_pixels, max_held, shape)) return false;
  Shrinker shrinker(static_cast<int>(shape.out_width), static_cast<int>(shape.out_height),
                    shape.bands, false);
  std::vector<unsigned char> row(shape.out_width * shape.decoded_bands);
  std::vector<unsigned char> colour(shape.cmyk ? shape.out_width * 3 : 0);
  if (!jpeg_rows(f, shape, row.data(), colour.data(), shrinker)) return false;
  return shrinker.finish(small);
}

// The small picture of a GIF, from its first frame decoded whole.
bool shrink_gif(const std::filesystem::path& stored, Deadline deadline, Ref& small) {
  Ref whole;
  whole.image = vips_image_new_from_file(stored.c_str(), "access", VIPS_ACCESS_RANDOM, nullptr);
  if (!whole.image) return false;
  VipsImage* in = whole.image;
  const VipsBandFormat format = vips_image_get_format(in);
  if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT) return false;
  const int width = vips_image_get_width(in);
  const int height = vips_image_get_height(in);
  const int bands = vips_image_get_bands(in);
  if (bands < 1 || bands > 4) return false;
  Shrinker shrinker(width, height, bands, format == VIPS_FORMAT_USHORT);
  VipsRegion* region = vips_region_new(in);
  if (!region) return false;
  bool read = true;
  for (int y = 0; y < height && read; ++y) {
    if (past(deadline)) {
      read = false;
      break;
    }
    VipsRect line{0, y, width, 1};
    read = vips_region_prepare(region, &line) == 0;
    if (read)
      shrinker.add_row(reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region, 0, y)));
  }
  g_object_unref(region);
  return read && shrinker.finish(small);
}

// Flattens transparency onto white; `out` stays empty for a picture without.
bool flatten_on_white(VipsImage* in, Ref& out) {
  if (!vips_image_hasalpha(in)) return true;
  const bool wide = vips_image_get_format(in) == VIPS_FORMAT_USHORT;
  const double white = wide ? 65535.0 : 255.0;
  std::vector<double> background(static_cast<std::size_t>(in->Bands - 1), white);
  VipsArrayDouble* colour =
      vips_array_double_new(background.data(), static_cast<int>(background.size()));
  int failed = vips_flatten(in, &out.image, "background", colour, "max_alpha", white, nullptr);
  vips_area_unref(VIPS_AREA(colour));
  return failed == 0;
}

enum class Decoder { png, jpeg, gif };

// The small picture of a PNG, JPEG or GIF, averaged down as its rows arrive
// and then resized to the exact size; an orientation it declares (in a
// PNG's or a JPEG's EXIF, read here; a GIF has none) is applied.
bool shrunk_thumbnail(const std::filesystem::path& stored, Decoder decoder,
                      std::uint64_t max_pixels, std::uint64_t max_held, Deadline deadline,
                      Ref& thumb) {
  Ref small;
  int orientation = 0;
  switch (decoder) {
    case Decoder::png:
      if (!shrink_png(stored, max_pixels, max_held, deadline, small, orientation)) return false;
      break;
    case Decoder::jpeg:
      if (!shrink_jpeg(stored, max_pixels, max_held, deadline, small, orientation)) return false;
      break;
    case Decoder::gif:
      if (!shrink_gif(stored, deadline, small)) return false;
      break;
  }
  if (orientation > 1) vips_image_set_int(small.image, "orientation", orientation);
  return vips_thumbnail_image(small.image, &thumb.image, kModelPictureSide, "height",
                              kModelPictureSide, "size", VIPS_SIZE_DOWN, nullptr) == 0;
}

bool make_copy(const std::filesystem::path& stored, const std::filesystem::path& copy,
               std::uint64_t max_pixels, std::uint64_t max_held, Deadline deadline) {
  // Orientation is applied and the picture is never enlarged.
  Ref thumb;
  if (is_png(stored)) {
    if (!shrunk_thumbnail(stored, Decoder::png, max_pixels, max_held, deadline, thumb)) {
      return false;
    }
  } else if (is_jpeg(stored)) {
    if (!shrunk_thumbnail(stored, Decoder::jpeg, max_pixels, max_held, deadline, thumb)) {
      return false;
    }
  } else {
    if (!webp_within_chunks(stored, deadline)) return false;
    std::string loader;
    {
      // Opening reads the header alone.
      Ref header;
      header.image = vips_image_new_from_file(stored.c_str(), nullptr);
      if (!header.image) return false;
      std::uint64_t width = static_cast<std::uint64_t>(vips_image_get_width(header.image));
      std::uint64_t height = static_cast<std::uint64_t>(vips_image_get_height(header.image));
      if (width == 0 || height == 0 || width * height > max_pixels) return false;
      if (held_bytes(header.image, stored) > max_held) return false;
      loader = loader_of(header.image);
    }
    // Not what its first bytes said.
    if (loader == "pngload" || loader == "jpegload") return false;
    if (past(deadline)) return false;
    if (loader == "gifload") {
      if (!shrunk_thumbnail(stored, Decoder::gif, max_pixels, max_held, deadline, thumb)) {
        return false;
      }
    } else if (vips_thumbnail(stored.c_str(), &thumb.image, kModelPictureSide, "height",
                              kModelPictureSide, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
      return false;
    }
  }
  Ref flat;
  if (!flatten_on_white(thumb.image, flat)) return false;
  VipsImage* out = flat.image ? flat.image : thumb.image;
  // Writing is what pulls the pixels of a WebP or a HEIC through their
  // decoder; it stops once the preparation is past its time. A decoder
  // that reports its progress only once it is done can't be stopped
  // part-way: a copy finished past its time is not kept either.
  vips_image_set_progress(out, TRUE);
  g_signal_connect(out, "eval", G_CALLBACK(kill_when_late), &deadline);
  return vips_jpegsave(out, copy.c_str(), "Q", 80, "strip", TRUE, nullptr) == 0 &&
         !vips_image_iskilled(out) && !past(deadline);
}

}  // namespace

bool prepare_picture(const std::filesystem::path& stored, std::uint64_t max_pixels,
                     std::uint64_t max_held, std::chrono::milliseconds time_limit) {
  if (!vips_ready()) return false;
  Turn turn;
  // Its time counts from its turn: waiting for one is no fault of the file.
  const Deadline deadline = std::chrono::steady_clock::now() + time_limit;
  std::filesystem::path copy = model_picture_path(stored);
  bool made = make_copy(stored, copy, max_pixels, max_held, deadline);
  vips_error_clear();
  vips_thread_shutdown();  // this thread's buffers, which the pool would keep
  std::error_code ec;
  if (!made) std::filesystem::remove(copy, ec);  // no half-written copy stays
  return made && std::filesystem::is_regular_file(copy, ec);
}

}  // namespace vorlen::attach
