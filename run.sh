#!/usr/bin/env bash
# Installs what is missing, builds, makes the sample stack and starts the viewer on it.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
sample="$PWD/sample"
build/bin/makestack "$sample"
if [ -x build/bin/ZelmoraViewer ]; then
  exec build/bin/ZelmoraViewer "$sample/sample.mic"
fi
echo "The sample stack is in $sample (sample.mic and its eight images); the viewer's window is not built yet."
