// Names cut to fit a file system's limit; see file_names.h.
#include "core/platform/file_names.h"

namespace vorlen {

namespace {

// An extension longer than this is no extension worth keeping whole.
constexpr std::size_t kKeptExtensionBytes = 16;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  // Back to the first byte of the character that would be split; a
  // well-formed character has at most three continuation bytes.
  for (int steps = 0; n > 0 && continuation(text[n]) && steps < 3; ++steps) --n;
  return text.substr(0, n);
}

std::string fit_file_name(std::string_view head, std::string_view name, std::string_view tail,
                          std::size_t max_bytes) {
  std::size_t fixed = head.size() + tail.size();
  std::size_t room = max_bytes > fixed ? max_bytes - fixed : 0;
  std::string out(head);
  if (name.size() <= room) {
    out += name;
  } else {
    std::size_t dot = name.rfind('.');
    std::string_view extension;
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kKeptExtensionBytes &&
        name.size() - dot < room) {
      extension = name.substr(dot);
    }
    std::string_view stem = name.substr(0, name.size() - extension.size());
    out += utf8_prefix(stem, room - extension.size());
    out += extension;
  }
  out += tail;
  return out;
}

}  // namespace vorlen
