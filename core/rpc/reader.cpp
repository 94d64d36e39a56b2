// Reading error texts and the readers of plain values; see reader.h.
#include "core/rpc/reader.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "core/base/text.h"

namespace vorlen::rpc_read {

namespace {

constexpr char kTick = '`';

// A text the request held, quoted and cut to the length an error repeats.
void append_quoted(std::string& out, const std::string& s) {
  out += debug_quoted(clip_chars(s, kEchoChars));
}

}  // namespace

std::string float_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return "NaN";
  std::string raw(buf, end);
  // to_chars writes exponents as "e+20" / "e-07"; shown as "e20" / "e-7".
  std::string out;
  out.reserve(raw.size() + 2);
  std::size_t e = raw.find('e');
  if (e == std::string::npos) {
    out = raw;
    if (out.find_first_of(".in") == std::string::npos) out += ".0";  // inf, nan stay
    return out;
  }
  out.assign(raw, 0, e + 1);
  std::size_t i = e + 1;
  if (raw[i] == '+') {
    ++i;
  } else if (raw[i] == '-') {
    out += '-';
    ++i;
  }
  while (i + 1 < raw.size() && raw[i] == '0') ++i;
  out.append(raw, i, std::string::npos);
  return out;
}

std::string describe(const Json& v) {
  std::string out;
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean:
      out = "boolean `";
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_unsigned:
      out = "integer `" + std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      out = "integer `" + std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_float: out = "floating point `" + float_text(v.get<double>()); break;
    case Json::value_t::string:
      out = "string ";
      append_quoted(out, v.get_ref<const std::string&>());
      return out;
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "nothing";
  }
  out += kTick;
  return out;
}

std::string invalid_type(const Json& found, std::string_view expected) {
  std::string out = "invalid type: " + describe(found) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(const Json& found, std::string_view expected) {
  std::string out = "invalid value: " + describe(found) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(count) + ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += kTick;
  return out;
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string with_elements(std::string_view what, std::size_t n) {
  std::string out(what);
  out += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return out;
}

bool read_value(Json& v, std::int64_t& out, std::string& err) {
  switch (v.type()) {
    case Json::value_t::number_integer: out = v.get<std::int64_t>(); return true;
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        err = invalid_value(v, "i64");
        return false;
      }
      out = static_cast<std::int64_t>(u);
      return true;
    }
    default: err = invalid_type(v, "i64"); return false;
  }
}

bool read_value(Json& v, std::uint8_t& out, std::string& err) {
  std::int64_t wide = 0;
  switch (v.type()) {
    case Json::value_t::number_integer: wide = v.get<std::int64_t>(); break;
    case Json::value_t::number_unsigned:
      wide = v.get<std::uint64_t>() > 255 ? 256 : static_cast<std::int64_t>(v.get<std::uint64_t>());
      break;
    default: err = invalid_type(v, "u8"); return false;
  }
  if (wide < 0 || wide > 255) {
    err = invalid_value(v, "u8");
    return false;
  }
  out = static_cast<std::uint8_t>(wide);
  return true;
}

bool read_value(Json& v, double& out, std::string& err) {
  switch (v.type()) {
    case Json::value_t::number_float: out = v.get<double>(); return true;
    case Json::value_t::number_integer:
      out = static_cast<double>(v.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out = static_cast<double>(v.get<std::uint64_t>());
      return true;
    default: err = invalid_type(v, "f64"); return false;
  }
}

bool read_value(Json& v, bool& out, std::string& err) {
  if (!v.is_boolean()) {
    err = invalid_type(v, "a boolean");
    return false;
  }
  out = v.get<bool>();
  return true;
}

bool read_value(Json& v, std::string& out, std::string& err) {
  if (!v.is_string()) {
    err = invalid_type(v, "a string");
    return false;
  }
  out = std::move(v.get_ref<std::string&>());
  return true;
}

bool read_value(Json& v, Json& out, std::string&) {
  out = std::move(v);
  return true;
}

bool read_value(Json& v, Rpc::Goods& out, std::string& err) {
  if (!v.is_object()) {
    err = invalid_type(v, "a map");
    return false;
  }
  out.clear();
  // Members come in key order, so each insert goes at the end.
  for (auto& [name, count] : v.get_ref<Json::object_t&>()) {
    std::int64_t n = 0;
    if (!read_value(count, n, err)) return false;
    out.emplace_hint(out.end(), name, n);
  }
  return true;
}

}  // namespace vorlen::rpc_read
