# What the library's package tests share, sourced by install-test.sh and shared-test.sh:
# `require TOOL...` skips the test (exit 77) when a tool is missing, and `work` is a fresh
# folder that goes when the script ends.
require() {
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skipped: $tool is not installed" >&2
      exit 77
    fi
  done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
