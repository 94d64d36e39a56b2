// Body decoding on ICU's converters; see charset.h.
#include "core/web/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <memory>
#include <optional>

#include "core/base/unicode.h"
#include "core/web/url_internal.h"

namespace vorlen::web {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The converter name for a label; "" for UTF-8. Browsers read the Latin-1
// and ASCII labels as windows-1252, whose extra characters (curly quotes,
// dashes) pages labelled so really use.
std::string converter_name(std::string_view label) {
  static constexpr std::string_view kWindows1252[] = {
      "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
      "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
      "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
      "windows-1252",   "x-cp1252"};
  static constexpr std::string_view kUtf8[] = {
      "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"};
  std::string l = ascii_lower(trim_ascii(label));
  if (l.empty()) return "";
  for (auto name : kUtf8) {
    if (l == name) return "";
  }
  for (auto name : kWindows1252) {
    if (l == name) return "windows-1252";
  }
  if (l == "utf-16" || l == "unicode" || l == "ucs-2" || l == "csunicode" ||
      l == "iso-10646-ucs-2" || l == "unicodefeff") {
    return "UTF-16LE";
  }
  return l;
}

// Every byte sequence that does not convert becomes one U+FFFD (some of
// ICU's converters would write U+001A by default).
void to_u_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  *err = U_ZERO_ERROR;
  static const UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// None when ICU knows no converter of that name.
std::optional<std::string> convert(std::string_view bytes, const std::string& name) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> cnv(ucnv_open(name.c_str(), &err));
  if (U_FAILURE(err) || !cnv) return std::nullopt;
  ucnv_setToUCallBack(cnv.get(), to_u_replacement, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), cnv.get(), err);
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ascii(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim_ascii(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return "";
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  std::string name = converter_name(charset_of(content_type));
  if (body.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
    name.clear();
  } else if (body.starts_with("\xFE\xFF")) {
    body.remove_prefix(2);
    name = "UTF-16BE";
  } else if (body.starts_with("\xFF\xFE")) {
    body.remove_prefix(2);
    name = "UTF-16LE";
  }
  if (!name.empty()) {
    if (auto text = convert(body, name)) return std::move(*text);
  }
  return detail::lossy_utf8(body);
}

}  // namespace vorlen::web
