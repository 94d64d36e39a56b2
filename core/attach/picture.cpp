// The model's copy of a picture, made with libvips; see extract.h.
//
// Only the loaders of the picture kinds we accept (PNG, JPEG, GIF, WebP,
// HEIC) may run: the others (PDF, SVG, ImageMagick and the rest) are
// blocked once, at first use, so a file that only claims to be a picture
// reaches none of them. The header is read first and a picture that
// declares more pixels than the bound is not decoded at all; the rest is
// shrunk while it is decoded, so a large photo never sits whole in memory.
#include <vips/vips.h>

#include "core/attach/extract.h"

namespace vorlen::attach {

namespace {

bool vips_ready() {
  static const bool ready = [] {
    if (VIPS_INIT("dunmir") != 0) return false;
    vips_cache_set_max(0);  // nothing of one upload is kept for the next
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
  ~Ref() {
    if (image) g_object_unref(image);
  }
};

bool make_copy(const std::filesystem::path& stored, const std::filesystem::path& copy,
               std::uint64_t max_pixels) {
  {
    // Opening reads the header alone.
    Ref header;
    header.image = vips_image_new_from_file(stored.c_str(), nullptr);
    if (!header.image) return false;
    std::uint64_t width = static_cast<std::uint64_t>(vips_image_get_width(header.image));
    std::uint64_t height = static_cast<std::uint64_t>(vips_image_get_height(header.image));
    if (width == 0 || height == 0 || width * height > max_pixels) return false;
  }
  Ref thumb;
  // Orientation is applied and the picture is never enlarged.
  if (vips_thumbnail(stored.c_str(), &thumb.image, kModelPictureSide, "height", kModelPictureSide,
                     "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    return false;
  }
  Ref flat;
  if (vips_image_hasalpha(thumb.image)) {
    std::vector<double> white(static_cast<std::size_t>(thumb.image->Bands - 1), 255.0);
    VipsArrayDouble* background = vips_array_double_new(white.data(), static_cast<int>(white.size()));
    int failed = vips_flatten(thumb.image, &flat.image, "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    if (failed) return false;
  }
  VipsImage* out = flat.image ? flat.image : thumb.image;
  return vips_jpegsave(out, copy.c_str(), "Q", 80, "strip", TRUE, nullptr) == 0;
}

}  // namespace

bool prepare_picture(const std::filesystem::path& stored, std::uint64_t max_pixels) {
  if (!vips_ready()) return false;
  std::filesystem::path copy = model_picture_path(stored);
  bool made = make_copy(stored, copy, max_pixels);
  vips_error_clear();
  vips_thread_shutdown();  // this thread's buffers, which the pool would keep
  std::error_code ec;
  if (!made) std::filesystem::remove(copy, ec);  // no half-written copy stays
  return made && std::filesystem::is_regular_file(copy, ec);
}

}  // namespace vorlen::attach
