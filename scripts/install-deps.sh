#!/usr/bin/env bash
# Installs the Debian 12 packages Quorbel needs: `install-deps.sh run` what building and
# running the program needs, `install-deps.sh test` (the default) that and what the tests,
# benchmarks and fuzz targets need, with the kernel of the test VM.
# Idempotent: packages already present are not touched, and apt is only called when
# something is missing.
set -euo pipefail
SET="${1:-test}"
case "$SET" in
  run | test) ;;
  *) echo "usage: install-deps.sh [run|test]" >&2; exit 2 ;;
esac

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config make
  # libraries
  libsodium-dev libopus-dev libpulse-dev nlohmann-json3-dev libspdlog-dev
  libxkbcommon-dev xkb-data
  libxcb1-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-xfixes0-dev
  libwayland-dev libwayland-bin
  libgdk-pixbuf-2.0-dev webp-pixbuf-loader
  libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  # the tray icon's library, opened at run time
  libayatana-appindicator3-1
  # the accessibility bus GTK and the web view join at start, so screen readers reach the
  # UI's accessible names; without it both warn on every start
  at-spi2-core
  # programs the running program calls (sound server modules, addresses)
  pulseaudio-utils iproute2
)
TEST_PACKAGES=(
  git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  wayland-protocols
  # real components used by the tests
  pulseaudio sox
  python3 python3-cryptography python3-dbus python3-gi
  webkit2gtk-driver
  util-linux procps
  xvfb x11-utils sway wl-clipboard xclip dbus wev
  # the audio delay benchmark runs one sound server on a clock some ppm off
  libfaketime
  # the listener lock-out benchmark keeps every core busy (--busy)
  stress-ng
  # the VM with real uinput and evdev devices
  qemu-system-x86 busybox-static cpio binutils
  # the web UI's browser tests
  chromium fonts-dejavu-core
)
if [ "$SET" = test ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi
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

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$SET" = test ] || exit 0

# The kernel the uinput VM boots: the image that linux-image-amd64 currently depends on,
# fetched as a package file (never installed) into a git-ignored cache, with vmlinuz and
# the uinput and evdev modules taken out of it. Done again only when that image changes.
VM_CACHE="$(cd "$(dirname "$0")/.." && pwd)/.cache/vm-kernel"
vm_image="$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)"
if [ -n "$vm_image" ] && { [ ! -f "$VM_CACHE/vmlinuz" ] || [ "$(cat "$VM_CACHE/image" 2>/dev/null)" != "$vm_image" ]; }; then
  echo "install-deps: fetching $vm_image for the uinput VM"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  if (cd "$work" && apt-get download -q "$vm_image" >/dev/null 2>&1); then
    dpkg-deb -x "$work"/"$vm_image"_*.deb "$work/x"
    mkdir -p "$VM_CACHE"
    cp "$work"/x/boot/vmlinuz-* "$VM_CACHE/vmlinuz"
    find "$work/x/lib/modules" -name uinput.ko -exec cp {} "$VM_CACHE/uinput.ko" \;
    find "$work/x/lib/modules" -name evdev.ko -exec cp {} "$VM_CACHE/evdev.ko" \;
    echo "$vm_image" > "$VM_CACHE/image"
  else
    echo "install-deps: could not download $vm_image; the uinput VM tests will be skipped" >&2
  fi
fi
