#!/usr/bin/env bash
# Builds the libarchive the RAR unpacker links against, once per machine.
#
# Debian 12's libarchive (3.6.2) unpacks some large RAR 4 entries with normal
# or best compression wrongly: an LZSS block that ends inside a filter window
# loses data and the entry ends with a CRC error. The fault is fixed from
# libarchive 3.7.4 on, which is Debian 13's version. This script fetches
# Debian 13's source package through apt (a deb-src entry of its own, read by
# these apt calls only, so the machine's package lists stay Debian 12's),
# builds the static library with only what the RAR readers need, and installs
# it into a cache keyed by the source package's version. A later run finds
# the cache and does nothing; CMake looks for the library there
# (LODRA_LIBARCHIVE_ROOT, see the top-level CMakeLists.txt) and checks the
# fix at configure time.
#
# The cache: $LODRA_LIBARCHIVE_CACHE, else /var/cache/lodra/libarchive when
# writable, else ${XDG_CACHE_HOME:-~/.cache}/lodra/libarchive. Each build goes
# into <cache>/<version>/ and <cache>/current points at the newest finished one.
set -euo pipefail

MIN_UPSTREAM=3.7.4

if [ -n "${LODRA_LIBARCHIVE_CACHE:-}" ]; then
  cache=$LODRA_LIBARCHIVE_CACHE
elif mkdir -p /var/cache/lodra/libarchive 2>/dev/null && [ -w /var/cache/lodra/libarchive ]; then
  cache=/var/cache/lodra/libarchive
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/lodra/libarchive
fi
mkdir -p "$cache"

# A finished build stays usable: no network, no work.
if [ -f "$cache/current/.complete" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# dpkg-source unpacks the source package; the build needs a C compiler, CMake
# and zlib (for its CRC-32), which the project installs anyway.
need=()
for p in dpkg-dev cmake ninja-build build-essential zlib1g-dev; do
  case "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" in
    *"install ok installed"*) ;;
    *) need+=("$p") ;;
  esac
done
if ((${#need[@]})); then
  $SUDO apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lodra-libarchive.XXXXXX")
trap 'rm -rf "$work"' EXIT

# apt state of our own: the source list, the package lists it fetches and the
# download go into the work folder and vanish with it.
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
cat >"$work/apt/trixie-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(
  -o "Dir::Etc::sourcelist=$work/apt/trixie-src.sources"
  -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
  -o "APT::Sandbox::User=root"
)
echo "build-libarchive: fetching Debian 13's libarchive source"
apt-get "${apt_opts[@]}" update -q >/dev/null
version=$(apt-cache "${apt_opts[@]}" showsrc libarchive | sed -n 's/^Version: //p' | sort -V | tail -n1)
if [ -z "$version" ]; then
  echo "build-libarchive: no libarchive source package found" >&2
  exit 1
fi
upstream=${version#*:}
upstream=${upstream%%-*}
if [ "$(printf '%s\n%s\n' "$MIN_UPSTREAM" "$upstream" | sort -V | head -n1)" != "$MIN_UPSTREAM" ]; then
  echo "build-libarchive: source version $version is older than $MIN_UPSTREAM" >&2
  exit 1
fi

prefix=$cache/$version
if [ ! -f "$prefix/.complete" ]; then
  (cd "$work" && apt-get "${apt_opts[@]}" source -q "libarchive=$version" >/dev/null)
  src=$(find "$work" -maxdepth 1 -type d -name 'libarchive-*' | head -n1)
  echo "build-libarchive: building $version into $prefix"
  rm -rf "$prefix"
  # Only the library: no programs, tests or documents; no compression
  # libraries beyond zlib, no crypto, ACL or xattr support.
  cmake -S "$src" -B "$work/build" -G Ninja -Wno-dev \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_UNZIP=OFF \
    -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_CNG=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_ICONV=ON -DENABLE_WERROR=OFF \
    -DENABLE_COVERAGE=OFF -DENABLE_INSTALL=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" --target archive_static -j "$(nproc)" >"$work/build.log" 2>&1 ||
    { tail -n 50 "$work/build.log" >&2; exit 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  lib=$(find "$work/build" -name 'libarchive*.a' | head -n1)
  cp "$lib" "$prefix/lib/libarchive.a"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
  echo "$version" >"$prefix/.complete"
fi
ln -sfn "$version" "$cache/current.new"
mv -T "$cache/current.new" "$cache/current"
echo "build-libarchive: using $prefix"
