# Sourced by the scripts that remake the kernel-written XFS images of this
# folder (make_kernel_images.sh, make_kernel_geometry.sh): the tree they give
# the kernel and the paths it then removes.
#
#   xfs_kernel_tree [big]   makes tree/ ("many" with 1,500 files of long names,
#                           "docs" with 30, "gone" with 40 and a folder, hello.txt
#                           and a link to it; with "big" also big.bin of 2 MiB
#                           and 123 bytes) and delete.list (every third file of
#                           "many", seven of "docs" and all of "gone")
xfs_kernel_tree() {  # [big]
  mkdir -p tree/many tree/docs tree/gone/inner
  XFS_TREE_BIG=${1:-} python3 - <<'PY'
import os
for i in range(1500):
    with open("tree/many/a-rather-long-file-name-for-the-big-folder-%04d.txt" % i, "w") as f:
        f.write("entry %04d of the big folder\n" % i)
for i in range(30):
    with open("tree/docs/doc%02d.txt" % i, "w") as f:
        f.write(("document %02d\n" % i) * (i * 50 + 1))
for i in range(40):
    with open("tree/gone/removed-file-%02d.txt" % i, "w") as f:
        f.write("removed %02d\n" % i)
with open("tree/gone/inner/deep.txt", "w") as f:
    f.write("deep\n")
if os.environ.get("XFS_TREE_BIG") == "big":
    with open("tree/big.bin", "w") as f:
        i = n = 0
        total = 2 * 1024 * 1024 + 123
        while n < total:
            line = "big-%08d\n" % i
            i += 1
            line = line[: total - n]
            f.write(line)
            n += len(line)
with open("tree/hello.txt", "w") as f:
    f.write("hello\n")
os.symlink("hello.txt", "tree/link")
PY
  {
    for i in $(seq 0 3 1499); do printf 'many/a-rather-long-file-name-for-the-big-folder-%04d.txt\n' "$i"; done
    for i in 03 07 11 15 19 23 27; do echo "docs/doc$i.txt"; done
    echo gone
  } >delete.list
}
