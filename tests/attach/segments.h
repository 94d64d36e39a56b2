// Pictures of many segments, made by splicing segments into a small
// picture: JPEG marker segments (EXIF that says an orientation, comments,
// other application segments, tables) and PNG chunks, each as small as the
// format allows.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlen::attach::testing {

// A segment of `marker` (0xE1 for APP1, 0xFE for a comment) around `data`.
inline std::string jpeg_segment(unsigned char marker, std::string_view data) {
  const std::size_t length = data.size() + 2;
  if (length > 0xffff) throw std::runtime_error("a segment holds at most 65,533 bytes");
  std::string out = {'\xff', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xff)};
  return out + std::string(data);
}

// An APP1 segment of EXIF whose first directory says only `orientation`:
// 36 bytes in all, in the byte order of Motorola ("MM") or Intel ("II").
inline std::string exif_orientation(int orientation, bool motorola = true) {
  auto two = [&](unsigned v) {
    return motorola ? std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}
                    : std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  };
  auto four = [&](unsigned v) {
    return motorola ? two(v >> 16) + two(v & 0xffff) : two(v & 0xffff) + two(v >> 16);
  };
  std::string tiff = motorola ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  tiff += four(8);  // the first directory follows the header
  tiff += two(1);   // one entry: the orientation, a SHORT
  tiff += two(0x0112) + two(3) + four(1) + two(static_cast<unsigned>(orientation)) + two(0);
  tiff += four(0);  // no second directory
  return jpeg_segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

// `jpeg` with `first` right after its start of image, then `segment`
// `count` times, then the rest.
inline std::string with_segments(const std::string& jpeg, const std::string& first,
                                 const std::string& segment, std::size_t count) {
  if (jpeg.size() < 2 || jpeg.compare(0, 2, "\xff\xd8") != 0) {
    throw std::runtime_error("not a JPEG");
  }
  std::string out;
  out.reserve(jpeg.size() + first.size() + segment.size() * count);
  out += jpeg.substr(0, 2) + first;
  for (std::size_t i = 0; i < count; ++i) out += segment;
  return out + jpeg.substr(2);
}

}  // namespace vorlen::attach::testing

namespace vorlen::attach::testing {

// A PNG chunk of `type` around `data`, its checksum made.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  auto put32 = [](std::string& to, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) to += static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  std::string body = std::string(type) + std::string(data);
  std::string out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  out += body;
  put32(out, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

// `png` with `first`, then `chunk` `count` times, right after its header
// chunk.
inline std::string with_chunks(const std::string& png, const std::string& first,
                               const std::string& chunk, std::size_t count) {
  const std::size_t after_header = 8 + 25;  // the signature, then IHDR
  std::string out = png.substr(0, after_header) + first;
  out.reserve(png.size() + first.size() + chunk.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += chunk;
  return out + png.substr(after_header);
}

}  // namespace vorlen::attach::testing
