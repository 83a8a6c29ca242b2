#!/usr/bin/env bash
# The ZFS benchmark media, made with zfs-fuse (root, /dev/fuse):
#   zfs-read.img    a one-disk pool of 256 MiB whose root dataset is
#                   compressed with gzip-6 and holds big.txt, 64 MiB of text;
#   zfs-read.txt.gz the same text compressed by gzip -6 (the peer's input);
#   zfs-zeros.img   256 MiB of zeros (sparse), for the lost-file scan.
#   make_zfs_bench.sh <output folder>
set -euo pipefail
out=${1:?usage: make_zfs_bench.sh <output folder>}
mkdir -p "$out"
out=$(cd "$out" && pwd)
for tool in zfs-fuse zpool zfs python3 gzip; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done
work=$(mktemp -d /tmp/vantrel-zfsbench.XXXXXX)
daemon=
pool=zbench$$
stop() {
  zpool export -f "$pool" 2>/dev/null || true
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT
if ! zpool list >/dev/null 2>&1; then
  zfs-fuse --no-daemon >"$work/daemon.log" 2>&1 &
  daemon=$!
  for i in $(seq 50); do zpool list >/dev/null 2>&1 && break; sleep 0.2; done
fi
truncate -s 256M "$work/d1"
zpool create -o version=23 -O compression=gzip-6 -m "$work/mnt" "$pool" "$work/d1"
python3 - "$work/text" <<'PY'
import sys
with open(sys.argv[1], 'wb') as f:
    n, i = 0, 0
    while n < 64 << 20:
        line = b'%d: a line of the benchmark file, %x words in it\n' % (i, i * 2654435761 % 4294967296)
        f.write(line); n += len(line); i += 1
PY
truncate -s 64M "$work/text"
cp "$work/text" "$work/mnt/big.txt"
sync
zpool export "$pool"
cp --sparse=always "$work/d1" "$out/zfs-read.img"
gzip -6 -c "$work/text" >"$out/zfs-read.txt.gz"
md5sum <"$work/text" | cut -d' ' -f1 >"$out/zfs-read.md5"
rm -f "$out/zfs-zeros.img"
truncate -s 256M "$out/zfs-zeros.img"
