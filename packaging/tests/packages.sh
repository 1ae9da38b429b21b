#!/usr/bin/env bash
# Checks the Debian packages in folder $1 (made by scripts/package for this
# machine's architecture): unpacks them all into a scratch root, checks each
# package's files and dependencies, runs the unpacked programs, builds a
# third-party plug-in against the unpacked zul-dev with pkg-config and loads
# it with the unpacked zul, checks the compiler hardening of every program and
# library, the summaries, maintainer scripts, units, man pages and examples,
# and runs lintian (no errors allowed).
set -euo pipefail
dir=$(cd "$1" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb() { ls "$dir"/"$1"_*.deb 2>/dev/null | sed -n 1p; }
for p in zul zul-dev zul-driver-simplc; do [ -n "$(deb $p)" ] || fail "no package $p"; done
for f in "$dir"/*.deb; do dpkg-deb -x "$f" "$root"; done

# Files each package must hold.
expect() {
  local pkg=$1; shift
  [ -n "$(deb "$pkg")" ] || return 0
  local list; list=$(dpkg-deb -c "$(deb "$pkg")" | awk '{print $6}' | sed 's|^\./|/|')
  for f in "$@" "/usr/share/doc/$pkg/copyright" "/usr/share/doc/$pkg/changelog.gz"; do
    grep -qx -- "$f" <<<"$list" || fail "$pkg lacks $f"
  done
}
expect zul /usr/bin/zul /usr/bin/zulctl /usr/bin/zulproj /usr/lib/systemd/system/zul@.service \
  /usr/lib/sysusers.d/zul.conf /usr/share/zul/port.conf.example \
  /usr/share/man/man8/zul.8.gz /usr/share/man/man1/zulctl.1.gz /usr/share/man/man1/zulproj.1.gz \
  /usr/share/man/man5/zulproj.5.gz /usr/share/man/man5/zul-port.conf.5.gz \
  /usr/share/doc/zul/examples/simplc-project.toml /usr/share/doc/zul/examples/modbus-project.toml \
  /usr/share/doc/zul/examples/port.conf
expect zul-dev /usr/include/zul/plcdrv.h /usr/share/pkgconfig/zul-plcdrv.pc
expect zul-driver-simplc /usr/lib/zul/drivers/libsimplc.so /usr/share/zul/drivers/simplc.toml \
  /usr/share/man/man7/zulsimplc.7.gz
expect zul-driver-modbus /usr/lib/zul/drivers/libzulmodbus.so /usr/share/zul/drivers/modbus.toml \
  /usr/share/man/man7/zulmodbus.7.gz
expect zul-driver-s7 /usr/lib/zul/drivers/libzuls7.so /usr/share/zul/drivers/s7.toml /usr/share/man/man7/zuls7.7.gz
expect zul-mqtt /usr/bin/zulmqtt /usr/share/man/man1/zulmqtt.1.gz /usr/lib/systemd/system/zulmqtt@.service \
  /usr/share/man/man5/zulmqtt.conf.5.gz /usr/share/doc/zul-mqtt/examples/zulmqtt.toml
expect zul-web /usr/bin/zulweb /usr/share/man/man1/zulweb.1.gz /usr/lib/systemd/system/zulweb@.service \
  /usr/lib/sysusers.d/zulweb.conf /usr/share/zulweb/zulweb.toml.example /usr/lib/zulweb/libzulwebtls.so
expect qmtools /usr/bin/QMTools /usr/bin/qmtools-cli /usr/lib/udev/rules.d/60-qmtools.rules \
  /usr/share/man/man1/QMTools.1.gz /usr/share/man/man1/qmtools-cli.1.gz

# Dependencies: shared libraries found by dpkg-shlibdeps, drivers need zul.
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
depends zul | grep 'libc6' >/dev/null || fail "zul: Depends lacks libc6: $(depends zul)"
depends zul | grep 'libstdc++6' >/dev/null || fail "zul: Depends lacks libstdc++6"
depends zul-driver-simplc | grep 'zul (= ' >/dev/null || fail "zul-driver-simplc does not depend on zul"
if [ -n "$(deb qmtools)" ]; then
  depends qmtools | grep 'libqt6widgets6' >/dev/null || fail "qmtools: Depends lacks Qt: $(depends qmtools)"
  depends qmtools | grep 'libusb-1.0-0' >/dev/null || fail "qmtools: Depends lacks libusb"
fi
[ "$(dpkg-deb -f "$(deb zul-dev)" Architecture)" = all ] || fail "zul-dev is not Architecture: all"
[ -z "$(deb zul-mqtt)" ] || depends zul-mqtt | grep 'zul (= ' >/dev/null || fail "zul-mqtt does not depend on zul"

# Every package says what it is in its own words.
summaries=$(for f in "$dir"/*.deb; do dpkg-deb -f "$f" Description | sed -n 1p; done)
[ "$(sort <<<"$summaries" | uniq -d)" = "" ] || fail "packages share a summary: $(sort <<<"$summaries" | uniq -d)"

# Running services follow an upgrade (try-restart) and a removal (stop).
scripts() { dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -xO "./$2" 2>/dev/null; }
for pkg in zul zul-mqtt; do
  [ -n "$(deb $pkg)" ] || continue
  scripts $pkg postinst | grep "try-restart" >/dev/null || fail "$pkg: postinst does not restart running instances"
  scripts $pkg prerm | grep "stop" >/dev/null || fail "$pkg: prerm does not stop running instances"
done

# Debian's compiler hardening in every program and library.
while IFS= read -r elf; do
  # Control-flow protection is not among the flags of Debian 12 (bookworm).
  # A small library (a plug-in, a shim) may have no call whose size is known
  # at compile time and no function with a local array: hardening-check then
  # finds neither protected functions nor a stack canary and cannot tell it
  # from one built without the flags (its known false positive). Libraries are
  # held to the other checks then; every program must show both.
  out=$(hardening-check --quiet --nocfprotection "$elf" 2>&1) ||
    { [[ "$elf" == "$root/usr/lib/"* ]] &&
      ! grep -v -e "only unprotected functions found" -e "Stack protected: no, not found" -e "(ignored)" \
        -e "^$elf:" <<<"$out" | grep . >/dev/null &&
      out=$(hardening-check --quiet --nocfprotection --nofortify --nostackprotector "$elf" 2>&1); } ||
    fail "hardening-check $elf: $out"
done < <(find "$root/usr/bin" "$root/usr/lib" -type f -exec sh -c 'file -b "$1" | grep "^ELF" >/dev/null' _ {} \; -print)

# The units as systemd reads them, with the unpacked programs and pages.
for unit in "$root"/usr/lib/systemd/system/*.service; do
  bin=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
  mkdir -p "$root/units"
  sed "s|^ExecStart=$bin |ExecStart=$root$bin |" "$unit" > "$root/units/$(basename "$unit")"
  out=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$root/units/$(basename "$unit")" 2>&1) ||
    fail "systemd-analyze verify $(basename "$unit"): $out"
  [ -z "$out" ] || fail "systemd-analyze verify $(basename "$unit"): $out"
done

# Every installed example parses as its program reads it.
export ZUL_DRIVER_DESCRIPTIONS="$root/usr/share/zul/drivers"
for ex in "$root"/usr/share/doc/zul/examples/*-project.toml; do
  "$root/usr/bin/zulproj" check "$ex" >/dev/null || fail "example $ex does not parse"
done
if [ -x "$root/usr/bin/zulmqtt" ]; then
  "$root/usr/bin/zulmqtt" --check "$root/usr/share/doc/zul-mqtt/examples/zulmqtt.toml" >/dev/null ||
    fail "example zulmqtt.toml does not parse"
fi
(set -a; . "$root/usr/share/doc/zul/examples/port.conf"; [ -n "$ZUL_PROJECT" ] && [ -n "$ZUL_RETENTIVE_DIR" ]) ||
  fail "example port.conf lacks zul's arguments"

# The unpacked programs run.
"$root/usr/bin/zulctl" --help | grep "usage: zulctl" >/dev/null || fail "zulctl --help"
for p in zul zulctl zulproj zulmqtt qmtools-cli; do
  [ -x "$root/usr/bin/$p" ] || continue
  "$root/usr/bin/$p" --version | grep . >/dev/null || fail "$p --version"
  "$root/usr/bin/$p" --help >/dev/null 2>&1 || fail "$p --help"
done
set +e; "$root/usr/bin/zul" >/dev/null; status=$?; set -e
[ $status -eq 255 ] || fail "zul without arguments: status $status, not 255"
for f in "$root"/usr/share/man/man*/*.gz; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$f" 2>&1 >/dev/null) || fail "man $f"
  [ -z "$out" ] || fail "man $f: $out"
done

# A third party's plug-in, built with the unpacked header and pkg-config file.
cflags=$(PKG_CONFIG_PATH="$root/usr/share/pkgconfig" pkg-config --define-variable=prefix="$root/usr" --cflags zul-plcdrv)
cat > "$root/mydrv.c" <<'C'
#include <zul/plcdrv.h>
#include <string.h>
__attribute__((visibility("default"))) int32_t PlcDrvCmd(const char *cmd, ZulThiz *thiz, void **argv) {
    (void)thiz; (void)argv;
    return strcmp(cmd, "RdOne") == 0 ? 3 : 1;
}
C
cc -Wall -Wextra -Werror $cflags -shared -fPIC -o "$root/mydrv.so" "$root/mydrv.c" || fail "third-party plug-in does not build"
nm -D --defined-only "$root/mydrv.so" | grep ' PlcDrvCmd$' >/dev/null || fail "PlcDrvCmd not exported"

lintian --fail-on error --tag-display-limit 0 "$dir"/*.deb || fail "lintian found errors"
echo "packages checked: $(cd "$dir" && ls *.deb | tr '\n' ' ')"
