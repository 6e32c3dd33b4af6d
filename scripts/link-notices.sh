#!/bin/sh
# usage: link-notices.sh MAP TABLE
# Reads a GNU ld link map (-Wl,-Map) and prints, for every archive member and object file the link
# took in, one line: its name (archive(member) or file) and the notices' section that TABLE maps
# it to (an archive(member) line of TABLE before a whole-archive line). Fails, naming them, when
# TABLE does not map some.
set -eu
# In a substitution, not a pipe: the awk's status is the script's.
linked=$(awk '
  FNR == NR {
    sub(/#.*/, "")
    if (NF >= 2) section[$1] = $2
    next
  }
  function base(path) { sub(/.*\//, "", path); return path }
  function take(name, whole) {
    if (name in section) print name, section[name]
    else if (whole != "" && whole in section) print name, section[whole]
    else missing = missing "\n  " name
  }
  /^Archive member included/ { members = 1; next }
  /^(Discarded input sections|Allocating common symbols|Memory Configuration)/ { members = 0 }
  members && /^[^ \t]/ {
    item = $1
    if (item !~ /\(.*\)$/) next
    archive = base(substr(item, 1, index(item, "(") - 1))
    member = substr(item, index(item, "(") + 1)
    sub(/\)$/, "", member)
    take(archive "(" member ")", archive)
  }
  /^LOAD / && $2 !~ /\.a$/ && $2 != "dll" { take(base($2), "") }
  END {
    if (missing != "") {
      print "link-notices: not mapped to a section of the notices (add them to the table):" missing > "/dev/stderr"
      exit 1
    }
  }' "$2" "$1")
printf '%s\n' "$linked" | LC_ALL=C sort -u
