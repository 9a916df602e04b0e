# SPDX-License-Identifier: MIT
# Set-up and run targets; see README.md.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
ARM_BUILD ?= build-arm
QT6_BUILD ?= build-qt6
QT6_LOGCAT_BUILD ?= build-qt6-logcat
LOGCAT_BUILD ?= build-logcat
ARM_LOGCAT_BUILD ?= build-arm-logcat
ARM64_BUILD ?= build-arm64
ARM64_LOGCAT_BUILD ?= build-arm64-logcat
DEB_BUILD ?= build-deb
CMAKE_FLAGS ?=

# Qt's own allocations that live until exit are not ours to report.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:strict_string_checks=1 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The Android paths on Linux, against Debian's liblog: only the library and
# the tests of those paths are built.
LOGCAT_FLAGS = -DLIBLOGS_LOGCAT=ON -DLIBLOGS_APP_DATA_FOLDER=ON -DLIBLOGS_BUILD_BENCH=OFF
LOGCAT_TESTS = tst_logcat tst_androidsupport android_c_imports
LOGCAT_CTEST = ctest --output-on-failure -R '^($(subst $(eval) ,|,$(LOGCAT_TESTS)))$$'

.PHONY: demo test test-normal test-asan test-tsan test-logcat test-qt6 test-arm test-arm-logcat test-arm64 test-arm64-logcat \
        abi-baseline docs deb bench compression-figures mail-memory mail-proof upload-bench clean

demo:
	@scripts/deps.sh demo
	cmake -S . -B $(BUILD) -DLIBLOGS_WARNINGS_AS_ERRORS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) --target liblogs-demo -j $(JOBS)
	$(BUILD)/examples/liblogs-demo

test: test-normal test-asan test-logcat test-qt6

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

# ThreadSanitizer: the tests of the library's threads (the record path from
# many threads, the UDP sink, the syslog stream, the endings, the asynchronous
# file sink, the compression worker, the ring of recent records). Debian's Qt is not
# instrumented: the library annotates its own locks, tests/support/tsan.supp names what
# remains inside glibc and QtCore. handle_segv=0: a crash goes to the
# library's handler, which the crash tests check, not to ThreadSanitizer's.
TSAN_TESTS = tst_udp tst_syslogstream tst_rsyslog tst_endings tst_asyncfile tst_asyncfile_processes \
             tst_compressedfiles tst_compression_processes tst_recentring tst_recentrecords
test-tsan:
	@scripts/deps.sh test
	cmake -S . -B $(TSAN_BUILD) -DLIBLOGS_WARNINGS_AS_ERRORS=ON -DLIBLOGS_SANITIZE_THREAD=ON -DLIBLOGS_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(TSAN_BUILD) --target $(TSAN_TESTS) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 handle_segv=0 suppressions=$(CURDIR)/tests/support/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -R '^($(subst $(eval) ,|,$(TSAN_TESTS)))$$'

