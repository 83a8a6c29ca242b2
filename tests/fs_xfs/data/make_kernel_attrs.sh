#!/usr/bin/env bash
# Remakes xfs4-kernel-attrs.img of this folder: a version-4 XFS volume (4 KiB
# blocks, 256-byte inodes, 16 MiB) written by the Linux kernel's own driver,
# whose files carry extended attributes, as every file of a system with
# SELinux labels does: the attribute fork takes the end of the inode, and the
# data fork keeps only the room before it. Files of several pieces (blocks
# written apart, holes between them, or in two passes, odd blocks after even
# ones) with a small attribute (a short-form attribute fork; the data fork
# then holds 6 extents, and a B-tree root beyond that), one with an attribute
# of 3,000 bytes (an attribute fork of extents), and a folder of 20 files
# that stays a folder of directory blocks. The second session removes the
# files with attributes.
#
# The guest is the one make-image boots (Debian's 6.1 kernel under QEMU, its
# cached kernel and initramfs; ../shared/tools/kernel-fixtures), with a job of
# this script's own and a small static helper for what busybox lacks (setting
# an extended attribute, writing blocks apart). The manifest has make-image's
# tables (entries before and after the removal, md5sum before and after).
#   tests/fs_xfs/data/make_kernel_attrs.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/kernel_guest.sh"
start_guest_work
img=xfs4-kernel-attrs.img
truncate -s 16M "$img"
TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -m crc=0 -n ftype=0 -b size=4096 -i size=256 -d agcount=1 \
  -L ATTRS "$img" 2>/dev/null
cat >attrtool.c <<'C'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>
/* attrtool x <path> <name> <bytes>: sets the extended attribute to that many bytes.
   attrtool w <path> <first> <step> <count>: writes 4 KiB blocks first, first+step, ...
   (count of them), each its path and number padded with dots. */
int main(int argc, char** argv) {
  if (argc == 5 && argv[1][0] == 'x') {
    size_t n = (size_t)atol(argv[4]);
    char* v = malloc(n + 1);
    for (size_t i = 0; i < n; ++i) v[i] = (char)('a' + i % 26);
    if (setxattr(argv[2], argv[3], v, n, 0) != 0) { perror("setxattr"); return 1; }
    return 0;
  }
  if (argc != 6 || argv[1][0] != 'w') return 2;
  int fd = open(argv[2], O_WRONLY | O_CREAT, 0644);
  if (fd < 0) { perror("open"); return 1; }
  long first = atol(argv[3]), step = atol(argv[4]), count = atol(argv[5]);
  char block[4096];
  for (long i = 0; i < count; ++i) {
    long n = first + i * step;
    memset(block, '.', sizeof block);
    int len = snprintf(block, sizeof block, "%s block %ld\n", argv[2], n);
    block[len] = '.';
    block[sizeof block - 1] = '\n';
    if (pwrite(fd, block, sizeof block, n * 4096L) != (ssize_t)sizeof block) { perror("pwrite"); return 1; }
  }
  return fsync(fd);
}
C
gcc -static -O2 -o job/attrtool attrtool.c
cat >job/job.sh <<'JOB'
#!/bin/sh
set -eu
mnt=/mnt/fs
mkdir -p "$mnt"
. /job/lib.sh
t=/job/attrtool

echo "session 1"
mount -t xfs "$KF_IMAGE" "$mnt"
cd "$mnt"
mkdir attrs
i=1; while [ $i -le 20 ]; do printf 'kept %s\n' $i >attrs/kept-file-$(printf %02d $i).txt; i=$((i + 1)); done
# A short-form attribute of 40 bytes leaves 104 bytes to the data fork (6
# extents and 8 bytes), one of 48 bytes leaves 96 (6 extents exactly).
for k in 6 7 12 40; do
  f=attrs/sparse-$k.bin
  : >$f
  $t x $f trusted.label 40
  $t w $f 0 2 $k
done
f=attrs/sparse-6-even.bin
: >$f
$t x $f trusted.label 48
$t w $f 0 2 6
# Even blocks first, then the odd ones: 60 pieces, no holes.
f=attrs/dense-60.bin
: >$f
$t x $f trusted.label 40
$t w $f 0 2 30
$t w $f 1 2 30
# An attribute of 3,000 bytes lies in a block of its own.
f=attrs/big-attr-7.bin
: >$f
$t x $f trusted.big 3000
$t w $f 0 2 7
printf 'hello\n' >hello.txt
cd /
umount "$mnt"

echo "session 2"
mount -t xfs "$KF_IMAGE" "$mnt"
cd "$mnt"
record_tables before
rm attrs/sparse-*.bin attrs/dense-60.bin attrs/big-attr-7.bin
sync
record_tables after
cd /
umount "$mnt"
JOB
run_job_and_write_manifest make_kernel_attrs.sh
