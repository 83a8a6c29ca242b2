# What the scripts of this folder that remake a kernel-written XFS image share
# (sourced): the guest job's listing functions, and the run of the job in the
# guest that make-image boots (its cached kernel and initramfs) with the check
# of the image, its manifest and the compressed files of this folder.

source "$(dirname "${BASH_SOURCE[0]}")/../../fixtures/kernel_fixtures_tool.sh"

# The guest's kernel and initramfs made ready (make-image's cache, in $cache),
# and a scratch folder to work in, removed at the end: the current folder,
# with job/ and its lib.sh.
start_guest_work() {
  local tool
  tool=$(kernel_fixtures_tool)
  [ -x "$tool" ] || { echo "make-image not found at $tool" >&2; exit 2; }
  "$tool" --prepare xfs4 --quiet
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/kernel-fixtures/linux-6.1
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  mkdir job
  write_job_lib
}

# The listing functions as a file the guest job sources (". /job/lib.sh"):
# list_entries (inode type mode links uid gid size mtime path [target]) and
# list_md5, both of the current folder, and record_tables, which writes both.
write_job_lib() {
  cat >job/lib.sh <<'LIB'
list_entries() {
  find . ! -path . | sort | while IFS= read -r p; do
    if [ -L "$p" ]; then t=l; elif [ -d "$p" ]; then t=d; elif [ -f "$p" ]; then t=f; else t=o; fi
    target=
    [ "$t" = l ] && target=$(readlink "$p")
    printf '%s\t%s\t%s\t%s\n' "$(stat -c '%i' "$p")" "$t" \
      "$(stat -c '%a	%h	%u	%g	%s	%Y' "$p")" "$p${target:+	$target}"
  done
}
list_md5() { find . -type f | sort | while IFS= read -r p; do md5sum "$p"; done; }
# Both tables of the current folder into /out: record_tables before|after.
record_tables() { list_entries >/out/entries-$1.tsv; list_md5 >/out/md5-$1.txt; }
LIB
}

# Runs job/job.sh in the guest on $img of the current folder, checks the image
# with xfs_repair and writes $img.xz and $img.manifest.xz to ${OUT:-$here}.
#   run_job_and_write_manifest <name of the calling script>
run_job_and_write_manifest() {
  : >job/job.conf
  tar -cf job.tar -C job .
  truncate -s 1M tree.tar
  truncate -s 64M out.img
  timeout --kill-after=10 1200 qemu-system-x86_64 -accel tcg -machine pc -smp 1 -m 512 -nodefaults -display none \
    -no-reboot -monitor none -serial file:console.log -kernel "$cache/vmlinuz" -initrd "$cache/initramfs.cpio" \
    -append 'console=ttyS0 panic=-1 quiet' \
    -drive "if=none,id=image,file=$img,format=raw" -device virtio-blk-pci,drive=image,serial=kf-image \
    -drive "if=none,id=tree,file=tree.tar,format=raw,readonly=on" -device virtio-blk-pci,drive=tree,serial=kf-tree \
    -drive "if=none,id=job,file=job.tar,format=raw,readonly=on" -device virtio-blk-pci,drive=job,serial=kf-job \
    -drive "if=none,id=out,file=out.img,format=raw" -device virtio-blk-pci,drive=out,serial=kf-out </dev/null
  mkdir results
  tar -xf out.img -C results
  cat results/job.log
  [ "$(cat results/status)" = 0 ] || { echo "the guest job failed" >&2; exit 1; }
  cp --sparse=always "$img" check.img
  xfs_repair -n -f -o force_geometry check.img >check.log 2>&1 || { cat check.log >&2; exit 1; }
  {
    echo "# $img: written by $(cat results/uname.txt) ($1)"
    echo
    echo "## entries before deletion (inode type mode links uid gid size mtime path [target])"
    cat results/entries-before.tsv
    echo
    echo "## entries after deletion"
    cat results/entries-after.tsv
    echo
    echo "## md5sum before deletion"
    cat results/md5-before.txt
    echo
    echo "## md5sum after deletion"
    cat results/md5-after.txt
  } >"$img.manifest"
  if [ -n "${KEEP:-}" ]; then cp "$img" "$img.manifest" "$KEEP"/; cp -r results "$KEEP"/; fi
  xz -9e -c "$img" >"${OUT:-$here}/$img.xz"
  xz -9e -c "$img.manifest" >"${OUT:-$here}/$img.manifest.xz"
}
