#!/bin/sh
# Builds the project with a shared libarcsift in a temporary folder, checks that the library
# exports its public API and nothing of its internals, that the programs run on it, and that
# the installed shared package serves examples/consumer (install-test.sh). Exits 77
# (skipped) when nm or c++filt is missing.
# usage: shared-test.sh SOURCE_DIR CXX ARCSIFT_JSON (the program of the build under test)
set -eu
source=$1
cxx=$2
static_program=$3

. "$(dirname "$0")/preamble.sh"
require nm c++filt
build=$work/build

cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
  -DBUILD_SHARED_LIBS=ON -DARCSIFT_TESTS=OFF -DARCSIFT_PYTHON=OFF >"$work/configure.log"
cmake --build "$build" >"$work/build.log"

library=$(find "$build/library" -name 'libarcsift.so.*.*.*')
# Every exported name that mentions our namespaces must be part of include/arcsift/.
nm -D --defined-only "$library" | awk '{ print $NF }' | c++filt >"$work/exports.txt"
public='^((typeinfo|typeinfo name|vtable) for )?arcsift::(version|kindName|statusOf|errorKindName|treeOfFile|treeOfBytes|writeTreeOfFile|writeTreeOfBytes|writeJsonErrorLine|dateText|civilDateOfDays|CivilDate|Error|Sink|DescriptorSink|Value|Document)(\(|::|\[| |$)'
if grep -E 'arcsift::|foundation::' "$work/exports.txt" | grep -Ev "$public" >"$work/leaked.txt"; then
  echo "FAIL: the shared library exports internals:" >&2
  head -20 "$work/leaked.txt" >&2
  exit 1
fi
for name in 'arcsift::Document::fromFile' 'arcsift::Value::children' 'arcsift::writeJsonErrorLine' \
  'typeinfo for arcsift::Error'; do
  if ! grep -qF "$name" "$work/exports.txt"; then
    echo "FAIL: the shared library does not export $name" >&2
    exit 1
  fi
done

# The program over the library, linked to the shared one, writes what the one under test does.
"$build/tools/json/arcsift-json" "$source/examples/contact.bplist" >"$work/shared.txt"
"$static_program" "$source/examples/contact.bplist" >"$work/static.txt"
if ! cmp -s "$work/static.txt" "$work/shared.txt"; then
  echo "FAIL: arcsift-json on the shared library wrote something else:" >&2
  diff "$work/static.txt" "$work/shared.txt" >&2 || true
  exit 1
fi

sh "$source/tests/library/install-test.sh" "$build" "$source" "$cxx" ""
echo "the shared library exports $(wc -l <"$work/exports.txt") names, none of them internal"
