#!/usr/bin/env python3
"""Writes a disk seed in the sparse form the disk fuzz targets read
(TSparseImage in fuzz/sparsedisk.h): "VSPARSE1", a u32 block count, then runs
of non-zero 512-byte blocks as (u32 first block, u16 byte count, bytes).
A volume that is mostly zeros becomes a seed of its used blocks, which the
fuzzer runs hundreds of times faster than the whole image.

  sparse_seed.py disk|picked|resume <input> <output>

disk: the input is the disk; picked: a first byte picks the scan, the rest
is the disk; resume: a u32 disk length, the disk, then the store file, both
made sparse (a scan store is mostly the empty room of its lists; the resume
targets write it out up to its last run).
An input already sparse, or one that would not shrink, is copied as it is.
"""
import struct
import sys

MAGIC = b"VSPARSE1"
MAX_RUN_BLOCKS = 127  # 65,024 bytes: fits the u16 byte count


def sparse(disk: bytes) -> bytes:
    if disk.startswith(MAGIC):
        return disk
    blocks = (len(disk) + 511) // 512
    disk = disk.ljust(blocks * 512, b"\0")
    out = bytearray(MAGIC + struct.pack("<I", blocks))
    b = 0
    while b < blocks:
        if not any(disk[b * 512:(b + 1) * 512]):
            b += 1
            continue
        first = b
        while b < blocks and b - first < MAX_RUN_BLOCKS and any(disk[b * 512:(b + 1) * 512]):
            b += 1
        chunk = disk[first * 512:b * 512]
        out += struct.pack("<IH", first, len(chunk)) + chunk
    return bytes(out)


def main() -> None:
    form, src, dst = sys.argv[1:4]
    data = open(src, "rb").read()
    if form == "disk":
        result = sparse(data)
    elif form == "picked":
        result = data[:1] + sparse(data[1:])
    elif form == "resume":
        (length,) = struct.unpack_from("<I", data, 0)
        disk = sparse(data[4:4 + length])
        result = struct.pack("<I", len(disk)) + disk + sparse(data[4 + length:])
    else:
        sys.exit("form must be disk, picked or resume")
    if len(result) * 4 > len(data) * 3:
        result = data
    open(dst, "wb").write(result)


if __name__ == "__main__":
    main()
