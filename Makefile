# Thin driver over CMake. `make check` checks the format, then builds and
# runs every test in the plain, the sanitizer and the fuzz-corpus
# configurations, and ends with one summary; SANITIZE=1 runs only the
# sanitizer one. CTEST_ARGS are added to each ctest run.
JOBS   ?= $(shell nproc)
CMAKE  ?= cmake
GEN    := -G Ninja

BUILD        := build
BUILD_ASAN   := build-asan
BUILD_FUZZ   := build-fuzz
# CI builds turn every compiler warning into an error.
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: all deps build build-asan build-fuzz test test-asan test-fuzz check demo bench clean format format-check \
        install uninstall

all: build

deps:
	@./tools/install-deps

CONFIGURE := $(CMAKE) -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_WERROR=$(WERROR)

build: deps
	$(CONFIGURE)
	$(CMAKE) --build $(BUILD) -j $(JOBS)

build-asan: deps
	$(CMAKE) -S . -B $(BUILD_ASAN) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=ON -DQUOR_WERROR=$(WERROR)
	$(CMAKE) --build $(BUILD_ASAN) -j $(JOBS)

build-fuzz: deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(BUILD_FUZZ) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQUOR_FUZZ=ON -DQUOR_WERROR=$(WERROR)
	$(CMAKE) --build $(BUILD_FUZZ) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-fuzz: build-fuzz
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir $(BUILD_FUZZ) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

format:
	@./tools/format

format-check: deps
	@./tools/format --check

# Every part runs even when one fails; tools/check ends with one summary
# and fails when any part did.
ifeq ($(SANITIZE),1)
CHECK_PARTS := asan
endif
check:
	@MAKE="$(MAKE)" ./tools/check $(CHECK_PARTS)

# The daemon at work: two quord instances in the sandbox, a bounded run.
# It builds only what it runs: the daemon and the simulated clock.
SANDBOX ?= tools/sandbox
demo: deps
	$(CONFIGURE)
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target quord simclock simclock_probe
	QUOR_BUILD=$(BUILD) QUOR_SOURCE=. timeout 60 $(SANDBOX) /bin/sh tools/demo

bench: build
	@if [ -x bench/run ]; then SANDBOX=$(SANDBOX) bench/run $(BUILD); else echo "no benchmarks yet"; fi

# The programs, the example configuration and the systemd unit below
# PREFIX (DESTDIR, when set, is put before it), after building them; a user
# who may not write there is told so before anything is built, and `sudo
# make install` builds as the tree's owner (tools/install). uninstall
# removes what the last install from this build put in place (its
# install_manifest.txt; give it the same DESTDIR), and fails naming each
# file it could not remove.
PREFIX ?= /usr/local
install:
	@MAKE="$(MAKE)" CMAKE="$(CMAKE)" BUILD="$(BUILD)" DESTDIR="$(DESTDIR)" ./tools/install "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" $(CMAKE) -DMANIFEST="$(BUILD)/install_manifest.txt" -P cmake/QuorUninstall.cmake

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ)
