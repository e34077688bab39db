# make run     - install what running needs, build meshval alone (Release) and start it
#                on port 8755
# make test    - install what is missing, build with warnings as errors and run every
#                test, also under AddressSanitizer/UBSan, the threaded suites under
#                ThreadSanitizer, each fuzz target briefly, and check the package, also
#                installed and running under systemd in a Debian 12 container
# make package - build the Debian package build/meshval_<version>_<arch>.deb
# make fuzz    - run every fuzz target for FUZZ_SECONDS (60) each
# make bench   - install nginx as well, build (Release) and run the benchmarks

JOBS := $(shell nproc)
FUZZ_SECONDS ?= 60
CONFIGURE := cmake -S . -G Ninja -DMESHVAL_WERROR=ON

.PHONY: run test fuzz bench package setup setup-run setup-package setup-bench build build-asan build-tsan build-fuzz clean

setup:
	./scripts/setup

setup-run:
	./scripts/setup run

setup-package:
	./scripts/setup package

setup-bench:
	./scripts/setup bench

build: setup
	$(CONFIGURE) -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

build-asan: setup
	$(CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMESHVAL_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

# Only the suites where threads meet: the HTTP core, saves racing on one
# session, waits that must hold up no one, hostile load, session files, imports
# racing saves, and checks of the history while saves go on.
TSAN_SUITES := http_test save_concurrency_test waits_test hostile_test session_files_test import_test history_test
build-tsan: setup
	$(CONFIGURE) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMESHVAL_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_SUITES) test_server

build-fuzz: setup
	CC=clang-14 CXX=clang++-14 $(CONFIGURE) -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMESHVAL_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

# The server alone, in a folder of its own: build/ keeps the suites in its cache.
run: setup-run
	$(CONFIGURE) -B build-run -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build-run -j $(JOBS) --target meshval
	./build-run/meshval

test: build build-asan build-tsan build-fuzz
	cd build-asan && ctest --output-on-failure -j $(JOBS) -E browser_test
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R '^($(subst $() ,|,$(TSAN_SUITES)))$$'
	./tests/fuzz/run build-fuzz 3
	cd build && ctest --output-on-failure -j $(JOBS)
	./scripts/check-package
	./scripts/check-in-container

fuzz: build-fuzz
	./tests/fuzz/run build-fuzz $(FUZZ_SECONDS)

bench: setup-bench build
	./bench/run build

# debian/rules builds in build-deb/ and leaves the .deb in build/. Without the
# stamp of the last build it builds again, incrementally, from the sources as
# they are now.
package: setup-package
	mkdir -p build
	rm -f debian/debhelper-build-stamp
	DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" debian/rules binary DEB_DESTDIR=$(CURDIR)/build

clean:
	rm -rf build build-asan build-tsan build-fuzz build-run
	if command -v dh >/dev/null; then debian/rules clean; fi
