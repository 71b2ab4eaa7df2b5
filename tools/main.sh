#!/usr/bin/env bash
# The main job: installs what is missing, builds, converts an MDF file into a
# signal database, writes its channel list and statistics, reads the
# database step by step from Python, printing the first records, and exports
# the database back to an MF4 file, printing where.
#   bash tools/main.sh [mdf file] [output dir]
# Without a file it makes a small demo MDF file first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mdf=${1:+$(realpath "$1")}
out=$(realpath -m "${2:-$root/build/demo}")
cd "$root"
bash tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j"$(nproc)" --target _TandrelInterface tlb_fixture_tool >/dev/null
mkdir -p "$out"
if [ -z "$mdf" ]; then
  mdf="$out/demo.mf4"
  build/tests/tools/tlb_fixture_tool demo "$mdf"
  echo "demo MDF file:   $mdf"
fi
/usr/bin/python3 tools/demo.py build/modules "$mdf" "$out"
