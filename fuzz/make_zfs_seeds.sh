#!/usr/bin/env bash
# The seeds of the ZFS targets, from pools zfs-fuse wrote for the reader's
# tests (tests/zfs/make_zfs_volumes.sh): one member each, in the sparse disk
# form, gzip-compressed into <corpus>/zfsmount; for <corpus>/zfsanalyser the
# same members with their four labels zeroed, behind the byte that picks the
# lost-files scan.
#   fuzz/make_zfs_seeds.sh [corpus folder]      (default: fuzz/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/fuzz/corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out/zfsmount" "$out/zfsanalyser"
mkdir -p "$out/zfsmount" "$out/zfsanalyser"
for member in single12-d1 stripe-s1 twoway-m1 parity-r2; do
  xz -dc "$root/tests/zfs/data/$member.xz" >"$work/$member"
  python3 "$root/fuzz/sparse_seed.py" disk "$work/$member" "$work/$member.sparse"
  gzip -9 -n -c "$work/$member.sparse" >"$out/zfsmount/$member.gz"
done
for member in single12-d1 stripe-s2; do
  xz -dc "$root/tests/zfs/data/$member.xz" >"$work/$member"
  size=$(stat -c %s "$work/$member")
  for at in 0 262144 $((size / 262144 * 262144 - 524288)) $((size / 262144 * 262144 - 262144)); do
    dd if=/dev/zero of="$work/$member" bs=262144 count=1 seek=$((at / 262144)) conv=notrunc status=none
  done
  { printf '\001'; cat "$work/$member"; } >"$work/$member.picked"
  python3 "$root/fuzz/sparse_seed.py" picked "$work/$member.picked" "$work/$member.sparse"
  gzip -9 -n -c "$work/$member.sparse" >"$out/zfsanalyser/$member-nolabels.gz"
done
ls -la "$out/zfsmount" "$out/zfsanalyser"
