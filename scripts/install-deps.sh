#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Idempotent: asks dpkg-query what is missing and installs only that, so a
# machine that has everything needs no network.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # the map file beside each program (cmake/lodra_map_file.py reads nm's output and the ELF headers)
  python3 binutils
  clang libclang-rt-14-dev clang-format
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  # local database with a password (library, and the command-line tool the tests use)
  libsqlcipher-dev sqlcipher
  # DES-CBC and Base64
  nettle-dev
  # RAR volumes
  libarchive-dev
  # zip entries
  zlib1g-dev
  # XML files
  libpugixml-dev
  # SOCKS5 proxy for the UDP association tests
  dante-server
  # HTTP and HTTPS; DES for the maker's simulator (run with Debian's /usr/bin/python3)
  libcurl4-openssl-dev python3-cryptography
  # windows, drawing and web pages (Qt 6), X11, CJK text, the X server of the x11 tests, JPEG and PNG
  qt6-base-dev qt6-webengine-dev libxcb1-dev fonts-wqy-microhei xvfb xauth libjpeg62-turbo-dev libpng-dev
  # the reference side of the loopback transfer benchmark (bench/p2p_reference.py)
  python3-libtorrent
  # injected input (XTest) and a tray host for the x11 tests
  libxcb-xtest0-dev trayer
  # JSON of the page calls and the maker's answers (header-only)
  nlohmann-json3-dev
  # the HTTP proxy of the connectivity tests
  tinyproxy
)

# libarchive with the RAR fixes of 3.7.4, built once into a cache (Debian 12's is 3.6.2).
"$(dirname "$0")/build-libarchive.sh"

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing+=("$p") ;;
  esac
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
