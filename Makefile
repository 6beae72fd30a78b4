# Thin wrapper around CMake: a release build for use, a sanitizer build for the tests. Each
# build is a preset of CMakePresets.json, which holds its options (cmake --list-presets names
# them all) and its folder, named here as well. Each target first makes sure the tools it needs
# are here (tools/need installs them as root).
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE := build/release
TESTING := build/test
SCRATCH := build/run
BENCH := build/bench
FUZZING := build/fuzz
WINDOWS := build/windows
SECONDS ?= 60

.PHONY: all build run test test-cross test-portable bench install uninstall clean format fuzz package \
  windows package-windows test-windows

all: build

build:
	@tools/need cmake compiler
	@cmake --preset release >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS) -- --no-print-directory

# Converts the bundled example in a scratch directory and shows what came out.
run: build
	@rm -rf $(SCRATCH) && mkdir -p $(SCRATCH)
	@cp examples/SHOP.clw $(SCRATCH)/
	@cd $(SCRATCH) && ../release/reframe SHOP </dev/null; status=$$?; \
	  echo; echo "reframe ended with status $$status"; \
	  for f in SHOP.fil update_.bat; do \
	    echo; echo "---- $(SCRATCH)/$$f"; tr -d '\r' <$$f; done

# The tests build with warnings as errors; the release build never does.
test:
	@tools/need cmake compiler gtest tmux
	@cmake --preset test >/dev/null
	@cmake --build $(TESTING) -j $(JOBS) -- --no-print-directory
	@cd $(TESTING) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The tests built for another processor, ARCH=aarch64 (or arm64) or ARCH=s390x, with Debian's
# cross compiler, statically linked, and run under qemu-user (tools/cross-test says more).
# ARCH reaches the tool in its environment, never in the recipe's text, as DESTDIR does below.
test-cross: export ARCH := $(value ARCH)
test-cross:
	@tools/cross-test "$$ARCH" $(JOBS)

# reframe.exe for 64-bit Windows, with Debian's MinGW-w64: the release build, statically linked,
# stripped, the same bytes from every build of one commit.
windows:
	@tools/need cmake cross-windows
	@cmake --preset windows >/dev/null
	@cmake --build $(WINDOWS) -j $(JOBS) -- --no-print-directory

# The unit tests built with MinGW and run under Wine, then the end-to-end tests and those of
# Windows alone run on build/windows/reframe.exe under Wine (tools/windows-test says more).
test-windows: windows
	@tools/windows-test $(JOBS)

# The tests under the sanitizers with the vector forms of the byte routines left out, as a
# processor without them builds.
test-portable:
	@tools/need cmake compiler gtest tmux
	@cmake --preset portable >/dev/null
	@cmake --build build/portable -j $(JOBS) -- --no-print-directory
	@cd build/portable && ctest --output-on-failure -j $(JOBS) --timeout 300

# A release build with the benchmark, which converts generated sources and prints its figures.
bench:
	@cmake --preset bench >/dev/null
	@cmake --build $(BENCH) -j $(JOBS)
	@$(BENCH)/bench/reframe_bench

# DESTDIR, when set, is put before every installed path, as for a staged install. The paths
# written and the folders made are recorded in build/release/install-record.txt, with DESTDIR.
# DESTDIR and PREFIX reach the tools in their environment, never in the recipe's text, so that
# every byte of them is a byte of the path: $(value) takes one from the environment as it is.
install uninstall: export DESTDIR := $(value DESTDIR)
install: export PREFIX := $(value PREFIX)
install: build
	@tools/install $(RELEASE)

# Removes what make install recorded: its files, then the folders it made once they are empty.
uninstall:
	@tools/uninstall $(RELEASE)

# Every fuzz target under libFuzzer for SECONDS seconds each; needs clang++ and libFuzzer.
fuzz:
	@fuzz/run-fuzzers $(SECONDS) $(FUZZING)

# A Debian package of the release build, installing under /usr; the same sources give the same
# bytes wherever and whenever they are built (the times in it are those of the last commit).
# CPack makes the package's folders under the caller's umask: 022 gives them the usual modes.
# ARCH=arm64 (Debian's name of an architecture) cross-builds the package of that architecture
# into build/ARCH, with the preset of that name (its toolchain is in cmake/cross) and the Depends
# of the native package.
ifeq ($(origin SOURCE_DATE_EPOCH),undefined)
  SOURCE_DATE_EPOCH := $(shell git log -1 --format=%ct 2>/dev/null)
  ifeq ($(SOURCE_DATE_EPOCH),)
    # Not a git checkout: the date of the changelog's last entry.
    SOURCE_DATE_EPOCH := $(shell dpkg-parsechangelog -l packaging/changelog -S Timestamp 2>/dev/null)
  endif
endif
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
CROSS_PRESET_arm64 := arm64
CROSS_PRESET_s390x := s390x

ifeq ($(filter-out $(NATIVE_ARCH),$(ARCH)),)
package: export SOURCE_DATE_EPOCH := $(SOURCE_DATE_EPOCH)
package: build
	@tools/need package
	@cd $(RELEASE) && umask 022 && cpack -G DEB >/dev/null && ls "$$PWD"/reframe_*_$(NATIVE_ARCH).deb
else
CROSS_BUILD := build/$(ARCH)
CROSS_PRESET := $(CROSS_PRESET_$(ARCH))
package: export SOURCE_DATE_EPOCH := $(SOURCE_DATE_EPOCH)
# Until ARCH is known to be one of those named, it is in the environment alone.
package: export ARCH := $(value ARCH)
package:
	@[ -n "$(CROSS_PRESET)" ] || { echo "make package: no cross build for ARCH=$$ARCH; ARCH is one of: $(NATIVE_ARCH) $(patsubst CROSS_PRESET_%,%,$(filter CROSS_PRESET_%,$(.VARIABLES)))" >&2; exit 2; }
	@tools/need cmake package cross-$(ARCH)
	@native=$$($(MAKE) --no-print-directory package ARCH= | tail -n 1) && \
	  depends=$$(dpkg-deb -f "$$native" Depends) && \
	  cmake --preset $(CROSS_PRESET) --no-warn-unused-cli "-DREFRAME_PACKAGE_DEPENDS=$$depends" >/dev/null
	@cmake --build $(CROSS_BUILD) -j $(JOBS) -- --no-print-directory
	@cd $(CROSS_BUILD) && umask 022 && cpack -G DEB >/dev/null && ls "$$PWD"/reframe_*_$(ARCH).deb
endif

# The zip for Windows, build/windows/reframe-VERSION-windows-x86_64.zip: reframe.exe, the README,
# the licence and the manual page as text; the same bytes from every build of one commit.
package-windows: export SOURCE_DATE_EPOCH := $(SOURCE_DATE_EPOCH)
package-windows: windows
	@tools/need groff zip
	@tools/package-windows $(WINDOWS)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf build
