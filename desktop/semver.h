// Semantic versions as the update check compares them: major, minor and
// patch numerically; a version with a pre-release ranks below the same
// version without one, pre-releases compared identifier by identifier; build
// metadata compared last, and it decides too (an empty one ranks first), so
// two versions are equal only when every part is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::desktop {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build metadata identifiers, in order

  // "1.2.3-beta.1+linux": the normalised text.
  std::string text() const;
};

// Reads a version written strictly ("1.2.3", "1.2.3-rc.1+b5"): no leading
// zeros in numbers, identifiers of letters, digits and "-". None otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

// The same after dropping any number of leading "v" ("vv1.2.3").
std::optional<SemVer> parse_semver_v(std::string_view text);

// <0, 0 or >0 as `a` ranks below, equal to or above `b`.
int compare_semver(const SemVer& a, const SemVer& b);

inline bool operator==(const SemVer& a, const SemVer& b) { return compare_semver(a, b) == 0; }
inline bool operator<(const SemVer& a, const SemVer& b) { return compare_semver(a, b) < 0; }

}  // namespace vorlen::desktop
