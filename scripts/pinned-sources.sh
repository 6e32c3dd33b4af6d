# The one place that pins the libraries built from Debian source packages, checked by apt against
# the archive's signed indexes and by dpkg-source on unpacking.
#
# libssh: the Linux program (and every test) and the Windows executable alike.
LIBSSH_PKG=libssh
LIBSSH_VERSION=0.11.5-0+deb13u1
LIBSSH_SUITE=trixie
# OpenSSL's libcrypto: the Windows executable only. On Linux libssh links the system's libcrypto,
# which apt keeps patched.
OPENSSL_PKG=openssl
OPENSSL_SUITE=bookworm
OPENSSL_VERSION=3.0.20-1~deb12u2
# zlib: the Windows executable's gzip of closed segments. On Linux the program links the system's
# zlib (zlib1g-dev).
ZLIB_PKG=zlib
ZLIB_SUITE=bookworm
ZLIB_VERSION=1:1.2.13.dfsg-1
