#!/usr/bin/env bash
# Fails, naming file and line, when a C++ file outside platform/ branches on the operating system
# (Q_OS_..., _WIN32, __linux__): such code is chosen in the platform layer, at build time, and
# everything else decides at run time through the layer's headers, so that every line is compiled
# by the builds that exist. Build folders are not the tree's own and are left out.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

mapfile -d '' files < <(find . \( -path ./build -o -path './build-*' -o -path ./.git -o -path ./platform \) \
    -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.mm' \) -print0 | sort -z)

found=$(grep -nHE '\bQ_OS_[A-Z0-9_]+|\b_WIN32\b|\b__linux__\b' "${files[@]}" | sed 's|^\./||' || true)
if [ -n "$found" ]; then
    count=$(printf '%s\n' "$found" | wc -l)
    echo "check-platform-branches: $count operating-system branch(es) outside platform/:" >&2
    printf '%s\n' "$found" | sed 's/^/  /' >&2
    exit 1
fi
echo "check-platform-branches: ${#files[@]} files outside platform/ branch on no operating system"
