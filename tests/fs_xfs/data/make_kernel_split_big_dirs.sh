#!/usr/bin/env bash
# Remakes xfs4-kernel-split-b4k-n64k.img of this folder: a version-4 XFS
# volume of 4 KiB blocks and 64 KiB directory blocks whose free space the
# kernel's own driver was made to leave in runs of one block (the reserve pool
# set to 0; files of 4 KiB in twos, their space allocated at once, fill the
# volume, one file more the rest, and the first of each two go again); then a
# folder grows by 6,000 hard links, so that each of its directory blocks lies
# in 16 pieces of one block (its extents in a B-tree), and a second folder,
# made before the filling (so that its inode is no removed file's), by 400
# names, in one directory block of 16 pieces; a session later ten names of the
# first are removed, and the whole second folder.
# The guest is the one make-image boots (a few minutes under QEMU), as for
# make_kernel_split_dirs.sh; the manifest has make-image's tables.
#   tests/fs_xfs/data/make_kernel_split_big_dirs.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/kernel_guest.sh"
start_guest_work
img=xfs4-kernel-split-b4k-n64k.img
truncate -s 32M "$img"
TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -m crc=0 -n ftype=0 -b size=4096 -n size=65536 -d agcount=1 \
  -L SPLIT4K "$img" 2>/dev/null
cat >fill.c <<'C'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>
/* fill r <path>: the volume's reserve pool set to 0.
   fill f <folder> <gap> <keep>: files a<n> of <gap> bytes and b<n> of <keep>
   bytes in turns, allocated by fallocate, until the volume is full (the file
   plug takes the rest); then the a files are removed. */
struct resblks { uint64_t resblks, avail; };
int main(int argc, char** argv) {
  if (argc == 3 && argv[1][0] == 'r') {
    struct resblks r = {0, 0};
    int fd = open(argv[2], O_RDONLY);
    if (fd < 0 || ioctl(fd, _IOWR('X', 114, struct resblks), &r) != 0) { perror("resblks"); return 1; }
    return 0;
  }
  if (argc != 5 || argv[1][0] != 'f') return 2;
  long sizes[2] = {atol(argv[3]), atol(argv[4])}, n = 0;
  char path[4096];
  snprintf(path, sizeof path, "%s/plug", argv[2]);
  int plug = open(path, O_RDWR | O_CREAT, 0644);
  if (plug < 0) { perror("plug"); return 1; }
  for (int full = 0; !full; ++n)
    for (int k = 0; k < 2 && !full; ++k) {
      snprintf(path, sizeof path, "%s/%c%ld", argv[2], "ab"[k], n);
      int fd = open(path, O_RDWR | O_CREAT, 0644);
      full = fd < 0 || fallocate(fd, 0, 0, sizes[k]) != 0;
      if (fd >= 0) close(fd);
    }
  /* Creating a file stops while the space a new name may take in its folder
     is still free: the plug takes what is left, block by block. */
  for (off_t at = 0; fallocate(plug, 0, at, 4096) == 0; at += 4096) {}
  close(plug);
  sync();
  for (long i = 0; i < n; ++i) {
    snprintf(path, sizeof path, "%s/a%ld", argv[2], i);
    unlink(path);
  }
  sync();
  return 0;
}
C
gcc -static -O2 -o job/fill fill.c
cat >job/job.sh <<'JOB'
#!/bin/sh
set -eu
mnt=/mnt/fs
mkdir -p "$mnt"
. /job/lib.sh

echo "session 1"
# ikeep: the inode clusters of the removed files stay, or their blocks would
# be free runs of more than one block.
mount -t xfs -o ikeep "$KF_IMAGE" "$mnt"
cd "$mnt"
mkdir split src fill gone
printf 'split folder\n' >split/first.txt
i=1; while [ $i -le 30 ]; do printf 'source %s\n' $i >src/f$(printf %02d $i).txt; i=$((i + 1)); done
sync
/job/fill r .
/job/fill f fill 4096 4096
i=1
while [ $i -le 6000 ]; do
  ln src/f$(printf %02d $((i % 30 + 1))).txt split/a-hard-link-with-a-name-long-enough-to-fill-blocks-$(printf %04d $i).txt
  i=$((i + 1))
done
i=1
while [ $i -le 400 ]; do
  ln src/f$(printf %02d $((i % 30 + 1))).txt gone/a-removed-hard-link-with-a-name-long-enough-to-fill-blocks-$(printf %04d $i).txt
  i=$((i + 1))
done
cd /
umount "$mnt"

echo "session 2"
mount -t xfs "$KF_IMAGE" "$mnt"
cd "$mnt"
record_tables before
for i in 0100 0101 0102 0500 1700 2701 3000 4200 5400 5999; do
  rm split/a-hard-link-with-a-name-long-enough-to-fill-blocks-$i.txt
done
rm -r gone
sync
record_tables after
cd /
umount "$mnt"
JOB
run_job_and_write_manifest make_kernel_split_big_dirs.sh
