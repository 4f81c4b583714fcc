#!/usr/bin/env bash
# Fails, naming the files, when a C++ file of the tree does not match .clang-format. With --fix it
# formats them in place instead. Build folders are not the tree's own and are left out.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

fix=0
[ "${1:-}" = "--fix" ] && fix=1

if ! command -v clang-format >/dev/null 2>&1; then
    echo "check-format: clang-format is missing (package clang-format)" >&2
    exit 1
fi

mapfile -d '' files < <(find . \( -path ./build -o -path './build-*' -o -path ./.git \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$fix" -eq 1 ]; then
    clang-format -i "${files[@]}"
    exit 0
fi

bad=()
for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("${f#./}")
done
if [ ${#bad[@]} -ne 0 ]; then
    echo "check-format: ${#bad[@]} file(s) do not match .clang-format (scripts/check-format.sh --fix):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files match .clang-format"
