// Web addresses, read as browsers read them (the WHATWG URL standard), for
// the schemes the web tools speak.
//
// The http and https schemes (and the other "special" schemes, ws, wss and
// ftp) are parsed in full: white space trimmed, backslashes taken as
// slashes, host names mapped to lower-case ASCII (international names to
// their "xn--" form), numeric hosts in any of the forms browsers accept
// ("0x7f.1", "2130706433") read as IPv4 addresses, IPv6 literals
// normalized, the path's dot segments resolved and what must be
// percent-encoded encoded. An address of any other scheme is only read as
// far as its scheme, which is all the web tools need to refuse it. Relative
// addresses (a redirect's Location) are resolved against a base.
//
// Parsing is pure and fails only by answering none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/web/address.h"

namespace vorlen::web {

struct Url {
  enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6 };

  std::string scheme;  // lower case, without ":"
  // False for a scheme this parser reads no further (everything but the
  // scheme is then empty).
  bool special = false;
  std::string username, password;  // percent-encoded
  HostKind host_kind = HostKind::none;
  std::string host;                     // as serialized: lower-case ASCII name, dotted IPv4, "[v6]"
  std::optional<std::uint16_t> port;    // none: the scheme's default
  std::vector<std::string> path;        // segments, percent-encoded
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The address of the host's IPv4 or IPv6 literal; none for a name.
  std::optional<IpAddress> host_ip() const;
  // The port, else the scheme's default (80 for http, 443 for https and
  // anything else).
  std::uint16_t port_or_default() const;
  // The serialized address (the standard's "href").
  std::string href() const;
  // The path and query as sent in a request line: "/a/b?q".
  std::string request_target() const;
};

// Parses `input`, relative to `base` when one is given. None when the input
// is not a valid address (or is relative and there is no base).
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The name=value pairs of a query in the application/x-www-form-urlencoded
// form: "+" read as a space, percent-escapes decoded, invalid UTF-8 replaced
// by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// One value in the application/x-www-form-urlencoded form: letters, digits
// and "*-._" as they are, space as "+", every other byte as "%XX".
std::string form_encode(std::string_view value);

// The default port of a special scheme; none for others (and for "file").
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace vorlen::web
