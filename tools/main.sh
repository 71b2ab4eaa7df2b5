#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shows what the library offers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
echo "built libraries:"
find build -maxdepth 2 -name 'libtlb_*.a' -printf '  %P\n' | sort
