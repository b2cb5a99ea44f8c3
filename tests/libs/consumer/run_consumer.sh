#!/usr/bin/env bash
# Usage: run_consumer.sh <build-dir> <scratch-dir> <cmake> <generator> <cc> <c++> [flags]
set -euo pipefail
build=$1 scratch=$2 cmake=$3 generator=$4 cc=$5 cxx=$6 flags=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$scratch/prefix

rm -rf "$scratch"
mkdir -p "$scratch"
for component in tallow-res tallow-md5; do
  "$cmake" --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done

echo "== find_package"
"$cmake" -S "$here" -B "$scratch/build" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
"$cmake" --build "$scratch/build" >/dev/null
"$scratch/build/consumer_res"
"$scratch/build/consumer_md5"

echo "== pkg-config"
pcdir=$(dirname "$(find "$prefix" -name tallow-md5.pc)")
export PKG_CONFIG_PATH=$pcdir
# shellcheck disable=SC2046,SC2086
"$cxx" $flags -Wall -Wextra -Werror "$here/consumer_res.cpp" -o "$scratch/pc_res" $(pkg-config --cflags --libs tallow-res)
# shellcheck disable=SC2046,SC2086
"$cc" $flags -std=c99 -Wall -Wextra -Werror "$here/consumer_md5.c" -o "$scratch/pc_md5" $(pkg-config --cflags --libs tallow-md5)
libdir=$(pkg-config --variable=libdir tallow-md5)
LD_LIBRARY_PATH=$libdir "$scratch/pc_res"
LD_LIBRARY_PATH=$libdir "$scratch/pc_md5"
