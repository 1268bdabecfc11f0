# Top-level entry points; see README.md.
JOBS    ?= $(shell nproc)
PACKAGES = $(shell grep -v '^\#' tools/debian-packages.txt)

.PHONY: all deps demo check build-release build-release-tests build-check clean

all: build-release

# Installs the Debian packages of tools/debian-packages.txt that are missing.
deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -q && apt-get install -y -q --no-install-recommends $$missing; \
	fi

build-release: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-check: deps
	cmake -S . -B build-check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON
	cmake --build build-check -j $(JOBS)

# The release configuration as the tests see it; the fuzz targets and the ThreadSanitizer
# suites run once, in the sanitizer build.
RELEASE_TESTS_CONFIG = cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_FUZZ=OFF -DAGENT_TSAN_CHECK=OFF

build-release-tests: deps
	$(RELEASE_TESTS_CONFIG)
	cmake --build build -j $(JOBS)

# What tools/demo.sh runs: the two programs, the ZIP lister, the MD5 benchmark and the big test
# container of the install benchmark. In the configuration of the tests' release build, so a
# demo after `make check` (as CI runs it) builds nothing again.
DEMO_TARGETS = agentsetup agentpayload ziplist md5_bench system_test_container_big

demo: deps
	$(RELEASE_TESTS_CONFIG)
	cmake --build build -j $(JOBS) --target $(DEMO_TARGETS)
	bash tools/demo.sh build

# Every test in the sanitizer build (the fuzz targets among them), then again in the release
# build, where the optimiser may inline, reorder and warn differently.
check: build-check build-release-tests
	cd build-check && ctest --output-on-failure -j $(JOBS) --timeout 600
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf build build-check
