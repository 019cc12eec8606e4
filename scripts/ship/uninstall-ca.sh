#!/bin/sh
# Takes the Harrowbay CA out of the system store and the current user's NSS database again.
# Safe to run again.
set -eu

name="Harrowbay CA"
system_dir=${HARROWBAY_SYSTEM_CA_DIR:-/usr/local/share/ca-certificates}
target="$system_dir/harrowbay-ca.crt"
nssdb="$HOME/.pki/nssdb"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if [ -e "$target" ]; then
  as_root rm -f "$target"
  if command -v update-ca-certificates >/dev/null 2>&1; then
    as_root update-ca-certificates --fresh >/dev/null
  fi
  echo "System store: removed $target and updated the trust store."
else
  echo "System store: not installed, nothing to remove."
fi

if [ -d "$nssdb" ] && command -v certutil >/dev/null 2>&1; then
  removed=no
  while certutil -d "sql:$nssdb" -L -n "$name" >/dev/null 2>&1; do
    certutil -d "sql:$nssdb" -D -n "$name"
    removed=yes
  done
  if [ "$removed" = yes ]; then
    echo "NSS database: removed from $nssdb."
  else
    echo "NSS database: not installed, nothing to remove."
  fi
fi
