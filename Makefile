# Entry points: `make demo` and `make test` work on a fresh Debian machine as root.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: all deps build check install-check test test-asan test-tsan fuzz bench demo soak clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	@./scripts/build.sh build "" $(CMAKE_FLAGS)

# Normal build and every test.
check: build
	@./scripts/run-tests.sh build

# The build installed into a temporary prefix, and C programs built against it.
install-check: build
	@./scripts/install-check.sh build

test-asan: deps
	@./scripts/build.sh build-asan "address,undefined" $(CMAKE_FLAGS)
	@./scripts/run-tests.sh build-asan

test-tsan: deps
	@./scripts/build.sh build-tsan "thread" $(CMAKE_FLAGS)
	@./scripts/run-tests.sh build-tsan -L threads --no-tests=ignore

# What CI runs: every test in a normal and an ASan+UBSan build, threaded tests under TSan,
# and the installed package.
test: check install-check test-asan test-tsan

fuzz: deps
	@./scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	@./scripts/bench.sh build

# The reconnect soak at length (CI runs it with 20 cycles among the tests).
soak: build
	@KAVRI_SOAK_CYCLES=100 ./scripts/run-tests.sh build -L soak

demo: build
	@./scripts/demo.sh build

clean:
	rm -rf build build-asan build-tsan build-fuzz
