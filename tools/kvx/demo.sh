#!/usr/bin/env bash
# The main job of korvex on one machine: writes a sample file of about 1 GiB
# with three streams into the build folder (kept for the next run), streams it
# through a read ring with every object's CRC-32 checked, and prints the
# summary: frames, bytes, throughput, dropped frames, errors.
#
# usage: tools/kvx/demo.sh [BUILD_DIR]     (default: build)
set -euo pipefail

build=${1:-build}
kvx="$build/bin/kvx"
sample_dir="$build/demo"
sample="$sample_dir/sample.kxf"
# 1366 frames of three 256 KiB objects: 1.0 GiB of object data.
frames=1366
streams=3
object_size=262144

if [ ! -x "$kvx" ]; then
  echo "demo: $kvx is missing; build first (make build)" >&2
  exit 1
fi
mkdir -p "$sample_dir"

# Keep a sample from an earlier run when it is complete.
if "$kvx" info --json "$sample" 2>/dev/null | grep -q "\"frames\":$frames,"; then
  echo "demo: using $sample from an earlier run"
else
  echo "demo: writing $sample ($frames frames of $streams x $object_size bytes)"
  # gen writes beside the sample and renames only a complete file over it.
  "$kvx" gen "$sample" --frames "$frames" --streams "$streams" \
    --object-size "$object_size" --seed 1
fi

echo "demo: streaming $sample through a read ring with --verify"
"$kvx" read --verify "$sample"
