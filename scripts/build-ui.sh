#!/usr/bin/env bash
# Builds the web interface into ui/dist: the type check, Vite's bundle and
# the bundle's own checks (`npm run build`). What a build made is kept under
# the user's cache folder, keyed by everything it was made from (the
# interface's sources, its configuration, the lock file of its npm packages
# and Node's version), as ccache keeps the compiler's work: a checkout in any
# folder whose interface is the same copies that dist in a second instead of
# building it again. Only a build that passed its checks is kept.
#
#   scripts/build-ui.sh [npm]
set -euo pipefail

npm="${1:-npm}"
ui="$(cd "$(dirname "${BASH_SOURCE[0]}")/../ui" && pwd)"
cd "$ui"

# node_modules comes from scripts/setup.sh (npm ci from the lock file); a
# tree without it installs from the lock file here.
if [ ! -d node_modules ]; then
  "$npm" ci --no-audit --no-fund --loglevel=error
fi

# Every file the build reads from this folder, by its path here and its
# contents; node_modules is what the lock file pins.
key="$(
  {
    node --version
    find src public scripts index.html package.json package-lock.json tsconfig.json vite.config.ts \
      -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  } | sha256sum | cut -c1-32
)"
kept_root="${XDG_CACHE_HOME:-$HOME/.cache}/dunmir/ui-dist"
kept="$kept_root/$key"

# A copy gets this moment's times, so that the build sees ui/dist as newer
# than the sources it was made from.
if [ -f "$kept/index.html" ]; then
  tmp="$ui/.dist.$$"
  rm -rf "$tmp"
  if cp -R "$kept" "$tmp" 2>/dev/null; then
    rm -rf dist
    mv "$tmp" dist
    touch "$kept"
    echo "The web interface as built before from the same sources (${kept})"
    exit 0
  fi
  rm -rf "$tmp"
fi

"$npm" run build --silent

# Keeping a copy is a help, never a need: a full disk or another build
# keeping the same copy at the same moment leaves ui/dist as it is.
if mkdir -p "$kept_root" 2>/dev/null && tmp="$(mktemp -d "$kept_root/.new.XXXXXX" 2>/dev/null)"; then
  if cp -R dist/. "$tmp/" 2>/dev/null && mv -T "$tmp" "$kept" 2>/dev/null; then
    # The newest few are kept.
    # shellcheck disable=SC2012
    ls -1t "$kept_root" | tail -n +9 | while read -r old; do rm -rf "${kept_root:?}/$old"; done
  else
    rm -rf "$tmp"
  fi
fi
