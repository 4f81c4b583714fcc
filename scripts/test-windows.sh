#!/usr/bin/env bash
# Builds the Windows backend of the platform layer with mingw-w64 (preset "mingw") and runs its
# test program under Wine, in a private Wine prefix inside the build folder. Prints the
# program's report, whose last line is "N passed, N failed", and exits non-zero on any failure.
# Missing packages are installed (as root) or named, never skipped.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

scripts/deps.sh

# Several people may run this in one work tree: one run at a time per build folder and prefix.
mkdir -p build
exec 9>build/mingw.lock
if ! flock -n 9; then
    echo "test-windows: waiting for another run in this tree"
    flock 9
fi

jobs=$(nproc)
[ "$jobs" -gt 16 ] && jobs=16

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"

build=$(pwd)/build/mingw
program="$build/platform/win/tests/ql_platform_win_tests.exe"

# Debian's wine64 package keeps the 64-bit loader outside PATH.
loader=""
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
        loader=$candidate
        break
    fi
done
server=""
for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
        server=$candidate
        break
    fi
done
if [ -z "$loader" ] || [ -z "$server" ]; then
    echo "test-windows: no Wine loader found (package wine64)" >&2
    exit 1
fi

# A prefix of this build's own: the tests write credentials and registry keys into it, never
# into a user's prefix. No display: the tests need none, and no dialog may wait for a click.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEARCH=win64
# The browser and .NET runtimes are not needed; without this wineboot offers to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine stores file names in the Unix locale's encoding: without a UTF-8 locale (test.sh starts
# with an empty environment) names outside ASCII cannot be created at all.
export LC_ALL=C.UTF-8

if [ ! -f "$WINEPREFIX/.ql-ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    echo "test-windows: creating the Wine prefix (once per build folder)"
    log="$build/wineboot.log"
    # The program targets Windows 10 and later; a new prefix reports an older version.
    if ! { "$loader" wineboot -i && "$loader" winecfg /v win10 && "$server" -w; } >"$log" 2>&1; then
        cat "$log" >&2
        echo "test-windows: could not create the Wine prefix" >&2
        exit 1
    fi
    touch "$WINEPREFIX/.ql-ready"
fi

status=0
# Wine hands the program's text-mode line ends through as CR LF.
report=$(timeout 900 "$loader" "$program" "$@" 2>&1 | tr -d '\r'; exit "${PIPESTATUS[0]}") || status=$?
"$server" -w || true
printf '%s\n' "$report"

summary=$(printf '%s\n' "$report" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1 || true)
if [ -z "$summary" ]; then
    echo "test-windows: the test program ended without its summary (exit code $status)" >&2
    exit 1
fi
failed=${summary#*, }
failed=${failed%% *}
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
    echo "test-windows: failures under Wine (exit code $status)" >&2
    exit 1
fi
