#!/bin/sh
# The README's two commands, `./make.sh run` and `./make.sh test`, on any Debian 12,
# also a minimal one that has no make yet: installs make when it is missing, then runs
# the Makefile's target, which installs everything else (scripts/install-deps.sh).
# Runs as root, or as a user who may use sudo. Where make is installed, `make run` and
# `make test` do the same.
set -eu
cd "$(dirname "$0")"

if ! command -v make >/dev/null 2>&1; then
  echo "make.sh: installing make"
  if [ "$(id -u)" -eq 0 ]; then
    sudo=""
  elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
  else
    echo "make.sh: make is missing; run this as root or install sudo" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends make
fi
exec make "$@"
