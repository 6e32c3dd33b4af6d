#!/bin/sh
# usage: windows-msi.sh VERSION STAGE OUT.msi
# Builds the Windows installer from the bundle's files in STAGE with wixl (packaging/wlctrace.wxs.in):
# per machine, into %ProgramFiles%\wlctrace, that folder added to the system PATH and taken out of
# it again on removal (an Environment table and the actions that write it, imported with msibuild:
# wixl has no Environment element). The same files and VERSION give the same bytes: the product
# code and the package code are made from VERSION, and wixl and msibuild run on a clock set to
# SOURCE_DATE_EPOCH (faketime), which the summary's times and the cabinet's take.
set -eu
version=$1; stage=$2; out=$3
: "${SOURCE_DATE_EPOCH:?the release's time}"
here=$(cd "$(dirname "$0")" && pwd)
"$here/install-packages.sh" wixl wixl-data msitools faketime >&2
# A GUID of name-based form (version 5, RFC 4122 variant) from the SHA-256 of a text.
guid() {
  h=$(printf '%s' "$1" | sha256sum | cut -c1-32)
  echo "$h" | sed 's/^\(........\)\(....\).\(...\).\(...\)\(............\)$/\1-\2-5\3-8\4-\5/' |
    tr a-f A-F
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -e "s/@VERSION@/$version/g" -e "s/@PRODUCT_CODE@/$(guid "wlctrace product $version")/" \
  "$here/../packaging/wlctrace.wxs.in" > "$work/wlctrace.wxs"
at="@$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')"
rm -f "$out"
(cd "$stage" && TZ=UTC faketime -f "$at" wixl -a x64 -o "$out" "$work/wlctrace.wxs" 2>/dev/null)
# The system PATH gets the folder at the end, and loses it again on removal.
printf 'Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\n' \
  > "$work/Environment.idt"
printf 'PATH\t=-*PATH\t[~];[INSTALLDIR]\tProgram\n' >> "$work/Environment.idt"
msiinfo export "$out" InstallExecuteSequence > "$work/InstallExecuteSequence.idt"
printf 'RemoveEnvironmentStrings\t\t3300\nWriteEnvironmentStrings\t\t5200\n' \
  >> "$work/InstallExecuteSequence.idt"
TZ=UTC faketime -f "$at" msibuild "$out" -i "$work/Environment.idt" \
  -i "$work/InstallExecuteSequence.idt" \
  -s "wlctrace $version: wireless clients' debug traces from a WLC" "the wlctrace authors" \
  "x64;1033" "{$(guid "wlctrace package $version")}"
