#!/bin/sh
# Prints the manual page as plain text, 80 columns, ASCII: the text of packaging/wlctrace.txt,
# which the Windows bundle carries (kept in the repository so that the bundle's bytes depend on no
# renderer; the tests compare the two). Regenerate it with: scripts/man-text.sh > packaging/wlctrace.txt
set -eu
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(wlctrace VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
sed "s/@PROJECT_VERSION@/$version/g" docs/wlctrace.1.in |
  LC_ALL=C MANWIDTH=80 MANROFFSEQ='' man --no-hyphenation --no-justification -l - 2>/dev/null |
  col -bx
