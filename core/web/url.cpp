// The URL standard's basic parser for special schemes, with its
// serializer; see url.h. The states below are the standard's, in its order;
// the host is read by url_host.cpp.
#include "core/web/url.h"

#include "core/base/unicode.h"
#include "core/web/url_internal.h"

namespace vorlen::web {

using detail::parse_special_host;

namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { fragment, special_query, path, userinfo };

bool must_encode(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;  // C0 controls and beyond ASCII
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>': return true;
    case '`': return set != EncodeSet::special_query;
    case '#': return set != EncodeSet::fragment;
    case '\'': return set == EncodeSet::special_query;
    case '?':
    case '{':
    case '}': return set == EncodeSet::path || set == EncodeSet::userinfo;
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return set == EncodeSet::userinfo;
    default: return false;
  }
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (must_encode(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else {
    out += static_cast<char>(c);
  }
}

bool single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}

bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go
// everywhere.
std::string preprocess(std::string_view in) {
  std::size_t a = 0, b = in.size();
  while (a < b && static_cast<unsigned char>(in[a]) <= 0x20) ++a;
  while (b > a && static_cast<unsigned char>(in[b - 1]) <= 0x20) --b;
  std::string out;
  out.reserve(b - a);
  for (std::size_t i = a; i < b; ++i) {
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
  }
  return out;
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  path_start,
  path,
  query,
  fragment
};

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view raw, const Url* base) {
  if (base && !base->special) base = nullptr;  // only special bases are resolved against
  const std::string in = preprocess(raw);
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_seen = false, inside_brackets = false, password_seen = false, saw_port_digit = false;
  auto shorten_path = [&] {
    if (!url.path.empty()) url.path.pop_back();
  };
  auto copy_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host_kind = base->host_kind;
    url.host = base->host;
    url.port = base->port;
  };
  auto ends_authority = [&](int c) {
    return c == kEof || c == '/' || c == '?' || c == '#' || c == '\\';
  };

  // The pointer may step back one place before the start ("decrease the
  // pointer"), so it is kept signed.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < 0 ? kEof : at(static_cast<std::size_t>(p));
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;
      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (!special_scheme(url.scheme)) return url;  // read no further
          url.special = true;
          if (base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else {
            state = State::special_authority_slashes;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;
      case State::no_scheme:
        if (!base) return std::nullopt;
        state = State::relative;
        --p;
        break;
      case State::special_relative_or_authority:
        if (c == '/' && at(static_cast<std::size_t>(p) + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;
      case State::relative:
        url.scheme = base->scheme;
        url.special = true;
        if (c == '/' || c == '\\') {
          state = State::relative_slash;
        } else {
          copy_authority();
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;
      case State::relative_slash:
        if (c == '/' || c == '\\') {
          state = State::special_authority_ignore_slashes;
        } else {
          copy_authority();
          state = State::path;
          --p;
        }
        break;
      case State::special_authority_slashes:
        if (c == '/' && at(static_cast<std::size_t>(p) + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;
      case State::authority:
        if (c == '@') {
          if (at_seen) buffer.insert(0, "%40");
          at_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_seen) {
              password_seen = true;
              continue;
            }
            append_encoded(password_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_special_host(buffer);
          if (!host) return std::nullopt;
          url.host_kind = host->kind;
          url.host = std::move(host->text);
          buffer.clear();
          state = State::port;
        } else if (ends_authority(c)) {
          --p;
          if (buffer.empty()) return std::nullopt;
          auto host = parse_special_host(buffer);
          if (!host) return std::nullopt;
          url.host_kind = host->kind;
          url.host = std::move(host->text);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::port:
        if (is_digit(c)) {
          if (!(buffer.empty() && c == '0')) buffer += static_cast<char>(c);  // no leading zeros
          if (buffer.size() > 5) return std::nullopt;  // past 65535 whatever follows
          saw_port_digit = true;
        } else if (ends_authority(c)) {
          if (saw_port_digit) {
            unsigned long port = buffer.empty() ? 0 : std::stoul(buffer);
            if (port > 65535) return std::nullopt;
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::path_start:
        state = State::path;
        if (c != '/' && c != '\\') --p;
        break;
      case State::path:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          bool slash = c == '/' || c == '\\';
          if (double_dot(buffer)) {
            shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;
      case State::query:
        if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(*url.query, static_cast<unsigned char>(c), EncodeSet::special_query);
        }
        break;
      case State::fragment:
        if (c != kEof) {
          append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        }
        break;
    }
    // The standard's "if after a run the pointer points to EOF".
    if (p >= static_cast<std::ptrdiff_t>(in.size())) break;
  }
  if (url.special && url.host_kind == Url::HostKind::none) return std::nullopt;
  return url;
}

std::optional<IpAddress> Url::host_ip() const {
  if (host_kind == HostKind::ipv4) return parse_ip(host);
  if (host_kind == HostKind::ipv6 && host.size() > 2) {
    return parse_ip(std::string_view(host).substr(1, host.size() - 2));
  }
  return std::nullopt;
}

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return default_port(scheme).value_or(443);
}

std::string Url::request_target() const {
  std::string out;
  for (const std::string& segment : path) out.append("/").append(segment);
  if (path.empty()) out.push_back('/');
  if (query) out.append("?").append(*query);
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (!special) return out;
  out += "//";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out.append(":").append(password);
    out += "@";
  }
  out += host;
  if (port) out.append(":").append(std::to_string(*port));
  for (const std::string& segment : path) out.append("/").append(segment);
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return detail::lossy_utf8(detail::percent_decode(plus));
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view item =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(decode(item), std::string());
      } else {
        out.emplace_back(decode(item.substr(0, eq)), decode(item.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace vorlen::web
