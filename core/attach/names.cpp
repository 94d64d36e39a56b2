// Names of attachments: the cleaned name, its kind, the stored file's name
// and the model's copy; see attach.h and extract.h.
#include <unicode/uchar.h>

#include "core/attach/attach.h"
#include "core/attach/extract.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/platform/file_names.h"

namespace vorlen::attach {

namespace {

// The extension table of `attachment_kind`.
struct KindOf {
  std::string_view extension;
  std::string_view kind;
};
constexpr KindOf kKinds[] = {
    {"c", "text"},     {"h", "text"},     {"md", "text"},          {"js", "text"},
    {"ts", "text"},    {"rs", "text"},    {"py", "text"},          {"go", "text"},
    {"kt", "text"},    {"rb", "text"},    {"sh", "text"},          {"txt", "text"},
    {"csv", "text"},   {"tsv", "text"},   {"yml", "text"},         {"xml", "text"},
    {"css", "text"},   {"tsx", "text"},   {"jsx", "text"},         {"cpp", "text"},
    {"hpp", "text"},   {"php", "text"},   {"sql", "text"},         {"log", "text"},
    {"json", "text"},  {"yaml", "text"},  {"toml", "text"},        {"html", "text"},
    {"java", "text"},  {"swift", "text"}, {"doc", "word"},         {"rtf", "word"},
    {"odt", "word"},   {"docx", "word"},  {"xlsx", "spreadsheet"}, {"pptx", "presentation"},
    {"pdf", "pdf"},    {"png", "image"},  {"jpg", "image"},        {"gif", "image"},
    {"jpeg", "image"}, {"webp", "image"}, {"heic", "image"},
};

// The last component of a name read as a path ("/" and "\" both separate;
// empty and "." components do not count); none when there is none or it
// is "..".
std::optional<std::string_view> final_component(std::string_view name) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t end = name.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

bool kept_character(char32_t c) {
  if (c == '.' || c == '-' || c == '_' || c == ' ') return true;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  int type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string clean_attachment_name(std::string_view given) {
  std::string valid = valid_utf8(given);
  auto last = final_component(valid);
  if (!last) return "file";
  std::u32string chars = to_u32(*last);
  for (char32_t& c : chars) {
    if (!kept_character(c)) c = U'_';
  }
  std::size_t dots = 0;
  while (dots < chars.size() && chars[dots] == U'.') ++dots;
  chars.erase(0, dots);
  if (chars.empty()) return "file";
  if (chars.size() > kNameChars) chars.resize(kNameChars);
  return to_utf8(chars);
}

std::string attachment_kind(std::string_view name) {
  auto last = final_component(name);
  if (!last) return "file";
  std::size_t dot = last->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "file";
  std::string extension = to_lower(last->substr(dot + 1));
  for (const KindOf& k : kKinds) {
    if (k.extension == extension) return std::string(k.kind);
  }
  return "file";
}

std::filesystem::path model_picture_path(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  p += std::string(kModelPictureSuffix);
  return p;
}

std::string stored_file_name(std::int64_t id, std::string_view tag, std::string_view name) {
  // Room is left for the model's copy, whose name adds its suffix to this one.
  std::string head = std::to_string(id) + "-";
  if (!tag.empty()) head += std::string(tag) + "-";
  return fit_file_name(head, name, {}, kMaxFileNameBytes - kModelPictureSuffix.size());
}

}  // namespace vorlen::attach
