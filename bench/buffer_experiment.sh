#!/usr/bin/env bash
# A local experiment, not the product: builds zelvane with a larger copy
# buffer (default 65536 bytes instead of 8192) from a copy of this tree and
# runs the bulk section against it, to see what a larger buffer would gain.
# Usage: bench/buffer_experiment.sh [BYTES]   (after scripts/bench built build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-65536}
src=/tmp/zelvane-buf$size
rm -rf "$src" && mkdir -p "$src"
git ls-files -z | xargs -0 cp --parents -t "$src"
sed -i "s/k_copy_buffer_size = 8192;/k_copy_buffer_size = $size;/" "$src/dravik-lib/include/dravik_lib/shared/proxy.hpp"
grep -q "k_copy_buffer_size = $size;" "$src/dravik-lib/include/dravik_lib/shared/proxy.hpp"
export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$src/build" -j2 zelvane
mix=$src/mix
mkdir -p "$mix/zelvane-cli" "$mix/devserver" "$mix/bench"
cp "$src/build/zelvane-cli/zelvane" "$mix/zelvane-cli/"
cp build-release/devserver/zelvane-devserver "$mix/devserver/"
cp build-release/bench/http_backend "$mix/bench/"
out=bench/results/buffer$size-$(date -u +%Y%m%dT%H%M%SZ)
BENCH_SECTIONS="bulk" bench/run.sh "$mix" "$out"
