// IP addresses and the rules that keep the web tools on the public internet.
//
// `is_public_ip` is the one test of an address; every address a fetch is
// about to connect to passes through it. The host-name rules refuse the
// names that by convention never leave this computer or its network, before
// anything is resolved. Nothing here does I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlen::web {

struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  // Network order; an IPv4 address uses the first four bytes, the rest zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint32_t host_order);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

  // The IPv4 address as a number (host order); only for the v4 family.
  std::uint32_t v4_value() const;
  // "203.0.113.9" or "2001:db8::1" (no brackets).
  std::string text() const;

  bool operator==(const IpAddress&) const = default;
};

// An address written as text: dotted IPv4 ("1.2.3.4" exactly) or IPv6
// without brackets. None for anything else.
std::optional<IpAddress> parse_ip(std::string_view text);

// False for the addresses that are not on the public internet: this
// computer, private and shared networks, link-local, documentation ranges,
// multicast and reserved space, and the IPv6 forms that carry such an IPv4
// address inside (IPv4-mapped, IPv4-compatible, NAT64 and 6to4).
bool is_public_ip(const IpAddress& ip);

// True for 127.0.0.0/8 and ::1.
bool is_loopback_ip(const IpAddress& ip);

// True when the host name must not be contacted whatever it resolves to:
// "localhost" in any letter case, and names ending in ".localhost", ".local"
// or ".internal" (a single trailing dot ignored).
bool host_refused_by_name(std::string_view host);

}  // namespace vorlen::web
