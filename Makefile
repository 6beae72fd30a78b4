# Thin wrapper around CMake: a release build for use, a sanitizer build for the tests. Each
# target first makes sure the tools it needs are here (tools/need installs them as root).
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE := build/release
TESTING := build/test
SCRATCH := build/run
BENCH := build/bench
FUZZING := build/fuzz
SECONDS ?= 60

.PHONY: all build run test bench install uninstall clean format fuzz package

all: build

build:
	@tools/need cmake compiler
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release >/dev/null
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
	@cmake -S . -B $(TESTING) -DCMAKE_BUILD_TYPE=Debug -DREFRAME_TESTS=ON -DREFRAME_SANITIZE=ON \
	  -DREFRAME_WERROR=ON >/dev/null
	@cmake --build $(TESTING) -j $(JOBS) -- --no-print-directory
	@cd $(TESTING) && ctest --output-on-failure -j $(JOBS) --timeout 300

# A release build with the benchmark, which converts generated sources and prints its figures.
bench:
	@cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DREFRAME_BENCH=ON >/dev/null
	@cmake --build $(BENCH) -j $(JOBS)
	@$(BENCH)/bench/reframe_bench

# DESTDIR, when set, is put before every installed path, as for a staged install.
install: build
	@cmake --install $(RELEASE) --prefix $(PREFIX) --strip

# Removes every file that the last make install from this tree put in place (under the same
# DESTDIR), then the folders of its documents when they are left empty.
uninstall:
	@manifest=$(RELEASE)/install_manifest.txt; \
	  if [ ! -f $$manifest ]; then echo "make uninstall: nothing was installed from this tree" >&2; exit 1; fi; \
	  while IFS= read -r f || [ -n "$$f" ]; do \
	    rm -f -- "$(DESTDIR)$$f" && echo "removed $(DESTDIR)$$f"; done <$$manifest; \
	  docs=$$(grep '/share/doc/reframe/copyright$$' $$manifest || true); \
	  if [ -n "$$docs" ]; then \
	    rmdir -- "$(DESTDIR)$${docs%/*}/examples" "$(DESTDIR)$${docs%/*}" 2>/dev/null || true; fi; \
	  rm -f $$manifest

# Every fuzz target under libFuzzer for SECONDS seconds each; needs clang++ and libFuzzer.
fuzz:
	@fuzz/run-fuzzers $(SECONDS) $(FUZZING)

# A Debian package of the release build, installing under /usr.
package: build
	@tools/need package
	@cd $(RELEASE) && cpack -G DEB >/dev/null && ls "$$PWD"/reframe_*.deb

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf build
