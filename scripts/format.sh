#!/usr/bin/env bash
# Checks that every C and C++ file in the repository is formatted as
# .clang-format says, and lists those that are not.
#   scripts/format.sh          check (exit 1 if any file would change)
#   scripts/format.sh --fix    rewrite the files in place
# The formatter's version is pinned by the machine's Debian release; another
# version may wrap a few lines differently, so the check uses the one found
# as clang-format and names it.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [ "${1:-}" = --fix ]; then fix=1; fi
command -v clang-format >/dev/null 2>&1 || { echo "clang-format is missing (scripts/install-deps.sh)" >&2; exit 1; }

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ $fix -eq 1 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One formatter per file, as many at once as there are processors.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 1 sh -c 'clang-format --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' _ | sort)
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "not formatted as .clang-format says ($(clang-format --version | head -1)):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "run scripts/format.sh --fix" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
