#!/usr/bin/env bash
# Remakes kernel-special.img.xz and its manifest with make-image (Debian's 6.1
# kernel under QEMU; ../shared/tools/kernel-fixtures beside the checkout): a
# ReiserFS 3.6 volume whose root holds files with and without bytes, a FIFO,
# a character device and symbolic links, and a folder with an empty file;
# then the kernel removes the empty files, the FIFO, the device and a link.
#   tests/fs_reiser/data/make_kernel_special.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../fixtures/kernel_fixtures_tool.sh"
start_sample_work
mkdir -p tree/sub
printf 'hello\n' >tree/hello.txt
printf 'kept\n' >tree/keep.txt
printf 'gone\n' >tree/gone.txt
: >tree/empty-kept
: >tree/empty-gone
: >tree/sub/inner-empty
printf 'inner\n' >tree/sub/inner.txt
mkfifo tree/fifo
mknod tree/chr c 1 3
ln -s hello.txt tree/rel
ln -s nowhere tree/dangling
printf '%s\n' empty-gone sub/inner-empty fifo chr rel gone.txt >delete.list
"$tool" --fs reiserfs --size 40M --tree tree --out kernel-special.img --delete-from delete.list --mkfs-args '-s 513' --quiet
xz -9 -c kernel-special.img >"$here/kernel-special.img.xz"
xz -9 -c kernel-special.img.manifest >"$here/kernel-special.img.manifest.xz"
