#!/usr/bin/env bash
# Regenerates src/httpclient/roots_table.inc from Debian's NSS built-in roots
# module. Run by hand after a deliberate update of libnss3 (needs libnss3-dev
# and a C compiler); commit the result together with the libnss3 version it names.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/../../src/httpclient/roots_table.inc}"
module="$(dpkg -L libnss3 | grep '/libnssckbi\.so$' | head -n1)"
edition="Debian libnss3 $(dpkg-query -W -f='${Version}' libnss3)"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cc -std=c11 -O1 -Wall -Wextra -I/usr/include/nss -I/usr/include/nspr -o "$tmp/gen_roots" "$here/gen_roots.c" -ldl
"$tmp/gen_roots" "$module" "$edition" > "$tmp/roots_table.inc"
mv "$tmp/roots_table.inc" "$out"
echo "wrote $out ($edition)"
