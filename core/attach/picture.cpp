// The model's copy of a picture, made with libvips; see extract.h.
//
// Only the loaders of the picture kinds we accept (PNG, JPEG, GIF, WebP,
// HEIC) may run: the others (PDF, SVG, ImageMagick and the rest) are
// blocked once, at first use, so a file that only claims to be a picture
// reaches none of them.
//
// A picture is outside input, and a file of a megabyte can hold a hundred
// million pixels, so memory is bounded before anything is decoded. The
// header is read first: a picture that declares more pixels than the bound
// is not decoded at all, nor one whose decoder would have to hold more than
// `kPictureMaxHeldBytes` (128 MiB) at once (an interlaced PNG, a progressive JPEG, a
// GIF's frame, a lossless or transparent WebP and a HEIC are decoded whole).
// The rest streams: JPEG and WebP are shrunk while they load (libjpeg's and
// libwebp's own scaling), PNG is read top to bottom once, flattened and
// averaged down as the lines arrive, so a large picture never sits whole in
// memory.
//
// At most two pictures are prepared at once (more wait their turn), libvips
// runs each on two threads and keeps no cache, and once the last preparation
// ends the memory it used is handed back to the system.
#include <malloc.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "core/attach/extract.h"

namespace vorlen::attach {

namespace {

// Preparations at once, and libvips' threads for each.
constexpr std::ptrdiff_t kPreparedAtOnce = 2;
constexpr int kVipsThreads = 2;

bool vips_ready() {
  static const bool ready = [] {
    if (VIPS_INIT("dunmir") != 0) return false;
    // Nothing of one upload is kept for the next.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(kVipsThreads);
    vips_operation_block_set("VipsForeignLoad", TRUE);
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

std::string loader_of(VipsImage* image) {
  const char* name = nullptr;
  if (vips_image_get_typeof(image, "vips-loader") == 0) return {};
  if (vips_image_get_string(image, "vips-loader", &name) != 0 || name == nullptr) return {};
  return name;
}

int int_field(VipsImage* image, const char* field) {
  int value = 0;
  if (vips_image_get_typeof(image, field) == 0) return 0;
  if (vips_image_get_int(image, field, &value) != 0) return 0;
  return value;
}

std::string string_field(VipsImage* image, const char* field) {
  const char* value = nullptr;
  if (vips_image_get_typeof(image, field) == 0) return {};
  if (vips_image_get_string(image, field, &value) != 0 || value == nullptr) return {};
  return value;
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

// What the loader must hold at once for this picture, in bytes: nothing
// beyond a few lines for those that stream.
std::uint64_t held_bytes(VipsImage* header, const std::filesystem::path& file) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(vips_image_get_width(header)) *
                               static_cast<std::uint64_t>(vips_image_get_height(header));
  const std::uint64_t bands = static_cast<std::uint64_t>(vips_image_get_bands(header));
  const std::uint64_t sample = vips_format_sizeof(vips_image_get_format(header));
  const std::string loader = loader_of(header);
  if (loader == "pngload") {
    // An interlaced PNG is read into one buffer before its first line.
    return int_field(header, "interlaced") ? pixels * bands * sample : 0;
  }
  if (loader == "jpegload") {
    // A progressive JPEG keeps every coefficient (two bytes each) of every
    // component; subsampled chroma has a quarter of them.
    if (!int_field(header, "interlaced")) return 0;
    if (bands == 3 && string_field(header, "jpeg-chroma-subsample") == "4:2:0") return pixels * 3;
    return pixels * bands * 2;
  }
  if (loader == "webpload") {
    switch (webp_coding(file)) {
      case WebpCoding::plain: return 0;
      case WebpCoding::alpha: return pixels;
      case WebpCoding::whole: return pixels * 4;
    }
  }
  // A GIF's frame is drawn whole, four bytes a pixel; a HEIC is decoded
  // whole; anything else is taken to be.
  return pixels * std::max<std::uint64_t>(bands, 4) * sample;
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

// A picture its loader cannot shrink (PNG, GIF), read once from top to
// bottom: flattened first (so that transparent pixels lend no colour to
// their neighbours), averaged down by a whole factor into a small picture in
// memory as the lines arrive, and only then resized to the exact size (and
// turned), which needs to look back and forth over its input.
bool streamed_thumbnail(const std::filesystem::path& stored, Ref& thumb) {
  Ref whole;
  whole.image = vips_image_new_from_file(stored.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!whole.image) return false;
  Ref flat;
  if (!flatten_on_white(whole.image, flat)) return false;
  VipsImage* in = flat.image ? flat.image : whole.image;
  const int width = vips_image_get_width(in);
  const int height = vips_image_get_height(in);
  const int factor = std::max(width, height) / kModelPictureSide;
  Ref small;
  if (factor >= 2) {
    // A side shorter than the factor is not shrunk to nothing.
    Ref shrunk;
    if (vips_shrink(in, &shrunk.image, std::min(factor, width), std::min(factor, height),
                    nullptr) != 0) {
      return false;
    }
    small.image = vips_image_copy_memory(shrunk.image);
    if (!small.image) return false;
    in = small.image;
  }
  return vips_thumbnail_image(in, &thumb.image, kModelPictureSide, "height", kModelPictureSide,
                              "size", VIPS_SIZE_DOWN, nullptr) == 0;
}

bool make_copy(const std::filesystem::path& stored, const std::filesystem::path& copy,
               std::uint64_t max_pixels, std::uint64_t max_held) {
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

  // Orientation is applied and the picture is never enlarged.
  Ref thumb;
  if (loader == "pngload" || loader == "gifload") {
    if (!streamed_thumbnail(stored, thumb)) return false;
  } else if (vips_thumbnail(stored.c_str(), &thumb.image, kModelPictureSide, "height",
                            kModelPictureSide, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    return false;
  }
  Ref flat;
  if (!flatten_on_white(thumb.image, flat)) return false;
  VipsImage* out = flat.image ? flat.image : thumb.image;
  return vips_jpegsave(out, copy.c_str(), "Q", 80, "strip", TRUE, nullptr) == 0;
}

}  // namespace

bool prepare_picture(const std::filesystem::path& stored, std::uint64_t max_pixels,
                     std::uint64_t max_held) {
  if (!vips_ready()) return false;
  Turn turn;
  std::filesystem::path copy = model_picture_path(stored);
  bool made = make_copy(stored, copy, max_pixels, max_held);
  vips_error_clear();
  vips_thread_shutdown();  // this thread's buffers, which the pool would keep
  std::error_code ec;
  if (!made) std::filesystem::remove(copy, ec);  // no half-written copy stays
  return made && std::filesystem::is_regular_file(copy, ec);
}

}  // namespace vorlen::attach
