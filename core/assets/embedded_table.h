// The table the build writes from ui/dist (see embed_ui.cpp). Internal to
// core/assets: everyone else asks assets.h.
#pragma once

#include <cstddef>

namespace vorlen::assets::detail {

struct EmbeddedFile {
  const char* key;              // "/index.html", "/assets/index-x.js", ...
  const unsigned char* packed;  // zlib stream
  std::size_t packed_size;
  std::size_t size;  // bytes once inflated
};

// In ascending byte order of `key`; `kEmbeddedFileCount` may be 0.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace vorlen::assets::detail
