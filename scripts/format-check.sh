#!/usr/bin/env bash
# Checks that every C and C++ file of the tree is formatted as .clang-format
# says, with clang-format 14 (Debian 12's): another version formats some
# constructs differently, so the version is fixed here.
#   scripts/format-check.sh          check (exit 1 naming the files off)
#   scripts/format-check.sh --fix    format them in place
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
command -v clang-format-14 >/dev/null || install_packages clang-format-14
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format-14 -i "${files[@]}"
  exit 0
fi
clang-format-14 --dry-run --Werror "${files[@]}" 2>/dev/null || {
  echo "format-check: these files are not formatted (scripts/format-check.sh --fix):" >&2
  for f in "${files[@]}"; do
    clang-format-14 --dry-run --Werror "$f" >/dev/null 2>&1 || echo "  $f" >&2
  done
  exit 1
}
echo "format-check: ${#files[@]} files formatted"
