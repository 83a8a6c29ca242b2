// One ext inode in memory: where its logical blocks lie (the classic block
// map with its indirect blocks, or the extent tree), its data read at an
// offset, its inline data, its extended attributes and its directory entries.
// Made by Text4Volume::getInode for one use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/baseobject.h"
#include "fs/ext/extformat.h"

namespace vantrel {

class Text4Volume;

class Text4Inode : public TBaseObject {
 public:
  Text4Inode(Text4Volume* volume, const uint8_t* raw, size_t size, uint32_t inodeNumber);

  // A run of logical blocks from the one asked for: on the disk from
  // physical on, a hole (or an unwritten extent) that reads as zeros, or
  // unreadable (the map is damaged or a map block cannot be read).
  enum class TRunKind { mapped, zeros, failed };
  struct TBlockRun {
    TRunKind kind = TRunKind::failed;
    uint64_t physical = 0;
    uint64_t count = 1;
  };
  // The run at logical block, at most wanted (at least 1) blocks long.
  TBlockRun mapBlocks(uint64_t logical, uint64_t wanted);
  // The block that holds byte offset; false when none is mapped there.
  bool getBlockByOfs(uint64_t& block, uint64_t offset);

  // Up to count bytes from offset, never past the file's size: holes read
  // as zeros. Answers the bytes placed; it stops before the first block
  // that cannot be read, and failed then tells so.
  int64_t readData(void* buffer, int64_t count, int64_t offset, bool* failed = nullptr);
  // The value of an extended attribute (name index, name without its
  // prefix) from the inode's own area, then from its attribute block; at
  // most maxValue bytes.
  bool getAttribute(uint8_t nameIndex, const std::string& name, std::vector<uint8_t>& value,
                    size_t maxValue = 1 << 24);

  // One listed directory entry.
  struct TListedEntry {
    std::string name;
    uint32_t inode = 0;
    bool isFolder = false;
  };
  // The entries of a directory, "." and ".." left out. False when the
  // listing ended early at a damaged or unreadable block (the entries
  // before it are kept).
  bool listDirectory(std::vector<TListedEntry>& entries);

  bool isDirectory() const { return (fields.mode & ext::kModeTypeMask) == ext::kModeDirectory; }
  bool hasInlineData() const { return (fields.flags & ext::kInodeFlagInlineData) != 0; }
  bool usesExtents() const { return (fields.flags & ext::kInodeFlagExtents) != 0; }
  // A symbolic link whose target lies in the block area instead of a block.
  bool isFastSymlink() const;
  // The data lies in the inode (inline data or a fast link's target).
  bool dataInInode() const { return hasInlineData() || isFastSymlink(); }
  // The size of the file's data: a directory's high half counts only on
  // volumes with large directories.
  uint64_t fileSize() const;
  const uint8_t* blockArea() const { return raw_.data() + ext::kInodeBlockArea; }

  Text4Volume* volume;
  // The level of the lines that say the inode's map or data is damaged: a
  // walk over every inode of a found volume takes each as a mere candidate
  // (a fresh volume's unused inode tables hold whatever the disk held
  // before) and lowers it.
  TLogLevel problemLevel = TLogLevel::WARNING;
  uint32_t inodeNumber;
  ext::TExtInodeFields fields;

 private:
  TBlockRun mapExtents(uint64_t logical, uint64_t wanted);
  TBlockRun mapIndirect(uint64_t logical, uint64_t wanted);
  // The block map entry of logical block, through cached pointer blocks;
  // span gets how many blocks from logical on share a zero pointer.
  TRunKind lookupIndirect(uint64_t logical, uint64_t& physical, uint64_t& span);
  const std::vector<uint32_t>* pointerBlock(int level, uint64_t block);
  // The inline bytes: the block area, then the "system.data" attribute.
  const std::vector<uint8_t>& inlineData();
  bool listEntriesOf(const uint8_t* data, size_t size, bool checkDots, std::vector<TListedEntry>& entries);

  std::vector<uint8_t> raw_;
  // Pointer blocks of the block map, one per level of indirection.
  struct TPointerCache {
    uint64_t block = 0;
    std::vector<uint32_t> entries;
  };
  std::array<TPointerCache, 3> pointerCache_;
  // The last leaf extent found.
  bool haveExtent_ = false;
  ext::TExtentLeaf lastExtent_;
  bool inlineLoaded_ = false;
  std::vector<uint8_t> inline_;
};

}  // namespace vantrel
