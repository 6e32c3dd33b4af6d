#!/bin/sh
# Prints, a line each, the URI and the keyring ("-" when none is named) of every apt source of this
# machine's Debian release (one-line and deb822 forms): where Debian's packages come from here,
# without naming an archive in the repository.
set -eu
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")

entries() {
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\{0,1\}\([^[:space:]]\+\)[[:space:]]\+'"$codename"'[[:space:]].*/\2 -/p' \
      /etc/apt/sources.list
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v want="$codename" '
      function flush() { if (deb && suite && uri != "") print uri, (key == "" ? "-" : key); deb = suite = 0; uri = key = "" }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == want) suite = 1 }
      /^Signed-By:/ { key = $2 }
      END { flush() }' "$f"
  done
}
entries | sort -u
