#!/bin/sh
# Installs the build into a temporary prefix, builds examples/consumer against the installed
# package twice (with CMake's find_package, then with pkg-config) and checks what each
# prints for examples/contact.bplist. Exits 77 (skipped) when cmake or pkg-config is missing.
# usage: install-test.sh BUILD_DIR SOURCE_DIR CXX [CXXFLAGS]
set -eu
build=$1
source=$2
cxx=$3
flags=${4:-}

. "$(dirname "$0")/preamble.sh"
require cmake pkg-config
prefix=$work/prefix
expected=$source/tests/library/consumer.expected
input=$source/examples/contact.bplist

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

check() {
  if ! "$@" "$input" >"$work/out.txt" 2>"$work/err.txt"; then
    echo "FAIL: $* exited with $?" >&2
    cat "$work/err.txt" >&2
    exit 1
  fi
  if ! cmp -s "$expected" "$work/out.txt"; then
    echo "FAIL: $* printed something else:" >&2
    diff "$expected" "$work/out.txt" >&2 || true
    exit 1
  fi
}

# With CMake: find_package(arcsift CONFIG REQUIRED).
cmake -S "$source/examples/consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log"
cmake --build "$work/cmake-build" >"$work/build.log"
check "$work/cmake-build/consumer"

# With pkg-config, against the same installed files.
libdir=$(dirname "$(find "$prefix" -name arcsift.pc)")
export PKG_CONFIG_PATH="$libdir"
# shellcheck disable=SC2046,SC2086
"$cxx" $flags -o "$work/consumer-pc" "$source/examples/consumer/main.cpp" \
  $(pkg-config --cflags --libs arcsift)
LD_LIBRARY_PATH="$(dirname "$libdir")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export LD_LIBRARY_PATH
check "$work/consumer-pc"
echo "the consumer printed the expected outline, built with CMake and with pkg-config"
