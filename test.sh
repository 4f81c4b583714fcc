#!/usr/bin/env bash
# Builds QuorLaunch and runs every test: the format check, the posix build with sanitizers, the
# same suite in a plain optimised build (freed memory is reused at once there, as in the program,
# so a test that tells objects apart by their address fails), then the Windows backend of the
# platform layer, cross-compiled and run under Wine.
#
# As root it installs what is missing, then runs the tests as the unprivileged user "quortest"
# on a copy of the tree that user owns, because permission failures must be real in tests.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"
src=$(pwd)

scripts/deps.sh

if [ "$(id -u)" -eq 0 ]; then
    user=quortest
    id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
    home=$(getent passwd "$user" | cut -d: -f6)
    # One copy per source folder, so that two checkouts on one machine can test at once. Each
    # copy holds its builds (about 10 GB): the copies of source folders that are gone since (a
    # fresh clone per CI run) go before a new one is made.
    for source in "$home"/quorlaunch-*.source; do
        [ -f "$source" ] || continue
        if [ ! -d "$(cat "$source")" ]; then
            rm -rf "${source%.source}"
            rm -f "$source"
        fi
    done
    dest="$home/quorlaunch-$(printf %s "$src" | sha1sum | cut -c1-8)"
    mkdir -p "$dest"
    printf %s "$src" >"$dest.source"
    rsync -a --delete --exclude '/build/' --exclude '/build-*/' --exclude '/.git/' "$src/" "$dest/"
    chown -R "$user:$user" "$dest"
    exec runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" \
        PATH=/usr/local/bin:/usr/bin:/bin CI="${CI:-}" bash "$dest/test.sh" "$@"
fi

jobs=$(nproc)
[ "$jobs" -gt 16 ] && jobs=16

status=0
scripts/check-format.sh || status=$?
scripts/check-platform-branches.sh || status=$?

# A private session bus with an unlocked Secret Service for the credential backend's tests,
# and a runtime folder of this user's own for the single-instance socket.
runtime=$(mktemp -d /tmp/quortest-runtime.XXXXXX)
chmod 0700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
export QT_QPA_PLATFORM=offscreen

# Builds one preset and runs the whole suite in it; a failed build counts as a failed run.
run_suite() {
    local preset=$1
    echo "test: the $preset build"
    cmake --preset "$preset" >/dev/null || return 1
    cmake --build --preset "$preset" -j "$jobs" || return 1
    dbus-run-session -- bash -c '
        set -e
        # A keyring of this run only: one left by an earlier run may have another password.
        keyrings=$(mktemp -d "$XDG_RUNTIME_DIR/keyring-data.XXXXXX")
        echo -n quortest | XDG_DATA_HOME="$keyrings" gnome-keyring-daemon --unlock --components=secrets >/dev/null
        ctest --preset '"$preset"' -j '"$jobs"'
    '
}

run_suite ci || status=$?
# The interface's QML, as the sanitizer build wrote its module.
scripts/lint-qml.sh build/ci || status=$?
run_suite plain || status=$?

if [ -x scripts/test-windows.sh ]; then
    scripts/test-windows.sh || status=$?
fi
exit $status
