#!/usr/bin/env bash
# Checks, before the tests run, that every outside program they start is on
# this machine, and names the Debian package of each one that is missing.
# scripts/setup.sh installs all of them; a program installed by hand on one
# machine would otherwise hide a missing install step until a fresh machine.
set -uo pipefail

# program  Debian package
PROGRAMS=(
  bash bash
  bwrap bubblewrap
  pdftotext poppler-utils
  minisign minisign
  unzip unzip
  zip zip
  /usr/bin/python3 python3
  node nodejs
  npm npm
  sqlite3 sqlite3
  /usr/bin/chromium chromium
  /usr/bin/certutil libnss3-tools
  setpriv util-linux
)

missing=()
for ((i = 0; i < ${#PROGRAMS[@]}; i += 2)); do
  program="${PROGRAMS[i]}" package="${PROGRAMS[i + 1]}"
  if ! command -v "$program" >/dev/null 2>&1; then
    missing+=("$program (Debian package $package)")
  fi
done
# The cloud backup tests open an upload with Debian's python3-cryptography.
if command -v /usr/bin/python3 >/dev/null 2>&1 &&
  ! /usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1; then
  missing+=("python3's cryptography module (Debian package python3-cryptography)")
fi

# The end-to-end tests drive Chromium with playwright-core and read each
# page with axe-core, both from the interface's pinned npm packages.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for module in playwright-core axe-core; do
  if [ ! -f "$here/ui/node_modules/$module/package.json" ]; then
    missing+=("the npm package $module (ui/package-lock.json)")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "The tests start programs that are not installed here:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  echo "Run scripts/setup.sh (make test runs it first) or install these packages." >&2
  exit 1
fi
