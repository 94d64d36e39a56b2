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

std::string hidden_temp_name(std::string_view name, std::string_view mark, long pid, unsigned n) {
  std::string suffix = std::string(mark) + std::to_string(pid) + "-" + std::to_string(n);
  // Appended piece by piece: GCC 12 at -O2 takes `"." + std::string(...)`
  // for an overlapping copy (-Wrestrict) where there is none.
  std::string out = ".";
  out += utf8_prefix(name, kMaxFileNameBytes - 1 - suffix.size());
  out += suffix;
  return out;
}

bool is_hidden_temp_name(std::string_view name, std::string_view mark) {
  std::size_t at = name.rfind(mark);
  if (!name.starts_with(".") || at == 0 || at == std::string_view::npos) return false;
  std::string_view tail = name.substr(at + mark.size());
  std::size_t dash = tail.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i != dash && (tail[i] < '0' || tail[i] > '9')) return false;
  }
  return true;
}

}  // namespace vorlen
