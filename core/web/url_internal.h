// What the URL parser's files share (url.cpp reads addresses, url_host.cpp
// reads their hosts).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/web/url.h"

namespace vorlen::web::detail {

struct ParsedHost {
  Url::HostKind kind = Url::HostKind::none;
  std::string text;  // serialized
};

// The host of a special address: an IPv6 literal in brackets, an IPv4
// number in any accepted form, or a domain mapped to lower-case ASCII. None
// for an invalid host.
std::optional<ParsedHost> parse_special_host(std::string_view input);

// The bytes with every "%XX" escape decoded (others left as they are).
std::string percent_decode(std::string_view input);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The IPv6 address of the text between brackets, in the standard's
// grammar; none when invalid.
std::optional<IpAddress> parse_ipv6_text(std::string_view input);
// The compressed lower-case text of an IPv6 address, without brackets.
std::string serialize_ipv6(const IpAddress& ip);

}  // namespace vorlen::web::detail
