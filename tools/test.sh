#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the unit tests, the Python
# tests, and the whole test suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer with the fuzz targets replaying their corpora.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then
  TLB_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -q tests/python
fi

CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTLB_SANITIZE=ON -DTLB_FUZZ=ON -DTLB_PYTHON=OFF -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
echo "all tests passed"
