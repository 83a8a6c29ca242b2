#!/usr/bin/env bash
# Remakes xfs4-kernel-links.img.xz and its manifest with make-image (Debian's
# 6.1 kernel under QEMU; ../shared/tools/kernel-fixtures beside the checkout):
# symbolic links whose targets the inode holds (5, 59 and 150 bytes) and one
# whose target takes a block (400 bytes), a dangling link, a link to a folder,
# a FIFO and a character device beside a file; then the kernel removes every
# link but kept-link, the FIFO and the device. Thirty more files keep the
# root folder in a directory block, where removed names stay readable.
#   tests/fs_xfs/data/make_kernel_links.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../fixtures/kernel_fixtures_tool.sh"
start_sample_work
mkdir -p tree/folder
printf 'hello\n' >tree/hello.txt
for i in $(seq -w 1 30); do printf 'filler %s\n' "$i" >"tree/filler-$i-with-a-longer-name.txt"; done
printf 'inside\n' >tree/folder/inside.txt
ln -s hello.txt tree/rel
ln -s "$(printf 't%.0s' $(seq 59))" tree/fast59
ln -s "$(printf 'm%.0s' $(seq 150))" tree/inode150
ln -s "$(printf 'b%.0s' $(seq 400))" tree/block400
ln -s nowhere tree/dangling
ln -s folder tree/folderlink
ln -s hello.txt tree/kept-link
mkfifo tree/fifo
mknod tree/chr c 1 3
printf '%s\n' rel fast59 inode150 block400 dangling folderlink fifo chr >delete.list
"$tool" --fs xfs4 --size 64M --tree tree --out xfs4-kernel-links.img --delete-from delete.list --quiet
xz -9 -c xfs4-kernel-links.img >"$here/xfs4-kernel-links.img.xz"
xz -9 -c xfs4-kernel-links.img.manifest >"$here/xfs4-kernel-links.img.manifest.xz"
