#!/bin/sh
# What the tests need beyond the build: OpenSSH's server and client, GoogleTest, and the two test
# users that the test sshd logs in (one with a password, one with an empty password).
set -eu
here=$(dirname "$0")
"$here/install-packages.sh" openssh-server openssh-client libgtest-dev libgmock-dev procps
if [ "$(id -u)" = 0 ]; then
  if ! id wlcuser >/dev/null 2>&1; then useradd -M -d / -s /bin/bash wlcuser; fi
  echo 'wlcuser:wlc-Secret-7' | chpasswd
  if ! id wlcempty >/dev/null 2>&1; then useradd -M -d / -s /bin/bash wlcempty; fi
  passwd -d wlcempty >/dev/null
  mkdir -p /run/sshd
fi
