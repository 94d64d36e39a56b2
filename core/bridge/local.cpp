// The local test of the bridge's requests.
#include "core/bridge/local.h"

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <string>

#include "core/base/text.h"
#include "core/http/beast_server.h"

namespace vorlen::bridge {
namespace {

bool loopback_peer(std::string_view peer_ip) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(peer_ip), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return addr.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace

std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool is_local_host(std::string_view value) {
  if (value.starts_with("http://")) value.remove_prefix(7);
  if (value.starts_with("https://")) value.remove_prefix(8);
  std::string_view host;
  if (value.starts_with("[")) {
    host = value.substr(0, value.find(']'));
    while (host.starts_with("[")) host.remove_prefix(1);
  } else {
    host = value.substr(0, value.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  if (!origin.starts_with("http://")) return false;
  origin.remove_prefix(7);
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!origin.starts_with(name)) continue;
    std::string_view rest = origin.substr(name.size());
    return rest == ":" + std::to_string(port) || (rest.empty() && port == 80);
  }
  return false;
}

bool is_local_client(std::string_view peer_ip, const Headers& headers, std::uint16_t port) {
  if (!loopback_peer(peer_ip)) return false;
  for (std::string_view h : kForwardingHeaders) {
    if (header_value(headers, h)) return false;
  }
  auto host = header_value(headers, "host");
  if (!host || !visible_ascii(*host) || !is_local_host(*host)) return false;
  auto origin = header_value(headers, "origin");
  return !origin || is_own_origin(*origin, port);
}

std::optional<boost::asio::ip::address> relayed_caller(const Headers& headers) {
  std::optional<std::string_view> value;
  for (const auto& [n, v] : headers) {
    if (!ascii_iequals(n, kRelayedCallerHeader)) continue;
    if (value) return std::nullopt;  // which one names the caller?
    value = v;
  }
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Digits, hexadecimal digits, dots and colons only: no zone ("%eth0"),
  // which the parser would take, no port, no list.
  if (text.empty() || text.size() > kMaxCallerText ||
      text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool may_be_relayed(const boost::asio::ip::address& peer, const Headers& headers) {
  return beast_server::is_loopback(peer) && relayed_caller(headers).has_value();
}

beast_server::Peer request_peer(const boost::asio::ip::address& peer, const Headers& headers,
                                std::optional<std::uint32_t> owner) {
  if (owner == this_user() && beast_server::is_loopback(peer)) {
    if (auto caller = relayed_caller(headers)) return beast_server::peer_of(*caller);
  }
  return beast_server::peer_of(peer, owner);
}

std::string wrong_code_source(const beast_server::Peer& peer) {
  const beast_server::Networks networks = beast_server::networks_of(peer);
  const beast_server::Network& widest = networks[peer.is_loopback() ? 1 : 0];
  char text[64];
  std::snprintf(text, sizeof text, "%016llx%016llx/%u/%x",
                static_cast<unsigned long long>(widest.prefix.high),
                static_cast<unsigned long long>(widest.prefix.low), widest.bits,
                widest.by_owner ? widest.prefix.owner : beast_server::Peer::kNoOwner);
  return text;
}

}  // namespace vorlen::bridge
