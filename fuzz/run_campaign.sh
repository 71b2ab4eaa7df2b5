#!/usr/bin/env bash
# Open-ended fuzzing of one target for a number of seconds:
#   fuzz/run_campaign.sh <target> <seconds> [extra libFuzzer flags...]
# Targets: fuzz_json fuzz_wildcard fuzz_settings fuzz_mdf.
# New interesting inputs go to build-fuzz/work/<target>; crashes are written to
# fuzz/corpus/<target>/ so that the normal test run replays them from then on.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
target=${1:?target name}
seconds=${2:?seconds}
shift 2
build="$root/build-fuzz"
# TLB_FUZZ instruments the libraries for coverage as well as the targets.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTLB_FUZZ=ON -DTLB_SANITIZE=ON -DTLB_PYTHON=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target" -j"$(nproc)" >/dev/null
work="$build/work/$target"
mkdir -p "$work" "$here/corpus/$target"

"$build/fuzz/$target" -max_total_time="$seconds" -artifact_prefix="$here/corpus/$target/crash-" \
  -print_final_stats=1 "$@" "$work" "$here/corpus/$target"
