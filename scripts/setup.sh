#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages and the
# npm registry only. Safe to run again: apt-get runs only when a package is
# missing, and npm only when the interface's lock file changed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git
  libsqlite3-dev sqlite3
  libboost1.81-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libtomlplusplus-dev
  libicu-dev libminizip-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  bubblewrap poppler-utils tzdata libvips-dev libpng-dev libjpeg62-turbo-dev libwebp-dev zip unzip
  python3 python3-cryptography
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  chromium xvfb xauth libnss3-tools
  imagemagick minisign xdotool
)

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from elsewhere with npm built in; Debian's npm would
# conflict with it, so ask for Debian's pair only when there is no node.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm packages of one folder, pinned by its package-lock.json: installed
# again only when the lock file is newer than what node_modules was made
# from. What `npm ci` made from a lock file is kept under the user's cache
# folder, keyed by the lock file and Node's version (as ccache keeps the
# compiler's work), so another checkout of the same lock file copies it in a
# second instead of unpacking every package again. The kept copies are the
# newest few; an older one is installed again when a checkout needs it.
npm_kept="${XDG_CACHE_HOME:-$HOME/.cache}/dunmir/node_modules"
npm_ci_folder() {
  local dir="$here/$1" what="$2"
  [ -f "$dir/package-lock.json" ] || return 0
  local stamp="$dir/node_modules/.installed-lock"
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then
    return 0
  fi
  local key kept tmp
  key="$({ node --version; uname -m; cat "$dir/package-lock.json"; } | sha256sum | cut -c1-32)"
  kept="$npm_kept/$key"
  if [ -f "$kept/.installed-lock" ] && cmp -s "$dir/package-lock.json" "$kept/.installed-lock"; then
    echo "setup: copying $what (kept from an earlier install)"
    tmp="$dir/.node_modules.$$"
    rm -rf "$tmp"
    if cp -a "$kept/." "$tmp/" 2>/dev/null; then
      rm -rf "$dir/node_modules"
      mv "$tmp" "$dir/node_modules"
      touch "$kept"
      return 0
    fi
    rm -rf "$tmp"
  fi
  echo "setup: installing $what"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
  # Keeping a copy is a help, never a need: a full disk or another setup
  # keeping the same copy at the same moment leaves the install as it is.
  if mkdir -p "$npm_kept" 2>/dev/null && tmp="$(mktemp -d "$npm_kept/.new.XXXXXX" 2>/dev/null)"; then
    if cp -a "$dir/node_modules/." "$tmp/" 2>/dev/null && mv -T "$tmp" "$kept" 2>/dev/null; then
      # shellcheck disable=SC2012
      ls -1t "$npm_kept" | tail -n +9 | while read -r old; do rm -rf "${npm_kept:?}/$old"; done
    else
      rm -rf "$tmp"
    fi
  fi
}

# The interface's packages, with playwright-core and axe-core, which the
# end-to-end tests drive Chromium with and read each page with.
npm_ci_folder ui "the interface's npm packages"
# The reference parsers the benchmarks compare against.
npm_ci_folder bench "the benchmarks' npm packages"
# The independent Web Push reader the push tests check our messages with.
npm_ci_folder tests/push/node "the push tests' npm packages"
# The packages the tests use (a real MCP client for the local tool endpoint).
npm_ci_folder tests "the tests' npm packages"
