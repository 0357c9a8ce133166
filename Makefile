# Tarnix: `make test` sets up, builds with AddressSanitizer and UBSan and runs every test; `make run` starts tarnixd.
BUILD        ?= build
BENCH_BUILD  ?= build-bench
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS         ?= $(shell nproc)
# `make install`: where tarnixd and its units go, and the staging folder a package build puts them in.
PREFIX       ?= /usr/local
DESTDIR      ?=
# ccache, where installed, speeds up rebuilds in several work trees; the build does not need it.
LAUNCHER     := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: deps deps-run configure build test run install bench fuzz clean

deps:
	@bash scripts/deps.sh test

deps-run:
	@bash scripts/deps.sh run

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNIX_SANITIZE=ON $(LAUNCHER) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: deps-run
	@if [ -d src/service ]; then \
	  cmake -S . -B $(BUILD)-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_TESTS=OFF >/dev/null && \
	  cmake --build $(BUILD)-run -j $(JOBS) --target tarnixd && ./$(BUILD)-run/src/service/tarnixd $(ARGS); \
	else echo "tarnixd is not built yet: the service daemon has not landed." >&2; exit 1; fi

# tarnixd, stripped, in $(PREFIX)/bin, the systemd units (naming that tarnixd) in $(PREFIX)/lib/systemd, the sysusers entry in
# $(PREFIX)/lib/sysusers.d, the agent's autostart entry in /etc/xdg/autostart and the polkit action in
# /usr/share/polkit-1/actions, all below $(DESTDIR) when it is given.
install: deps-run
	@cmake -S . -B $(BUILD)-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-run -j $(JOBS) --target tarnixd
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD)-run --prefix "$(PREFIX)" --strip

bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNIX_TESTS=OFF -DTARNIX_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for s in bench/*/compare-*.sh bench/compare-*.sh; do [ -f "$$s" ] && BENCH_BUILD=$(BENCH_BUILD) bash "$$s"; done; true

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARNIX_FUZZ=ON -DTARNIX_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(TARGET)

clean:
	rm -rf $(BUILD) $(BUILD)-run $(BENCH_BUILD) $(FUZZ_BUILD)
