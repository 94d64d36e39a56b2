// IP addresses and the public-internet rules; see address.h.
#include "core/web/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace vorlen::web {

namespace {

bool ends_with_ascii_ci(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  text = text.substr(text.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4n(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

bool public_v4(std::uint32_t a) {
  struct Net {
    std::uint32_t net;
    int bits;
  };
  static constexpr Net kNotPublic[] = {
      {v4n(0, 0, 0, 0), 8},      {v4n(10, 0, 0, 0), 8},     {v4n(100, 64, 0, 0), 10},
      {v4n(127, 0, 0, 0), 8},    {v4n(169, 254, 0, 0), 16}, {v4n(172, 16, 0, 0), 12},
      {v4n(192, 0, 2, 0), 24},   {v4n(192, 168, 0, 0), 16}, {v4n(198, 51, 100, 0), 24},
      {v4n(203, 0, 113, 0), 24}, {v4n(224, 0, 0, 0), 3},  // 224.0.0.0 up to 255.255.255.255
  };
  for (const Net& n : kNotPublic) {
    if (in_v4(a, n.net, n.bits)) return false;
  }
  return true;
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
         (std::uint32_t(b[at + 2]) << 8) | std::uint32_t(b[at + 3]);
}

bool zero_bytes(const std::array<std::uint8_t, 16>& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool public_v6(const std::array<std::uint8_t, 16>& b) {
  // fc00::/7 unique local, fe80::/10 link-local, ff00::/8 multicast.
  if ((b[0] & 0xfe) == 0xfc) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  if (b[0] == 0xff) return false;
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible; :: and ::1 among
  // them): the IPv4 address inside decides.
  if (zero_bytes(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) return public_v4(v4_at(b, 12));
  if (zero_bytes(b, 0, 12)) return public_v4(v4_at(b, 12));
  // 64:ff9b::a.b.c.d, the NAT64 well-known prefix, reaches the IPv4 address.
  static constexpr std::uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b.data(), kNat64, sizeof kNat64) == 0) return public_v4(v4_at(b, 12));
  // 2002:aabb:ccdd::/48, 6to4, tunnels to the IPv4 address in bytes 2-5.
  if (b[0] == 0x20 && b[1] == 0x02) return public_v4(v4_at(b, 2));
  return true;
}

}  // namespace

IpAddress IpAddress::v4(std::uint32_t host_order) {
  IpAddress ip;
  ip.family = Family::v4;
  ip.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
  ip.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
  ip.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
  ip.bytes[3] = static_cast<std::uint8_t>(host_order);
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.family = Family::v6;
  ip.bytes = bytes;
  return ip;
}

std::uint32_t IpAddress::v4_value() const { return v4_at(bytes, 0); }

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (family == Family::v4) {
    ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = IpAddress::Family::v4;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = IpAddress::Family::v6;
    return ip;
  }
  return std::nullopt;
}

bool is_public_ip(const IpAddress& ip) {
  return ip.family == IpAddress::Family::v4 ? public_v4(ip.v4_value()) : public_v6(ip.bytes);
}

bool is_loopback_ip(const IpAddress& ip) {
  if (ip.family == IpAddress::Family::v4) return (ip.v4_value() >> 24) == 127;
  return zero_bytes(ip.bytes, 0, 15) && ip.bytes[15] == 1;
}

bool host_refused_by_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() == 9 && ends_with_ascii_ci(host, "localhost")) return true;
  return ends_with_ascii_ci(host, ".localhost") || ends_with_ascii_ci(host, ".local") ||
         ends_with_ascii_ci(host, ".internal");
}

}  // namespace vorlen::web
