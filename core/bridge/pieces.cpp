// The cutting of a large outgoing message into pieces.
#include "core/bridge/pieces.h"

#include <algorithm>

namespace vorlen::bridge {
namespace {

std::size_t body_size(const Frame& f) { return f.body ? f.body->size() : 0; }

unsigned char byte_at(const Frame& f, std::size_t i) {
  if (i < f.head.size()) return static_cast<unsigned char>(f.head[i]);
  i -= f.head.size();
  if (i < body_size(f)) return static_cast<unsigned char>((*f.body)[i]);
  return static_cast<unsigned char>(f.tail[i - body_size(f)]);
}

bool continues_a_character(unsigned char b) { return (b & 0xc0) == 0x80; }

// The part [from, to) of `text`, which starts at `offset` in the message.
boost::asio::const_buffer part_range(const std::string& text, std::size_t offset, std::size_t from,
                                     std::size_t to) {
  std::size_t a = std::clamp(from, offset, offset + text.size()) - offset;
  std::size_t b = std::clamp(to, offset, offset + text.size()) - offset;
  return boost::asio::buffer(text.data() + a, b - a);
}

}  // namespace

std::size_t piece_end(const Frame& f, std::size_t at, std::size_t max) {
  const std::size_t size = f.size();
  if (at >= size || max >= size - at) return size;
  const std::size_t end = at + std::max<std::size_t>(max, 1);
  // A character has at most three bytes after its first: moving back more
  // than that means the text is not UTF-8 here, and it is cut where it is.
  std::size_t e = end;
  for (int back = 0; back < 3 && e > at + 1 && continues_a_character(byte_at(f, e)); ++back) --e;
  return continues_a_character(byte_at(f, e)) ? end : e;
}

std::string piece_head(std::uint64_t message, std::uint64_t index, std::size_t size, bool last) {
  return "{\"piece\":" + std::to_string(message) + ",\"n\":" + std::to_string(index) +
         ",\"size\":" + std::to_string(size) + ",\"last\":" + (last ? "true" : "false") + "}\n";
}

std::array<boost::asio::const_buffer, 3> frame_range(const Frame& f, std::size_t from,
                                                     std::size_t to) {
  static const std::string none;
  const std::string& body = f.body ? *f.body : none;
  return {part_range(f.head, 0, from, to), part_range(body, f.head.size(), from, to),
          part_range(f.tail, f.head.size() + body.size(), from, to)};
}

}  // namespace vorlen::bridge
