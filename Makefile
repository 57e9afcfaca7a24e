# The two entry points: `make run` starts the application, `make test` runs every test.
# Both install what is missing first (scripts/deps) and build with CMake and Ninja.
BUILD_DIR ?= build
# One compile job per core, but no more than one per 2 GiB of memory: the coroutine-heavy
# test files take well over a gigabyte each to compile.
JOBS ?= $(shell cores=$$(nproc); mem=$$(awk '/MemTotal/ {print int($$2 / 2097152)}' /proc/meminfo); \
	[ "$$mem" -lt 1 ] && mem=1; [ "$$mem" -lt "$$cores" ] && echo $$mem || echo $$cores)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/app/tolvarin

# The decoders are fuzzed briefly first, so that CTest's summary closes the run. GUI tests
# need a display and a session bus: the whole CTest run gets a private Xvfb and bus.
test: build
	bash scripts/fuzz 10
	dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
		ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD_DIR)/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD_DIR)
