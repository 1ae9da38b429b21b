#!/bin/sh
# Installs the zul component of build tree $1 into a scratch folder and runs
# systemd-analyze verify on its zul@.service, with ExecStart pointed at the
# staged zul and man pages looked up there. Any message fails the test.
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --component zul >/dev/null
unit=$(find "$stage" -name 'zul@.service')
test -n "$unit" || { echo "zul@.service not installed"; exit 1; }
bin=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
test -x "$stage$bin" || { echo "ExecStart names $bin, not installed"; exit 1; }
mkdir "$stage/units"
sed "s|^ExecStart=$bin |ExecStart=$stage$bin |" "$unit" > "$stage/units/zul@.service"
man=$(find "$stage" -name zul.8.gz)
out=$(MANPATH="$(dirname "$(dirname "$man")")" systemd-analyze verify "$stage/units/zul@.service" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "zul@.service verified"