# Qt 6: the whole suite again, built with -DLIBLOGS_QT_MAJOR=6, and the
# logcat build's tests. Its package test installs the Qt 5 build ($(BUILD), its
# library built here if need be) into the same prefix first: the two installs
# must live side by side.
test-qt6:
	@scripts/deps.sh qt6
	cmake -S . -B $(BUILD) -DLIBLOGS_WARNINGS_AS_ERRORS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) --target logs -j $(JOBS)
	cmake -S . -B $(QT6_BUILD) -DLIBLOGS_QT_MAJOR=6 -DLIBLOGS_PACKAGE_PEER_BUILD=$(CURDIR)/$(BUILD) -DLIBLOGS_WARNINGS_AS_ERRORS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(QT6_BUILD) -j $(JOBS)
	cd $(QT6_BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-logcat LOGCAT_BUILD=$(QT6_LOGCAT_BUILD) CMAKE_FLAGS="-DLIBLOGS_QT_MAJOR=6 $(CMAKE_FLAGS)"

test-logcat:
	@scripts/deps.sh logcat
	cmake -S . -B $(LOGCAT_BUILD) -DLIBLOGS_WARNINGS_AS_ERRORS=ON $(LOGCAT_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(LOGCAT_BUILD) --target logs tst_logcat tst_androidsupport -j $(JOBS)
	cd $(LOGCAT_BUILD) && $(LOGCAT_CTEST)

# A cross suite: $(1) the build folder, $(2) the toolchain file in cmake/,
# $(3) the deps.sh target; the logcat tests: $(4) their build folder, $(5) their deps.sh target.
# The SKIP lines of the run are repeated at the end, with their reasons.
define cross_suite
	@scripts/deps.sh $(3)
	cmake -S . -B $(1) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(2) -DLIBLOGS_WARNINGS_AS_ERRORS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(1) -j $(JOBS)
	cd $(1) && { ctest --output-on-failure -j $(JOBS); status=$$?; \
	  grep -h -A1 '^SKIP ' Testing/Temporary/LastTest.log || true; exit $$status; }
endef
define cross_logcat
	@scripts/deps.sh $(3)
	cmake -S . -B $(1) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(2) -DLIBLOGS_WARNINGS_AS_ERRORS=ON $(LOGCAT_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(1) --target logs tst_logcat tst_androidsupport -j $(JOBS)
	cd $(1) && $(LOGCAT_CTEST)
endef

# 32-bit ARM: cross-built with cmake/toolchain-armhf.cmake, tests run under qemu-user.
test-arm:
	$(call cross_suite,$(ARM_BUILD),toolchain-armhf.cmake,arm)
	$(MAKE) --no-print-directory test-arm-logcat

test-arm-logcat:
	$(call cross_logcat,$(ARM_LOGCAT_BUILD),toolchain-armhf.cmake,arm-logcat)

# 64-bit ARM (arm64, as Android's arm64-v8a): the same with cmake/toolchain-arm64.cmake.
test-arm64:
	$(call cross_suite,$(ARM64_BUILD),toolchain-arm64.cmake,arm64)
	$(MAKE) --no-print-directory test-arm64-logcat

test-arm64-logcat:
	$(call cross_logcat,$(ARM64_LOGCAT_BUILD),toolchain-arm64.cmake,arm64-logcat)

# The ABI baselines abi/liblogs.abi and abi/liblogs-qt6.abi, made from the
# default (RelWithDebInfo) builds; the test abi_check compares against them.
abi-baseline:
	@scripts/deps.sh abi
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) --target abi-baseline -j $(JOBS)
	cmake -S . -B $(QT6_BUILD) -DLIBLOGS_QT_MAJOR=6 $(CMAKE_FLAGS) >/dev/null
	cmake --build $(QT6_BUILD) --target abi-baseline -j $(JOBS)

# The API reference of the installed headers, in $(BUILD)/docs/html/.
docs:
	@scripts/deps.sh docs
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) --target docs

# The Debian packages (liblogs2, liblogs-dev, liblogs-qt6-2, liblogs-qt6-dev)
# in $(DEB_BUILD)/, then a consumer built against them once installed.
deb:
	@scripts/deps.sh deb
	scripts/build-deb.sh $(DEB_BUILD) $(JOBS)

# Every case beside its floor and spdlog, the ratios at the end; the JSON and
# the chart drawn from it go to build-bench/ (BENCHMARKS.md says how to update
# the committed ones). BENCH_FLAGS passes flags on, e.g. --benchmark_filter=File.
bench:
	@scripts/deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench --target liblogs-bench -j $(JOBS)
	build-bench/bench/liblogs-bench --benchmark_out=build-bench/liblogs-bench.json --benchmark_out_format=json $(BENCH_FLAGS)
	/usr/bin/python3 bench/plot.py build-bench/liblogs-bench.json build-bench/liblogs-bench.png
	@echo "liblogs: results in build-bench/liblogs-bench.json, chart in build-bench/liblogs-bench.png"

# The compression ratio and CPU per MiB of the library's codecs beside gzip -6,
# zstd -1 and zstd -3 on the library's own log text (BENCHMARKS.md); a
# measurement, not part of the test suite.
compression-figures:
	@scripts/deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench --target liblogs-compression-figures -j $(JOBS)
	build-bench/bench/liblogs-compression-figures

# Peak memory of mailing 10, 100 and 400 MB of log files to the local aiosmtpd
# (BENCHMARKS.md); a measurement, not part of the test suite.
mail-memory:
	@scripts/deps.sh test
	cmake -S . -B $(BUILD) -DLIBLOGS_WARNINGS_AS_ERRORS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) --target liblogs-mail-memory -j $(JOBS)
	$(BUILD)/bench/liblogs-mail-memory 10 100 400
	$(BUILD)/bench/liblogs-mail-memory --background 400

# 100 MiB over STARTTLS and TLS, 20 times each, blocking and in the
# background, to aiosmtpd and Postfix; then liblogs beside curl (BENCHMARKS.md).
# A measurement, not part of the test suite.
mail-proof:
	@scripts/deps.sh test
	cmake -S . -B $(BUILD) -DLIBLOGS_WARNINGS_AS_ERRORS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) --target liblogs-mail-proof -j $(JOBS)
	$(BUILD)/bench/liblogs-mail-proof --rounds 20 --megabytes 100
	$(BUILD)/bench/liblogs-mail-proof --curl --rounds 9

# An upload of 1 KiB and of 10 MiB over HTTPS, PUT and form, beside curl -T
# and curl -F to the same nginx and aiohttp receiver (BENCHMARKS.md). A
# measurement, not part of the test suite.
upload-bench:
	@scripts/deps.sh test
	cmake -S . -B $(BUILD) -DLIBLOGS_WARNINGS_AS_ERRORS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) --target liblogs-upload-bench -j $(JOBS)
	$(BUILD)/bench/liblogs-upload-bench --rounds 9

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(QT6_BUILD) $(QT6_LOGCAT_BUILD) $(ARM_BUILD) $(LOGCAT_BUILD) $(ARM_LOGCAT_BUILD) \
	  $(ARM64_BUILD) $(ARM64_LOGCAT_BUILD) $(DEB_BUILD) build-bench
