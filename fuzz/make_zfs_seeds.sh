#!/usr/bin/env bash
# The seeds of the ZFS targets, from pools zfs-fuse wrote for the reader's
# tests (tests/zfs/make_zfs_volumes.sh): one member each, in the sparse disk
# form, gzip-compressed into <corpus>/zfsmount.
#   fuzz/make_zfs_seeds.sh [corpus folder]      (default: fuzz/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/fuzz/corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out/zfsmount"
mkdir -p "$out/zfsmount"
for member in single12-d1 stripe-s1 twoway-m1 parity-r2; do
  xz -dc "$root/tests/zfs/data/$member.xz" >"$work/$member"
  python3 "$root/fuzz/sparse_seed.py" disk "$work/$member" "$work/$member.sparse"
  gzip -9 -n -c "$work/$member.sparse" >"$out/zfsmount/$member.gz"
done
ls -la "$out/zfsmount"
