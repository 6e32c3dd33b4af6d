# make run   installs what the build needs, builds, and starts build/wlctrace
# make test  installs what the tests need, builds, and runs every test through CTest
BUILD_PACKAGES := g++ cmake make ninja-build pkg-config libssh-dev
JOBS ?= 2

.PHONY: run test build deps bench sanitize

deps:
	@scripts/install-packages.sh $(BUILD_PACKAGES)

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	@./build/wlctrace $(ARGS)

test: deps
	@scripts/test-setup.sh
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)
	@cd build && ctest --output-on-failure -j $(JOBS) --timeout 2400

bench: build
	@bench/run.sh

# make sanitize SAN=address|thread: every test under a sanitizer (not at the same time as make test:
# both use the same loopback addresses)
SAN ?= address
sanitize: deps
	@scripts/test-setup.sh
	@cmake -S . -B build-$(SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWLCTRACE_SANITIZE=$(SAN) >/dev/null
	@cmake --build build-$(SAN) -j $(JOBS)
	@cd build-$(SAN) && ctest --output-on-failure -j $(JOBS) --timeout 600
