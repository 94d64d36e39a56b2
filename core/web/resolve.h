// Name lookups for the web tools, behind a seam.
//
// A fetch looks a host name up once, checks every address it got, and then
// connects only to those addresses; no second lookup happens behind its
// back. The seam lets tests answer lookups from a table (a public-looking
// name that points at 127.0.0.1, a name with one public and one private
// address), since the network is closed to them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/web/address.h"

namespace vorlen::web {

using Deadline = std::chrono::steady_clock::time_point;

// Looks `host` (a domain name, never a literal) up for a connection to
// `port`; the addresses in the resolver's order, without repeats, or an
// error whose text is the resolver's description (it follows "couldn't
// find <host>: " in the tool's answer). Must give up by `deadline` and when
// `cancel` fires.
using Resolver = std::function<Result<std::vector<IpAddress>>(
    const std::string& host, std::uint16_t port, Deadline deadline, const CancelToken& cancel)>;

// The system's resolver (getaddrinfo), run on a thread of its own so that
// the wait ends at the deadline or on cancellation even when the lookup
// itself hangs.
Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port,
                                              Deadline deadline, const CancelToken& cancel);

}  // namespace vorlen::web
