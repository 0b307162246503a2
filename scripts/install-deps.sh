#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Quorbel needs.
# Idempotent: packages already present are not touched, and apt is only called when
# something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config make git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  # libraries
  libsodium-dev libopus-dev libpulse-dev nlohmann-json3-dev libspdlog-dev
  libxkbcommon-dev xkb-data
  libxcb1-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-xfixes0-dev
  libwayland-dev wayland-protocols
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  # real components used by the tests
  pulseaudio pulseaudio-utils sox
  python3 python3-cryptography python3-dbus
  iproute2 util-linux procps
  xvfb sway wl-clipboard dbus
  # the web UI's browser tests
  chromium fonts-dejavu-core
)
# The web UI builds with node and npm; machines that carry their own node keep it.
if ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
