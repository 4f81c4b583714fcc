#!/usr/bin/env bash
# Builds QuorLaunch against the local service and starts both: quorlaunch-devservice on
# 127.0.0.1:47801 (its signing key pair is made on its first start, in its own data folder), then
# the program, built with that service's endpoints and public key.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"

scripts/deps.sh

port=47801
data="${XDG_DATA_HOME:-$HOME/.local/share}/quorlaunch-devservice"
mkdir -p "$data"
jobs=$(nproc)

cmake --preset local >/dev/null
cmake --build --preset local -j "$jobs" --target quorlaunch-devservice
service=build/local/devservice/quorlaunch-devservice
trust=$("$service" --data-dir "$data" --print-trust-keys)
cmake --preset local -DQL_TRUST_KEYS="$trust" >/dev/null
cmake --build --preset local -j "$jobs"

if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
    "$service" --data-dir "$data" --port "$port" >"$data/service.log" 2>&1 &
    echo "Local service on http://127.0.0.1:$port (log: $data/service.log)"
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    # No desktop session: give the window a virtual screen.
    Xvfb :77 -screen 0 1440x900x24 >/dev/null 2>&1 &
    export DISPLAY=:77
    sleep 1
fi
exec build/local/app/quorlaunch "$@"
