#!/usr/bin/env bash
# Remakes the kernel-written XFS images of this folder with make-image
# (../shared/tools/kernel-fixtures beside the checkout; QEMU, about a minute
# each) and compresses them with their manifests. The small one seeds the
# fuzz targets (fuzz/make_xfs_seeds.sh).
#   tests/fs_xfs/data/make_kernel_images.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../fixtures/kernel_fixtures_tool.sh"
source "$here/kernel_tree.sh"
start_sample_work
xfs_kernel_tree big
"$tool" --fs xfs4 --size 64M --tree tree --out xfs4-kernel-4k.img --delete-from delete.list --mkfs-args '-L KERNEL4K' --quiet
"$tool" --fs xfs4 --size 64M --tree tree --out xfs4-kernel-1k.img --delete-from delete.list \
  --mkfs-args '-b size=1024 -L KERNEL1K' --quiet
# The small one the fuzz targets start from: 60 files and a folder of 20, a
# third of the files and the folder removed by the kernel.
mkdir -p small/docs small/gone
for i in $(seq -w 10 69); do printf 'document %s\n' "$i" >"small/docs/document-$i.txt"; done
for i in $(seq 10 29); do printf 'gone %s\n' "$i" >"small/gone/g$i.txt"; done
printf 'hello\n' >small/hello.txt
{ for i in $(seq 10 3 69); do echo "docs/document-$i.txt"; done; echo gone; } >small.list
"$tool" --fs xfs4 --size 32M --tree small --out xfs4-kernel-small.img --delete-from small.list \
  --mkfs-args '-d agcount=2 -L SEEDK' --quiet
# Inode numbers above 2^32: two allocation groups of 2^27 + 1 blocks (1 TiB,
# sparse) put every inode of the second group past 2^32, and new folders
# alternate between the groups. Twenty files in the root make it a block
# folder. The kernel removes single files of three folders (file-03 and then
# file-04 next to it, file-07 and then file-06 before it) and the whole
# fourth folder, which lies in the second group.
mkdir -p wide
python3 - <<'PY'
import os
for d in range(4):
    os.makedirs("wide/folder%d" % d)
    for i in range(30):
        with open("wide/folder%d/file-%02d.txt" % (d, i), "w") as f:
            f.write(("folder %d file %02d\n" % (d, i)) * (i * 30 + 1))
with open("wide/hello.txt", "w") as f:
    f.write("hello\n")
for i in range(1, 21):
    with open("wide/root-file-%02d.txt" % i, "w") as f:
        f.write("root file %02d\n" % i)
with open("wide.list", "w") as f:
    for d in range(3):
        for i in (0, 3, 4, 7, 6, 10, 13, 16, 19, 22, 25, 28):
            f.write("folder%d/file-%02d.txt\n" % (d, i))
    f.write("folder3\n")
PY
"$tool" --fs xfs4 --size $((2 * (2 ** 27 + 1) * 4096)) --tree wide --out xfs4-kernel-ino64.img --delete-from wide.list \
  --mkfs-args "-d agsize=$(((2 ** 27 + 1) * 4096)) -l size=64m -L INODE64" --quiet
for f in xfs4-kernel-4k xfs4-kernel-1k xfs4-kernel-small; do
  xz -9e -c "$f.img" >"$here/$f.img.xz"
  xz -9e -c "$f.img.manifest" >"$here/$f.img.manifest.xz"
done
# The 1 TiB image travels as a sparse tar member: only its written blocks.
fallocate --dig-holes xfs4-kernel-ino64.img
tar --sparse -cf - xfs4-kernel-ino64.img | xz -9e >"$here/xfs4-kernel-ino64.img.tar.xz"
xz -9e -c xfs4-kernel-ino64.img.manifest >"$here/xfs4-kernel-ino64.img.manifest.xz"
