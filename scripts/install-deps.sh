#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Idempotent: asks dpkg-query what is missing and installs only that, so a
# machine that has everything needs no network.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # the compiler cache of the builds (its cache lives outside the clone: cmake/ccache.cmake)
  ccache
  # the map file beside each program (cmake/lodra_map_file.py reads nm's output and the ELF headers)
  python3 binutils
  clang libclang-rt-14-dev clang-format
  # the linker of every program (CMakeLists.txt)
  lld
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
  # the network lab's namespaces, links and routers (tests/netlab, as root)
  iproute2 nftables
  # the browser bridge's scheme handler (xdg-open, xdg-mime)
  xdg-utils
  # the e2e tests read the clipboard of their X server
  xclip
)

# libarchive with the RAR fixes of 3.7.4, built once into a cache (Debian 12's is 3.6.2).
"$(dirname "$0")/build-libarchive.sh"

# The Flash movie player (npm @ruffle-rs/ruffle), pinned by version and by the
# SHA-512 of its package, unpacked once per machine into a cache; the build
# copies it into the program folder (bin/Flash/ruffle/). A cache that holds
# the version already needs no network. The cache: $LODRA_RUFFLE_CACHE, else
# /var/cache/lodra/ruffle when writable, else ~/.cache/lodra/ruffle; each
# version goes into <cache>/<version>/ and <cache>/current points at it.
RUFFLE_VERSION=0.6.0
RUFFLE_SHA512=3f65f5cc310d06888bb766633dcb14cda0f1a11edf545d9ed54fdb8bb85b2004048e4ca4c658d2a06f0081bcb01ef9555732fd639b4864c46a0f0226df58e03c
if [ -n "${LODRA_RUFFLE_CACHE:-}" ]; then
  ruffle_cache=$LODRA_RUFFLE_CACHE
elif mkdir -p /var/cache/lodra/ruffle 2>/dev/null && [ -w /var/cache/lodra/ruffle ]; then
  ruffle_cache=/var/cache/lodra/ruffle
else
  ruffle_cache=${XDG_CACHE_HOME:-$HOME/.cache}/lodra/ruffle
fi
if [ ! -f "$ruffle_cache/$RUFFLE_VERSION/.complete" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: installing npm"
    npm_sudo=""
    if [ "$(id -u)" -ne 0 ]; then npm_sudo="sudo"; fi
    $npm_sudo apt-get update -q
    $npm_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
  fi
  mkdir -p "$ruffle_cache"
  ruffle_work=$(mktemp -d "${TMPDIR:-/tmp}/lodra-ruffle.XXXXXX")
  echo "install-deps: fetching @ruffle-rs/ruffle $RUFFLE_VERSION"
  (cd "$ruffle_work" && npm pack --silent "@ruffle-rs/ruffle@$RUFFLE_VERSION" >/dev/null)
  ruffle_tgz=$ruffle_work/ruffle-rs-ruffle-$RUFFLE_VERSION.tgz
  if ! echo "$RUFFLE_SHA512  $ruffle_tgz" | sha512sum -c --status; then
    echo "install-deps: the @ruffle-rs/ruffle $RUFFLE_VERSION package does not match its pinned SHA-512" >&2
    rm -rf "$ruffle_work"
    exit 1
  fi
  mkdir -p "$ruffle_work/unpacked"
  tar -xzf "$ruffle_tgz" -C "$ruffle_work/unpacked" --no-same-owner --no-same-permissions
  rm -rf "$ruffle_cache/$RUFFLE_VERSION"
  mv -T "$ruffle_work/unpacked/package" "$ruffle_cache/$RUFFLE_VERSION"
  echo "$RUFFLE_VERSION" >"$ruffle_cache/$RUFFLE_VERSION/.complete"
  rm -rf "$ruffle_work"
fi
if [ "$(readlink "$ruffle_cache/current" 2>/dev/null || true)" != "$RUFFLE_VERSION" ]; then
  ln -sfn "$RUFFLE_VERSION" "$ruffle_cache/current.new"
  mv -T "$ruffle_cache/current.new" "$ruffle_cache/current"
fi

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
