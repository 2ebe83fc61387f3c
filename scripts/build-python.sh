#!/usr/bin/env bash
# Builds the free-threaded CPython 3.14 (python3.14t) that quenzal needs and
# installs it under PREFIX (default /opt/python3.14t, or $PYTHON314T_PREFIX).
# Does nothing when PREFIX/bin/python3.14t already runs with the GIL
# disabled; safe to call from several shells at once (a lock beside PREFIX).
#
#   scripts/build-python.sh [PREFIX]        prints the interpreter's path
#   scripts/build-python.sh --tsan [PREFIX] the same interpreter built with
#                                           ThreadSanitizer (default PREFIX
#                                           /opt/python3.14t-tsan), for the
#                                           Python tests of a TSan-built module
#
# The source tarball, in this order: $PYTHON_SRC_TARBALL; Python-3.14.7.tar.xz
# in ../shared/toolchain/ beside this checkout where that exists; else the
# official release, downloaded over HTTPS from python.org. Whatever its
# origin, the tarball must match the release's published SHA-256 below before
# it is unpacked.
set -euo pipefail

version=3.14.7
sha256=29585a2a5265f4e2f70781b5b74ba9b8d1ab684ca57163d0304bd5d232d18c9c
url="https://www.python.org/ftp/python/$version/Python-$version.tar.xz"

variant=""
if [ "${1:-}" = "--tsan" ]; then
  variant=tsan; shift
  # ThreadSanitizer's shadow memory needs a fixed address layout on newer
  # kernels: build, install and check with address randomisation off.
  if [ -z "${BUILD_PYTHON_NORAND:-}" ] && command -v setarch >/dev/null; then
    BUILD_PYTHON_NORAND=1 exec setarch "$(uname -m)" -R "$(readlink -f "$0")" --tsan "$@"
  fi
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
if [ "$variant" = tsan ]; then
  prefix="${1:-${PYTHON314T_TSAN_PREFIX:-/opt/python3.14t-tsan}}"
else
  prefix="${1:-${PYTHON314T_PREFIX:-/opt/python3.14t}}"
fi
py="$prefix/bin/python3.14t"
say() { printf 'build-python: %s\n' "$*" >&2; }

ready() {
  [ -x "$py" ] && "$py" -c 'import sys, sysconfig, ssl, zlib, ctypes
assert sys.version_info[:2] == (3, 14)
assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1
assert ("-fsanitize=thread" in (sysconfig.get_config_var("CONFIG_ARGS") + sysconfig.get_config_var("PY_CFLAGS"))
        or "with-thread-sanitizer" in sysconfig.get_config_var("CONFIG_ARGS")) == ("'"$variant"'" == "tsan")' >/dev/null 2>&1
}

if ready; then echo "$py"; exit 0; fi

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if ready; then echo "$py"; exit 0; fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# Headers the standard library's extension modules need (ssl for pip, zlib, ctypes...).
need=()
for p in build-essential pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev \
         libsqlite3-dev libreadline-dev uuid-dev xz-utils ca-certificates curl; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  say "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >&2 && $sudo apt-get install -y -qq "${need[@]}" >&2
fi

# The plain free-threaded interpreter of the same release, if one runs: the
# byte-code it writes is the sanitized interpreter's own (same compiler, same
# magic number).
plain_python() {
  local p
  for p in "${PYTHON314T:-}" "$(command -v python3.14t 2>/dev/null || true)" /opt/python3.14t/bin/python3.14t; do
    if [ -n "$p" ] && [ -x "$p" ] && "$p" -c 'import sys, sysconfig
assert sys.version_info[:3] == (3, 14, '"${version##*.}"')
assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1
assert "with-thread-sanitizer" not in sysconfig.get_config_var("CONFIG_ARGS")' 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

tarball="${PYTHON_SRC_TARBALL:-}"
if [ -z "$tarball" ] && [ -f "$root/../shared/toolchain/Python-$version.tar.xz" ]; then
  tarball="$root/../shared/toolchain/Python-$version.tar.xz"
fi
if [ -z "$tarball" ]; then
  say "downloading $url"
  tarball="$work/Python-$version.tar.xz"
  curl --proto '=https' --tlsv1.2 -fsSL -o "$tarball" "$url"
fi
got="$(sha256sum "$tarball" | cut -d' ' -f1)"
if [ "$got" != "$sha256" ]; then
  say "$tarball has SHA-256 $got, not the published $sha256 of Python $version: refused"
  exit 1
fi

say "building CPython $version (free-threaded${variant:+, $variant}) into $prefix; this takes a few minutes"
tar -xf "$tarball" -C "$work"
src="$work/Python-$version"
cd "$src"
extra=(--with-ensurepip=install)
opt=()
# The sanitized interpreter only runs tests: leave the standard library's own
# tests out (compiling them under ThreadSanitizer is most of the install's time),
# and pip too (the tests' packages are installed by the plain interpreter). Its
# debug information is line tables only: reports still name file and line, and
# the compiler takes about a third less time.
if [ "$variant" = tsan ]; then
  extra=(--with-thread-sanitizer --disable-test-modules --with-ensurepip=no)
  opt=(OPT="-g1 -O3 -Wall")
fi
step() {  # name, log, command...: runs one step, says how long it took
  local name="$1" log="$2" start=$SECONDS
  shift 2
  "$@" >"$log" 2>&1 || { tail -60 "$log" >&2; say "$name failed"; exit 1; }
  say "$name took $((SECONDS - start)) s"
}
step configure "$work/configure.log" env "${opt[@]}" ./configure --disable-gil "${extra[@]}" --prefix="$prefix"
if [ "$variant" = tsan ]; then
  # `make install` byte-compiles the standard library at three optimisation
  # levels; under ThreadSanitizer that takes minutes of both processors. The
  # plain interpreter of the same release writes the same files in seconds.
  plain="$(plain_python)"
  if [ -n "$plain" ]; then
    sed -i "s|\$(PYTHON_FOR_BUILD) -Wi \$(DESTDIR)\$(LIBDEST)/compileall.py|$plain -Wi \$(DESTDIR)\$(LIBDEST)/compileall.py|" Makefile
  fi
fi
step make "$work/make.log" make -j"$(nproc)"
step "make install" "$work/install.log" $sudo make install
ready || { say "the installed interpreter failed its check"; exit 1; }
echo "$py"
