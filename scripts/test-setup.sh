#!/bin/sh
# What the tests need beyond the build: OpenSSH's server and client, GoogleTest, Wine for the
# Windows executable (scripts/windows-build.sh installs what builds it), strace (a program's system
# calls traced, a signal delivered at one), systemd's systemd-analyze (the shipped unit verified),
# xmllint (the scheduled task's definition), promtool (the metrics file's format and the alerts;
# Debian ships it in the prometheus package), node_exporter (its textfile collector reads the
# metrics file; the tests run the binary on a loopback port: neither package's service is left
# running when the package is new here), man and col (the manual page checked and rendered as
# text), debhelper and lintian (the Debian package built and checked), Node.js with the scripted
# server's package, and the two users that the test sshd logs in (one
# with a password, one with an empty password).
set -eu
here=$(dirname "$0")
"$here/install-packages.sh" openssh-server openssh-client libgtest-dev libgmock-dev procps \
  util-linux wine wine64 unzip binutils strace systemd libxml2-utils man-db groff-base \
  bsdextrautils debhelper dpkg-dev fakeroot lintian
command -v node >/dev/null 2>&1 || "$here/install-packages.sh" nodejs npm
for service in prometheus prometheus-node-exporter; do
  dpkg-query -W -f='${Status}' "$service" 2>/dev/null | grep -q "ok installed" && continue
  "$here/install-packages.sh" "$service"
  if [ -d /run/systemd/system ]; then systemctl disable --now "$service" >/dev/null 2>&1 || true; fi
done
# The scripted SSH server's one dependency, pure JavaScript, pinned by the lockfile.
(cd "$here/../tests/scripted_server" && npm ci --omit=optional --ignore-scripts --no-audit \
  --no-fund --loglevel=error >/dev/null)
if [ "$(id -u)" = 0 ]; then
  if ! id wlcuser >/dev/null 2>&1; then useradd -M -d / -s /bin/bash wlcuser; fi
  echo 'wlcuser:wlc-Secret-7' | chpasswd -c SHA512  # a quick hash: the soak logs in thousands of times
  if ! id wlcempty >/dev/null 2>&1; then useradd -M -d / -s /bin/bash wlcempty; fi
  passwd -d wlcempty >/dev/null
  mkdir -p /run/sshd
fi
