#!/usr/bin/env bash
# Remakes the kernel-written XFS images of other geometries with make-image
# (QEMU, about a minute each), from the tree and deletions of
# make_kernel_images.sh: xfs4-kernel-b512-n64k (512-byte blocks, 64 KiB
# directory blocks) and xfs4-kernel-b2k-n16k (2 KiB blocks,
# 16 KiB directory blocks, 1 KiB inodes, two allocation groups).
#   tests/fs_xfs/data/make_kernel_geometry.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../fixtures/kernel_fixtures_tool.sh"
source "$here/kernel_tree.sh"
start_sample_work
xfs_kernel_tree
"$tool" --fs xfs4 --size 96M --tree tree --out xfs4-kernel-b512-n64k.img --delete-from delete.list \
  --mkfs-args '-b size=512 -n size=65536 -L B512N64K' --quiet
"$tool" --fs xfs4 --size 96M --tree tree --out xfs4-kernel-b2k-n16k.img --delete-from delete.list \
  --mkfs-args '-b size=2048 -n size=16384 -i size=1024 -d agcount=2 -L B2KN16K' --quiet
for f in xfs4-kernel-b512-n64k xfs4-kernel-b2k-n16k; do
  xz -9e -c "$f.img" >"$here/$f.img.xz"
  xz -9e -c "$f.img.manifest" >"$here/$f.img.manifest.xz"
done
