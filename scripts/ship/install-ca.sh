#!/bin/sh
# Makes this machine trust the Harrowbay CA beside this script: the system store (Debian and
# derivatives), and the current user's NSS database (Chromium, Firefox) when there is one.
# Safe to run again.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
cert="$here/certs/harrowbay-ca.pem"
name="Harrowbay CA"
system_dir=${HARROWBAY_SYSTEM_CA_DIR:-/usr/local/share/ca-certificates}
target="$system_dir/harrowbay-ca.crt"
nssdb="$HOME/.pki/nssdb"

if [ ! -f "$cert" ]; then
  echo "No CA at $cert: start harrowbay once to create it." >&2
  exit 1
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if cmp -s "$cert" "$target"; then
  echo "System store: already trusted ($target)."
else
  command -v update-ca-certificates >/dev/null 2>&1 || {
    echo "update-ca-certificates not found: install the ca-certificates package, or add $cert to your system's trust store by hand." >&2
    exit 1
  }
  as_root mkdir -p "$system_dir"
  as_root install -m 0644 "$cert" "$target"
  as_root update-ca-certificates >/dev/null
  echo "System store: installed $target and updated the trust store."
fi

if [ -d "$nssdb" ] && command -v certutil >/dev/null 2>&1; then
  current=$(certutil -d "sql:$nssdb" -L -n "$name" -a 2>/dev/null | tr -d '\r' || true)
  if [ "$current" = "$(cat "$cert")" ]; then
    echo "NSS database: already trusted ($nssdb)."
  else
    # An older CA under the same name would shadow the new one.
    while certutil -d "sql:$nssdb" -L -n "$name" >/dev/null 2>&1; do
      certutil -d "sql:$nssdb" -D -n "$name"
    done
    certutil -d "sql:$nssdb" -A -t "C,," -n "$name" -i "$cert"
    echo "NSS database: installed into $nssdb."
  fi
elif [ -d "$nssdb" ]; then
  echo "NSS database: $nssdb found but certutil is missing (package libnss3-tools); browsers using it are left alone."
fi
