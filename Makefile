# make run   installs what the build needs, builds, and starts build/wlctrace
# make test  installs what the tests need, builds (the Windows executable too), and runs every test
#            through CTest
BUILD_PACKAGES := g++ cmake make ninja-build pkg-config libssl-dev zlib1g-dev
# Configures a build tree against the pinned libssh, which scripts/linux-libssh.sh builds once per
# version outside the work tree and whose place it prints.
CONFIGURE = prefix=$$(scripts/linux-libssh.sh) && cmake -S . -G Ninja \
  -DWLCTRACE_LIBSSH_PREFIX="$$prefix"
JOBS ?= 2

.PHONY: run test build deps bench sanitize fuzz windows install deb package-test

deps:
	@scripts/install-packages.sh $(BUILD_PACKAGES)

build: deps
	@$(CONFIGURE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWLCTRACE_TESTS=OFF >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	@./build/wlctrace $(ARGS)

test: deps
	@scripts/test-setup.sh
	@scripts/windows-build.sh
	@$(CONFIGURE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWLCTRACE_TESTS=ON >/dev/null
	@cmake --build build -j $(JOBS)
	@cd build && ctest --output-on-failure -j $(JOBS) --timeout 2400

# make install PREFIX=DIR: build/wlctrace into DIR/bin (default /usr/local)
PREFIX ?= /usr/local
install: build
	@cmake --install build --prefix "$(PREFIX)"

# make windows: build-windows/wlctrace.exe, one static 64-bit Windows executable, its release
# bundle build-windows/wlctrace-<version>-windows-x64.zip and the source archive beside it
# (wlctrace-<version>-source.tar.gz), each with a SHA-256 checksum file; the same bytes from any
# clone of a commit (scripts/windows-reproduce.sh checks it)
windows:
	@scripts/windows-build.sh

# make deb: build/deb/wlctrace_<version>-1_amd64.deb (and its dbgsym package, .dsc, tarballs,
# .buildinfo, .changes), built with debhelper from debian/ in a copy under build/deb
deb:
	@scripts/deb-build.sh

# make package-test: the package installed (over a lower version of itself), run as its user,
# removed and purged in a Debian 12 chroot (debootstrap from this machine's apt sources)
package-test: deps
	@scripts/test-setup.sh
	@scripts/install-packages.sh debootstrap
	@$(CONFIGURE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWLCTRACE_TESTS=ON >/dev/null
	@cmake --build build -j $(JOBS) --target package_install_test
	@build/tests/package_install_test

bench: build
	@bench/run.sh

# make sanitize SAN=address|thread: every test under a sanitizer (not at the same time as make test:
# both use the same loopback addresses)
SAN ?= address
# The soak's iterations under a sanitizer, which slows each one down several times.
SAN_SOAK_ITERATIONS ?= 100
sanitize: deps
	@scripts/test-setup.sh
	@$(CONFIGURE) -B build-$(SAN) -DCMAKE_BUILD_TYPE=Debug -DWLCTRACE_SANITIZE=$(SAN) >/dev/null
	@cmake --build build-$(SAN) -j $(JOBS)
	@cd build-$(SAN) && WLCTRACE_SOAK_ITERATIONS=$(SAN_SOAK_ITERATIONS) \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# make fuzz: the prompt parsing under libFuzzer (clang) for FUZZ_SECONDS (default 60)
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-packages.sh clang libclang-rt-14-dev
	@mkdir -p build-fuzz/corpus
	@clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. \
	  tests/fuzz/prompts_fuzz.cpp app/prompts.cpp app/input_reader.cpp base/text.cpp platform/console.cpp \
	  platform/console_posix.cpp -o build-fuzz/prompts_fuzz
	@build-fuzz/prompts_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -timeout=5 \
	  -print_final_stats=1 build-fuzz/corpus
