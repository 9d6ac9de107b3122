#!/bin/sh
# SPDX-License-Identifier: MIT
# Gives every source file of the tree one SPDX line naming its license, at
# the top (after a #! line), in the file's own comment syntax; a file that
# has one keeps it, so running it again changes nothing. --check changes
# nothing and fails, listing them, when files lack the line (CI runs it).
# Documents, data and Debian's control files are covered by debian/copyright.
# Usage: scripts/spdx.sh [--check]
set -eu
cd "$(dirname "$0")/.."
license=MIT
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: scripts/spdx.sh [--check]" >&2; exit 2 ;;
esac

# comment FILE: the line for FILE, or nothing when FILE is no source file.
comment() {
  case "$1" in
    *.c | *.cc | *.cpp | *.h | *.hpp) echo "// SPDX-License-Identifier: $license" ;;
    *.map) echo "/* SPDX-License-Identifier: $license */" ;;
    */CMakeLists.txt | CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in | *.sh | *.bash | *.py | *.toml | \
      .ci/run | debian/rules)
      echo "# SPDX-License-Identifier: $license"
      ;;
    *)
      # Any other script, by its #! line.
      if head -c 2 "$1" | grep -q '^#!'; then echo "# SPDX-License-Identifier: $license"; fi
      ;;
  esac
}

missing=0
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
git ls-files | while IFS= read -r f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  line=$(comment "$f")
  [ -n "$line" ] || continue
  head -n 3 "$f" | grep -q 'SPDX-License-Identifier:' && continue
  if [ "$check" = 1 ]; then
    echo "$f" >>"$tmp"
    continue
  fi
  if head -n 1 "$f" | grep -q '^#!'; then
    { head -n 1 "$f"; echo "$line"; tail -n +2 "$f"; } >"$f.spdx"
  else
    { echo "$line"; cat "$f"; } >"$f.spdx"
  fi
  # A new file in its place (this script may be the one being read), with
  # the old one's mode (scripts stay executable).
  chmod --reference="$f" "$f.spdx"
  mv "$f.spdx" "$f"
done
if [ -s "$tmp" ]; then
  echo "spdx: these source files have no SPDX-License-Identifier line (scripts/spdx.sh adds it):" >&2
  sed 's/^/  /' "$tmp" >&2
  exit 1
fi
