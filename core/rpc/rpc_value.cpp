// The members of `Rpc` that instantiate its variant as a whole: made once
// here, so that the many files that build and pass requests around do not
// each pay for a variant of 143 alternatives (its copy, move, destruction
// and comparison each write a table of 143 arms).
#include "core/rpc/rpc.h"

namespace vorlen {

Rpc::Rpc() = default;
Rpc::Rpc(const Rpc&) = default;
Rpc::Rpc(Rpc&&) noexcept = default;
Rpc& Rpc::operator=(const Rpc&) = default;
Rpc& Rpc::operator=(Rpc&&) noexcept = default;
Rpc::~Rpc() = default;

bool Rpc::operator==(const Rpc&) const = default;

}  // namespace vorlen
