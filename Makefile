# Set-up and run targets; see README.md.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=

# Qt's own allocations that live until exit are not ours to report.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:strict_string_checks=1 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: demo test test-normal test-asan bench clean

demo:
	@scripts/deps.sh demo
	cmake -S . -B $(BUILD) -DLIBLOGS_WARNINGS_AS_ERRORS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) --target liblogs-demo -j $(JOBS)
	$(BUILD)/examples/liblogs-demo

test: test-normal test-asan

test-normal:
	@scripts/deps.sh test
	cmake -S . -B $(BUILD) -DLIBLOGS_WARNINGS_AS_ERRORS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	@scripts/deps.sh test
	cmake -S . -B $(ASAN_BUILD) -DLIBLOGS_WARNINGS_AS_ERRORS=ON -DLIBLOGS_SANITIZE=ON -DLIBLOGS_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)

bench:
	@scripts/deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench --target liblogs-bench -j $(JOBS)
	build-bench/bench/liblogs-bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench
