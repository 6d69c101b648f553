#!/usr/bin/env bash
# The installed tree as a host sees it. Installs the built tree into a
# temporary prefix; checks SONAME, RUNPATH and that no installed file names
# the build or source folders; builds the examples against the prefix with
# pkg-config and with find_package and runs them and kvx on a generated file,
# checking that nothing is loaded from the build tree; loads a plug-in of a
# folder of its own through KVX_PLUGIN_PATH and skips a relative and a
# world-writable folder; makes the .deb, lists it and runs kvx from it
# unpacked into a temporary root.
#   install_test.sh BUILD_DIR SOURCE_DIR CMAKE CPACK
set -uo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
cmake=$3
cpack=$4

tmp=$(mktemp -d /tmp/kvxinstall.XXXXXX)
trap 'chmod -R u+w "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Runs a command; on failure shows its output and counts the failure.
run() {
  local what=$1
  shift
  if ! "$@" >"$tmp/out" 2>&1; then
    fail "$what: $*"
    sed 's/^/    /' "$tmp/out" >&2
    return 1
  fi
}
# Fails unless file $2 holds a line matching the extended regex $3.
expect_line() {
  if ! grep -Eq -- "$3" "$2"; then
    fail "$1: no line matching '$3' in:"
    sed 's/^/    /' "$2" >&2
  fi
}
reject_line() {
  if grep -Eq -- "$3" "$2"; then
    fail "$1: a line matches '$3' in:"
    sed 's/^/    /' "$2" >&2
  fi
}

# --- install --------------------------------------------------------------
prefix=$tmp/prefix
run "install" "$cmake" --install "$build" --prefix "$prefix" || exit 1
libdir=$(find "$prefix" -name 'libkorvexu.so.1' -printf '%h\n' | head -1)
[ -n "$libdir" ] || { echo "FAIL: no libkorvexu.so.1 under $prefix" >&2; exit 1; }
plugins=$libdir/korvex-1/plugins

for f in "$libdir/libkorvexu.so.1.0.0" "$libdir/korvex-1/libpellax.so" \
  "$prefix/bin/kvx" "$prefix/include/korvex/korvex.h" "$prefix/include/korvex/korvex.hpp" \
  "$libdir/pkgconfig/korvex.pc" "$libdir/cmake/korvex/korvexConfig.cmake" \
  "$prefix/share/man/man1/kvx.1" "$prefix/share/bash-completion/completions/kvx" \
  "$plugins/posixio.kvx" "$plugins/kxf.kvx" "$plugins/heapmem.kvx" "$plugins/queuecom.kvx" \
  "$plugins/rawfile.kvx"; do
  [ -e "$f" ] || fail "not installed: ${f#$prefix/}"
done
[ "$(readlink "$libdir/libkorvexu.so")" = libkorvexu.so.1 ] || fail "libkorvexu.so -> libkorvexu.so.1"
[ "$(readlink "$libdir/libkorvexu.so.1")" = libkorvexu.so.1.0.0 ] ||
  fail "libkorvexu.so.1 -> libkorvexu.so.1.0.0"
# Nothing generic in LIBDIR: the library, its symlinks and folders only.
for f in "$libdir"/*; do
  case ${f##*/} in
    libkorvexu.so | libkorvexu.so.1 | libkorvexu.so.1.0.0 | korvex-1 | pkgconfig | cmake) ;;
    *) fail "unexpected in LIBDIR: ${f##*/}" ;;
  esac
done

readelf -d "$libdir/libkorvexu.so.1.0.0" >"$tmp/dyn"
expect_line "SONAME" "$tmp/dyn" 'SONAME.*\[libkorvexu\.so\.1\]'
# Every installed ELF file: RUNPATH only $ORIGIN-relative; no file at all
# names the build or the source folder.
while IFS= read -r f; do
  if readelf -h "$f" >/dev/null 2>&1; then
    readelf -d "$f" | grep -E 'RUNPATH|RPATH' >"$tmp/rp"
    while IFS= read -r line; do
      paths=${line##*[}
      paths=${paths%]*}
      IFS=: read -ra parts <<<"$paths"
      for p in "${parts[@]}"; do
        case $p in
          '$ORIGIN' | '$ORIGIN/'*) ;;
          *) fail "${f#$prefix/}: RUNPATH entry $p" ;;
        esac
      done
    done <"$tmp/rp"
  fi
  if grep -qF -e "$build" -e "$source" "$f"; then fail "${f#$prefix/} names $build or $source"; fi
done < <(find "$prefix" -type f)

# --- the README's host is examples/host.c -----------------------------------
sed -n '/^```c$/,/^```$/p' "$source/README.md" | sed '1d;$d' >"$tmp/readme_host.c"
cmp -s "$tmp/readme_host.c" "$source/examples/host.c" ||
  fail "the README's host program differs from examples/host.c"

# --- build the examples against the prefix ----------------------------------
export PKG_CONFIG_PATH=$libdir/pkgconfig
ex=$tmp/examples
mkdir -p "$ex"
pc_libdir=$(pkg-config --variable=libdir korvex)
[ "$(pkg-config --variable=pluginsdir korvex)" = "$plugins" ] ||
  fail "pluginsdir $(pkg-config --variable=pluginsdir korvex), expected $plugins"
# shellcheck disable=SC2046
run "host.c with pkg-config" cc -std=c11 -Wall -Wextra -Werror "$source/examples/host.c" \
  $(pkg-config --cflags --libs korvex) -Wl,-rpath,"$pc_libdir" -o "$ex/host_pc"
# shellcheck disable=SC2046
run "host.cpp with pkg-config" c++ -std=c++20 -Wall -Wextra -Werror "$source/examples/host.cpp" \
  $(pkg-config --cflags --libs korvex) -Wl,-rpath,"$pc_libdir" -o "$ex/host_cpp_pc"
# shellcheck disable=SC2046
run "extra plug-in with pkg-config" cc -std=c11 -shared -fPIC -fvisibility=hidden -Wall -Wextra \
  -Werror "$source/tests/install/extra_plugin.c" $(pkg-config --cflags korvex) \
  -o "$tmp/extra.kvx"
run "find_package configure" "$cmake" -S "$source/examples" -B "$ex/cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
expect_line "find_package" "$tmp/out" "korvex 1\.0\.0, plug-ins in $plugins"
run "find_package build" "$cmake" --build "$ex/cmake"

# --- run them; nothing may come from the build tree -------------------------
# Every object the dynamic loader maps (libraries, dlopen'ed plug-ins) is
# listed by LD_DEBUG=files; none may lie in the build or source folders.
unset KVX_PLUGIN_PATH LD_LIBRARY_PATH
kvx=$prefix/bin/kvx
sample=$tmp/sample.kxf
frames=40
streams=3
size=5000
run "kvx gen" "$kvx" gen "$sample" --frames $frames --streams $streams --object-size $size
check_loads() {
  local what=$1
  shift
  LD_DEBUG=files LD_DEBUG_OUTPUT=$tmp/ld "$@" >"$tmp/out" 2>&1
  local rc=$?
  if [ $rc -ne 0 ]; then
    fail "$what exited with $rc"
    sed 's/^/    /' "$tmp/out" >&2
  fi
  if cat "$tmp"/ld.* | grep -F -e "$build" -e "$source" >"$tmp/ldhits"; then
    fail "$what loaded from the build or source tree:"
    sed 's/^/    /' "$tmp/ldhits" >&2
  fi
  if ! cat "$tmp"/ld.* | grep -qF "$plugins/posixio.kvx"; then
    fail "$what did not load posixio.kvx from $plugins"
  fi
  rm -f "$tmp"/ld.*
}
bytes=$((frames * streams * size))
for host in "$ex/host_pc" "$ex/cmake/host"; do
  check_loads "${host#$tmp/}" "$host" "$sample"
  expect_line "${host#$tmp/}" "$tmp/out" "^$bytes bytes, last error 0$"
done
for host in "$ex/host_cpp_pc" "$ex/cmake/host_cpp"; do
  check_loads "${host#$tmp/}" "$host" "$sample"
  for ((s = 0; s < streams; s++)); do
    expect_line "${host#$tmp/}" "$tmp/out" \
      "^stream $s: $frames objects, $((frames * size)) bytes, CRC-32 checked$"
  done
done
# A flipped byte of an object (the objects follow the 64-byte header) is
# found by the C++ host.
cp "$sample" "$tmp/bad.kxf"
printf '\xa5' | dd of="$tmp/bad.kxf" bs=1 seek=$((64 + size + 17)) conv=notrunc status=none
if "$ex/cmake/host_cpp" "$tmp/bad.kxf" >"$tmp/out" 2>&1; then
  fail "host_cpp accepted a corrupted file"
fi
expect_line "host_cpp on a corrupted file" "$tmp/out" "CRC-32 [0-9a-f]{8}, expected"
check_loads "kvx read" "$kvx" read "$sample" --verify

# --- kvx --version and kvx plugins -------------------------------------------
run "kvx --version" "$kvx" --version
expect_line "kvx --version" "$tmp/out" '^kvx 1\.0\.0, library 1\.0\.0'
expect_line "kvx --version" "$tmp/out" 'io_uring'
expect_line "kvx --version" "$tmp/out" 'posixio.kvx +1\.0\.0'
run "kvx plugins" "$kvx" plugins
for m in posixio kxf heapmem queuecom rawfile; do
  expect_line "kvx plugins" "$tmp/out" "$plugins/$m\.kvx"
done
run "kvx plugins --json" "$kvx" plugins --json
expect_line "kvx plugins --json" "$tmp/out" '"kind": ?"FORMAT", ?"id": ?"[0-9a-f-]{36}", ?"name": ?"kxf"'

# --- KVX_PLUGIN_PATH ---------------------------------------------------------
mkdir -p "$tmp/own" "$tmp/open"
cp "$tmp/extra.kvx" "$tmp/own/extra.kvx"
cp "$tmp/extra.kvx" "$tmp/open/extra2.kvx"
chmod 0777 "$tmp/open"
cp "$plugins/rawfile.kvx" "$tmp/own/rawfile.kvx" # a second rawfile: its provider is shadowed
# The own folder twice: its modules are still loaded once.
export KVX_PLUGIN_PATH="relative/plugins:$tmp/open:$tmp/own:$tmp/own/"
LD_DEBUG=files LD_DEBUG_OUTPUT=$tmp/ld "$kvx" plugins >"$tmp/out" 2>"$tmp/err"
rc=$?
[ $rc -eq 0 ] || fail "kvx plugins with KVX_PLUGIN_PATH exited with $rc"
expect_line "KVX_PLUGIN_PATH" "$tmp/out" "$tmp/own/extra\.kvx"
expect_line "KVX_PLUGIN_PATH" "$tmp/out" "extra-com"
expect_line "KVX_PLUGIN_PATH" "$tmp/out" "0\.1\.0 extra"
reject_line "KVX_PLUGIN_PATH" "$tmp/out" "extra2\.kvx"
expect_line "relative folder" "$tmp/err" "KVX: plug-in folder 'relative/plugins' is not an absolute path, skipped"
expect_line "world-writable folder" "$tmp/err" "KVX: plug-in folder '$tmp/open/' is writable by other users, skipped"
expect_line "duplicate provider" "$tmp/err" "KVX: .*rawfile.* '$tmp/own/rawfile\.kvx' .*first registered"
n=$(cat "$tmp"/ld.* | grep -c "calling init: $tmp/own/extra.kvx")
[ "$n" = 1 ] || fail "$tmp/own/extra.kvx initialised $n times, expected once"
rm -f "$tmp"/ld.*
unset KVX_PLUGIN_PATH

# --- the .deb ------------------------------------------------------------------
run "cpack" "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg"
deb=$(find "$tmp/pkg" -maxdepth 1 -name '*.deb' | head -1)
if [ -z "$deb" ]; then
  fail "no .deb made"
else
  dpkg-deb -c "$deb" >"$tmp/list"
  for f in 'usr/bin/kvx' 'usr/lib/libkorvexu.so.1.0.0' 'usr/lib/libkorvexu.so.1 -> ' \
    'usr/lib/korvex-1/libpellax.so' 'usr/lib/korvex-1/plugins/posixio.kvx' \
    'usr/lib/korvex-1/plugins/kxf.kvx' 'usr/include/korvex/korvex.h' \
    'usr/include/korvex/korvex.hpp' 'usr/lib/pkgconfig/korvex.pc' \
    'usr/lib/cmake/korvex/korvexConfig.cmake' 'usr/share/man/man1/kvx.1' \
    'usr/share/doc/korvex/LICENSE'; do
    grep -qF "./$f" "$tmp/list" || fail "dpkg-deb -c lists no ./$f"
  done
  dpkg-deb -f "$deb" Package Version >"$tmp/fields"
  expect_line ".deb fields" "$tmp/fields" '^Package: korvex$'
  expect_line ".deb fields" "$tmp/fields" '^Version: 1\.0\.0$'
  root=$tmp/root
  run "dpkg -x" dpkg -x "$deb" "$root"
  grep -q "prefix=/usr$" "$root/usr/lib/pkgconfig/korvex.pc" || fail ".deb korvex.pc prefix is not /usr"
  run "unpacked kvx --version" "$root/usr/bin/kvx" --version
  expect_line "unpacked kvx --version" "$tmp/out" '^kvx 1\.0\.0, library 1\.0\.0'
  LD_DEBUG=files LD_DEBUG_OUTPUT=$tmp/ld "$root/usr/bin/kvx" plugins >"$tmp/out" 2>&1 ||
    fail "unpacked kvx plugins"
  expect_line "unpacked kvx plugins" "$tmp/out" "$root/usr/lib/korvex-1/plugins/kxf\.kvx"
  if cat "$tmp"/ld.* | grep -F -e "$build" -e "$prefix" >"$tmp/ldhits"; then
    fail "unpacked kvx loaded from outside the unpacked root:"
    sed 's/^/    /' "$tmp/ldhits" >&2
  fi
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed tree, examples, plug-in path and package: all checks passed"
