# The one place that pins what the Windows executable carries: Debian source packages, checked by
# apt against the archive's signed indexes and by dpkg-source on unpacking.
LIBSSH_PKG=libssh
LIBSSH_VERSION=0.11.5-0+deb13u1
LIBSSH_SUITE=trixie
OPENSSL_PKG=openssl
OPENSSL_SUITE=bookworm
OPENSSL_VERSION=3.0.20-1~deb12u2
