#!/bin/sh
# usage: cache-key.sh FILE...
# Prints a short hash of the given build scripts' contents, for a library cache folder's name: a
# changed script or option then builds anew rather than serving a library built the old way.
set -eu
cat "$@" | sha256sum | cut -c1-12
