#!/bin/sh
# Installs component $2 (default zul) of build tree $1 into a scratch folder
# and runs systemd-analyze verify on its unit $3 (default zul@.service), with
# ExecStart pointed at the staged program and man page $4 (default zul.8.gz)
# looked up there. Any message fails the test.
set -eu
build=$1
component=${2:-zul}
name=${3:-zul@.service}
page=${4:-zul.8.gz}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --component "$component" >/dev/null
unit=$(find "$stage" -name "$name")
test -n "$unit" || { echo "$name not installed"; exit 1; }
bin=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
test -x "$stage$bin" || { echo "ExecStart names $bin, not installed"; exit 1; }
mkdir "$stage/units"
sed "s|^ExecStart=$bin |ExecStart=$stage$bin |" "$unit" > "$stage/units/$name"
man=$(find "$stage" -name "$page")
out=$(MANPATH="$(dirname "$(dirname "$man")")" systemd-analyze verify "$stage/units/$name" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "$name verified"
