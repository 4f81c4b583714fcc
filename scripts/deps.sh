#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local run need. As root it installs
# what is missing; otherwise it prints the one command that would.
set -euo pipefail

packages=(
    cmake g++ ninja-build pkg-config rsync
    qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools qt6-qpa-plugins
    qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtquick qml6-module-qtquick-controls
    qml6-module-qtquick-layouts qml6-module-qtquick-dialogs qml6-module-qtquick-templates
    qml6-module-qtquick-window qml6-module-qttest qml6-module-qt-labs-folderlistmodel libgl-dev
    libsodium-dev libzstd-dev libssl-dev libsecret-1-dev gnome-keyring dbus dbus-bin
    g++-mingw-w64-x86-64 mingw-w64-tools wine wine64
    xvfb xauth zstd clang-format
)
# The fonts come from the npm registry; any Node.js with npm will do.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
if [ "${1:-}" = "--bench" ]; then
    packages+=(nginx-light casync)
fi

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
