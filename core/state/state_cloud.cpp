// The cloud credentials from the current settings; kept apart from state.cpp
// because it is the only accessor that needs the settings component.
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen {

std::optional<std::pair<std::string, std::string>> CoreState::cloud_credentials() {
  Settings s = current_settings(*this);
  if (s.cloud.secret.empty()) return std::nullopt;
  return std::make_pair(std::move(s.cloud.url), std::move(s.cloud.secret));
}

}  // namespace vorlen
