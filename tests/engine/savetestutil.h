// Helpers of the save tests: items whose data and reader hooks a test
// controls, running tools with an argument vector, small file helpers.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "enginetestutil.h"

extern char** environ;

namespace enginetest {

namespace fs = std::filesystem;

inline std::string findTool(const std::string& name) {
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (::access((std::string(d) + "/" + name).c_str(), X_OK) == 0) return std::string(d) + "/" + name;
  return {};
}

// Runs a tool with an argument vector (no shell); its exit code.
inline int runTool(const std::vector<std::string>& args) {
  const std::string tool = findTool(args[0]);
  if (tool.empty()) {
    ADD_FAILURE() << "missing tool: " << args[0];
    return -1;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv[0] = const_cast<char*>(tool.c_str());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The volume on a disk whose MBR has one entry of the given type over the
// whole of it, starting at sector first (an image cut short inside a
// partition that still claims the uncut size).
inline std::string inMbrPartition(const std::string& volume, int64_t first, unsigned char type) {
  std::string disk(static_cast<size_t>(first * 512), '\0');
  auto* e = reinterpret_cast<unsigned char*>(&disk[446]);
  e[4] = type;
  const auto sectors = static_cast<uint32_t>((volume.size() + 511) / 512);
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<unsigned char>(first >> (8 * i));
    e[12 + i] = static_cast<unsigned char>(sectors >> (8 * i));
  }
  disk[510] = 0x55;
  disk[511] = static_cast<char>(0xAA);
  return disk + volume;
}

inline std::string randomData(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// The names in a folder, sorted.
inline std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file or folder whose data, reads and reader hooks a test controls.
class SaveItem : public TVolumeItem {
 public:
  SaveItem(const std::string& name, bool folder, std::string content = {})
      : TVolumeItem("SaveItem", name, folder, nullptr), data(std::move(content)) {}

  static SaveItem* file(TVolumeItem& parent, const std::string& name, const std::string& content) {
    auto item = std::make_unique<SaveItem>(name, false, content);
    SaveItem* raw = item.get();
    parent.addChild(std::move(item));
    return raw;
  }
  static SaveItem* folder(TVolumeItem& parent, const std::string& name) {
    auto item = std::make_unique<SaveItem>(name, true);
    SaveItem* raw = item.get();
    parent.addChild(std::move(item));
    return raw;
  }

  int64_t getFileSize() override { return static_cast<int64_t>(data.size()); }
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override {
    ++reads;
    if (failReadsFrom >= 0 && offset >= failReadsFrom) return failWith;
    if (offset < 0 || offset >= static_cast<int64_t>(data.size())) return 0;
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(data.size()) - offset));
    std::memcpy(buffer, data.data() + offset, static_cast<size_t>(n));
    return n;
  }
  uint8_t PreSave(const std::string& targetPath) override {
    preSaves.push_back(targetPath);
    return preSaveAnswer;
  }
  void PostSave(const std::string& targetPath) override {
    postSaves.push_back(targetPath);
    if (writesInPostSave) writeFile(targetPath, data);
  }

  std::string data;
  int64_t failReadsFrom = -1;  // reads from this offset on fail
  int32_t failWith = 0;
  uint8_t preSaveAnswer = 1;
  bool writesInPostSave = false;
  int reads = 0;
  std::vector<std::string> preSaves;
  std::vector<std::string> postSaves;
};

// An item whose reader writes a file beside it in its PostSave, as the NTFS
// reader writes a named stream and the HFS reader a resource fork.
class SideFileItem : public SaveItem {
 public:
  SideFileItem(const std::string& name, bool folder, std::string side)
      : SaveItem(name, folder, folder ? std::string() : "main data"), side(std::move(side)) {}
  void PostSaveWithParams(const std::string& targetPath, TSaveParams& params) override {
    std::string path = targetPath;
    while (path.back() == '/') path.pop_back();
    const TSideFileResult result = SaveSideFile(
        *this, params, path + ":side", static_cast<int64_t>(side.size()), pieceSize,
        [this](uint8_t* buffer, int64_t count, int64_t at) -> int64_t {
          if (failSideFrom >= 0 && at >= failSideFrom) return -1;
          std::memcpy(buffer, side.data() + at, static_cast<size_t>(count));
          return count;
        });
    if (raises && result.stop != TSideFileResult::none) throw std::runtime_error("the reader's own failure");
  }
  std::string side;
  int64_t failSideFrom = -1;  // reads of the side file from this offset on fail
  int64_t pieceSize = 1000;
  bool raises = false;        // the reader raises a failure of its own, as the HFS reader does
};

}  // namespace enginetest
