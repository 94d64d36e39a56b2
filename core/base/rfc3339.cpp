// The RFC 3339 reader; see rfc3339.h.
#include "core/base/rfc3339.h"

#include <cstddef>

namespace vorlen {

namespace {

constexpr std::string_view kNotADate = "input is not an RFC 3339 date-time";
constexpr std::string_view kOutOfRange = "input is out of range";

// The `n` decimal digits at `at`, or false.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Result<Rfc3339> read_rfc3339(std::string_view s, bool space_for_t) {
  Rfc3339 t;
  bool t_ok = s.size() > 10 && (s[10] == 'T' || s[10] == 't' || (space_for_t && s[10] == ' '));
  if (!digits(s, 0, 4, t.year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, t.month) ||
      s[7] != '-' || !digits(s, 8, 2, t.day) || !t_ok || !digits(s, 11, 2, t.hour) ||
      s[13] != ':' || !digits(s, 14, 2, t.minute) || s[16] != ':' || !digits(s, 17, 2, t.second)) {
    return Error(std::string(kNotADate));
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 60) {
    return Error(std::string(kOutOfRange));
  }
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return Error(std::string(kNotADate));
  }
  std::string_view offset = s.substr(at);
  if (offset == "Z" || offset == "z") return t;
  int oh, om;
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || !digits(offset, 1, 2, oh) ||
      offset[3] != ':' || !digits(offset, 4, 2, om)) {
    return Error(std::string(kNotADate));
  }
  if (oh > 23 || om > 59) return Error(std::string(kOutOfRange));
  t.offset_seconds = (oh * 3600 + om * 60) * (offset[0] == '-' ? -1 : 1);
  return t;
}

}  // namespace vorlen
