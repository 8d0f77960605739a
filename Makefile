# Quillet: `make` builds, `make test` builds and runs every test (normal and sanitizer
# builds), `make serve` builds, registers the component and serves the default site,
# `make install` installs it under PREFIX (default /usr/local; DESTDIR stages it).
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
COVERAGE_BUILD ?= build-coverage
FUZZ_SECONDS ?= 60
# `make fuzz FUZZ_TARGETS="reader_fuzzer_gif decoder_fuzzer"` runs only those targets.
FUZZ_TARGETS ?=
JOBS       ?= $(shell nproc)
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages the build, the tests and the site need: lcms2 for colour management and
# libgs-common for its standard CMYK profile (the tests' colour reference is Pillow's
# ImageCms); libheif1 decodes HEVC (libde265) and AV1 (dav1d, aom) itself in this Debian
# release, and libheif-examples brings heif-convert, the tests' independent decode of HEIF
# and AVIF.
PACKAGES := cmake make g++ pkg-config libgtest-dev libgmock-dev libjpeg62-turbo-dev \
            libspng-dev libwebp-dev libheif-dev libheif-examples \
            clang libclang-rt-14-dev python3 python3-pil \
            duktape-dev libmicrohttpd-dev curl nodejs chromium \
            liblcms2-dev libgs-common systemd nginx
# The peers the benchmarks measure Quillet against.
BENCH_PACKAGES := libstb-dev libgif-dev libtiff-dev imagemagick libvips-tools libjpeg-turbo-progs \
                  php8.2-fpm php8.2-gd php-imagick wrk
# llvm-profdata and llvm-cov for the coverage build.
COVERAGE_PACKAGES := llvm

.PHONY: all deps bench-deps coverage-deps browser-deps install-packages build install test test-normal test-asan test-fuzz fuzz-build serve bench fuzz coverage clean

all: build

deps:
	@$(MAKE) --no-print-directory install-packages LIST="$(PACKAGES)"

bench-deps:
	@$(MAKE) --no-print-directory install-packages LIST="$(BENCH_PACKAGES)"

coverage-deps: deps
	@$(MAKE) --no-print-directory install-packages LIST="$(COVERAGE_PACKAGES)"

# The browser test's npm packages (playwright-core drives the system's Chromium). Debian's
# nodejs comes without npm; a Node that brings its own npm needs nothing more.
browser-deps: deps
	@command -v npm >/dev/null || $(MAKE) --no-print-directory install-packages LIST="npm"
	cd tests/browser && npm ci --no-audit --no-fund

install-packages:
	@missing=""; for p in $(LIST); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS)

# The program, the component library, the default site, the docs and the service's files
# (deploy/) under PREFIX; then, unless DESTDIR stages them, the installed library is
# registered in PREFIX/etc/quillet/registry and, as root, the service's user and its
# uploads folder are made (deploy/install.cmake).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

test: test-normal test-asan test-fuzz

# Every fuzz target for a few seconds on its committed corpus and seeds, one per core, so
# that CI catches regressions.
test-fuzz: fuzz-build
	fuzz/run $(FUZZ_BUILD) 3 --jobs $(JOBS)

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets

# Every fuzz target (or FUZZ_TARGETS) for FUZZ_SECONDS (default 60) each, one per core;
# what they find is merged into the committed corpora in fuzz/corpus/.
fuzz: fuzz-build
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) --jobs $(JOBS) --merge $(FUZZ_TARGETS)

test-normal: build browser-deps
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS)

# Builds, registers the component in the registry ($$QUILLET_REGISTRY or the default file)
# and serves the default site until Ctrl-C. PORT, BIND and ROOT may be given.
PORT ?= 8080
BIND ?= 127.0.0.1
ROOT ?= site
serve: build
	$(BUILD)/quillet register $(abspath $(BUILD))/libquillet.so
	@echo "Open http://$(BIND):$(PORT)/ in a browser (Ctrl-C stops the server)."
	$(BUILD)/quillet serve --root $(ROOT) --bind $(BIND) --port $(PORT)

# Line and branch coverage of codecs/, imaging/, platform/ and component/ by every test and
# fuzz replay, in a clang build of its own: a table on stdout, HTML in
# $(COVERAGE_BUILD)/coverage/html. Not part of `make test`.
coverage: coverage-deps
	CC=clang CXX=clang++ cmake -S . -B $(COVERAGE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_COVERAGE=ON
	cmake --build $(COVERAGE_BUILD) -j$(JOBS)
	tests/coverage/run $(COVERAGE_BUILD)

bench: deps bench-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS)
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(COVERAGE_BUILD)
