# The two commands of the README. Each installs what is missing, configures and builds.
BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
# Seconds each fuzz target runs during `make test`.
FUZZ_SECONDS ?= 30
WERROR     := $(if $(CI),ON,OFF)

CONFIGURE  := cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEL_WERROR=$(WERROR)

.PHONY: all deps deps-run configure build build-program run test unit fuzz fuzz-build bench asan tsan clean

all: build

deps:
	@bash scripts/install-deps.sh test

deps-run:
	@bash scripts/install-deps.sh run

configure: deps
	@$(CONFIGURE) -DQUORBEL_TESTS=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the program and its UI, from the packages that building and running need. A fresh
# build tree leaves the tests out; one that `make test` configured keeps them configured
# and builds the program alone.
build-program: deps-run
	@$(CONFIGURE) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DQUORBEL_TESTS=OFF) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quorbel

run: build-program
	@./$(BUILD)/quorbel $(ARGS)

# Every test: unit, integration against real components, then each fuzz target for a
# bounded time.
test: build fuzz-build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@bash scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

unit: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

fuzz-build: deps
	@CXX=clang++-16 CC=clang-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEL_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@bash scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Sanitizer builds of everything, tests included.
asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORBEL_SANITIZE=address >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORBEL_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@ctest --test-dir build-tsan --output-on-failure -j $(JOBS) $(TSAN_ARGS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) build-asan build-tsan
