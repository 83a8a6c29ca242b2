#include "fs/ntfs/efsraw.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "fs/ntfs/ntfsattributes.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsrecords.h"
#include "fs/ntfs/ntfsruns.h"
#include "fs/ntfs/ntfsvolume.h"

namespace vantrel {

namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// ASCII text as UTF-16 little-endian units.
void putWide(std::vector<uint8_t>& b, size_t at, const char* text) {
  for (size_t i = 0; text[i]; ++i) {
    b[at + 2 * i] = static_cast<uint8_t>(text[i]);
    b[at + 2 * i + 1] = 0;
  }
}

// The four headers before the $EFS value and the data stream (sections 1 to 3 and 4).
std::vector<uint8_t> fileHeader() {
  std::vector<uint8_t> b(20, 0);
  put32(b, 0, 0x00000100);
  putWide(b, 4, "ROBS");
  return b;
}
std::vector<uint8_t> efsStreamHeader() {
  std::vector<uint8_t> b(30, 0);
  put32(b, 0, 30);
  putWide(b, 4, "NTFS");
  put32(b, 24, 2);
  b[28] = 0x10;
  b[29] = 0x19;
  return b;
}
std::vector<uint8_t> efsDataHeader(uint32_t valueSize) {
  std::vector<uint8_t> b(16, 0);
  put32(b, 0, valueSize + 16);
  putWide(b, 4, "GURE");
  return b;
}
std::vector<uint8_t> dataStreamHeader() {
  std::vector<uint8_t> b(42, 0);
  put32(b, 0, 42);
  putWide(b, 4, "NTFS");
  put32(b, 24, 14);
  putWide(b, 28, "::$DATA");
  return b;
}
std::vector<uint8_t> blockHeader(uint32_t chunk, uint32_t blockNumber, uint32_t valid) {
  std::vector<uint8_t> b(kEfsBlockHeaderSize, 0);
  put32(b, 0, chunk + kEfsBlockHeaderSize);
  putWide(b, 4, "GURE");
  put32(b, 18, blockNumber);
  put32(b, 24, 454);
  put32(b, 28, valid);
  put32(b, 32, valid);
  put32(b, 36, 0x10100000);
  put32(b, 40, 0x00010109);
  put32(b, 44, chunk);
  return b;
}

}  // namespace

bool EFSRawFunctionsAvailable() { return false; }

void LoadEFSRawFunctions() {
  LogFmt(TLogLevel::DEBUG, "LoadEFSRawFunctions: no raw EFS functions on this system (EFS is a Windows facility)");
}

void FreeEFSRawFunctions() {}

// Without the functions both operations answer 0 at once, as the Windows
// program does when its library is missing; the caller's log says why.
int64_t ExportEFSToRaw(const std::string&, const std::string&) { return 0; }

int64_t ImportRawToEFS(const std::string&, const std::string&) { return 0; }

void SaveEncryptedTo(TFileRecord& record, const std::string& targetPath) {
  if (!record.GetValid() || !record.fileName || !(record.GetFNFlags() & kNtfsEncryptedFlag)) return;
  record.log(TLogLevel::DEBUG, "SaveEncryptedTo: writing EFS file - FEK header...");
  TAttribute* data = record.FindAttribute(atData);
  if (!data) {
    record.logFmt(TLogLevel::ERROR, "SaveEncryptedTo: no data attribute found - file is invalid (MFTNo=%d, MFTofs=%d).",
                  record.mftNo, record.diskOffset);
    return;
  }
  const int64_t encryptedSize = data->GetAllocSize();
  const int64_t realSize = data->GetDataSize();
  TAttribute* efs = record.FindAttribute(atLoggedUtilityStream, "$EFS");
  if (!efs) {
    record.logFmt(TLogLevel::ERROR,
                  "SaveEncryptedTo: file has encryption flag, but AttributeLoggedUtilityStream not found (MFTNo=%d, "
                  "MFTofs=%d)",
                  record.mftNo, record.diskOffset);
    return;
  }
  const std::string rawPath = targetPath + ".$efs";
  struct stat st {};
  if (::lstat(SysPath(rawPath).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) DeleteFileUNC(rawPath);
  const THandle fd = FileCreateUNC(rawPath);
  if (fd == INVALID_HANDLE_VALUE) {
    record.logFmt(TLogLevel::ERROR, "SaveEncryptedTo: Createfile error %s", rawPath);
    return;
  }
  GiveToInvokingUser(rawPath);
  struct TCloser {
    THandle fd;
    ~TCloser() { FileCloseUNC(fd); }
  } closer{fd};
  TNTFSVolume* volume = record.volume;
  try {
    try {
      const int64_t efsSize = efs->GetDataSize();
      const int64_t efsAlloc = std::max(efs->GetAllocSize(), efsSize);
      if (efsSize < 0 || efsAlloc > kMaxEfsValueSize) {
        record.logFmt(TLogLevel::ERROR, "SaveEncryptedTo: FEK/body of AttributeLoggedUtilityStream not valid. MFTNo=%d, ofs=%d",
                      record.mftNo, record.diskOffset);
        return;
      }
      std::vector<uint8_t> value(static_cast<size_t>(efsAlloc), 0);
      if (efsSize > 0) ReadNonResidentBody(efs, value.data(), efsAlloc, volume, false, false, efsSize, 0);
      const uint32_t ownLength = value.size() >= 4 ? static_cast<uint32_t>(value[0]) | (value[1] << 8) |
                                                         (value[2] << 16) | (static_cast<uint32_t>(value[3]) << 24)
                                                   : 0;
      if (ownLength != static_cast<uint64_t>(efsSize))
        record.logFmt(TLogLevel::ERROR,
                      "SaveEncryptedTo: FEK/body of AttributeLoggedUtilityStream not valid. MFTNo=%d, ofs=%d",
                      record.mftNo, record.diskOffset);
      std::vector<uint8_t> head = fileHeader();
      for (const auto& part : {efsStreamHeader(), efsDataHeader(static_cast<uint32_t>(efsSize))})
        head.insert(head.end(), part.begin(), part.end());
      head.insert(head.end(), value.begin(), value.begin() + efsSize);
      const std::vector<uint8_t> dataHeader = dataStreamHeader();
      head.insert(head.end(), dataHeader.begin(), dataHeader.end());
      WriteWhole(fd, head.data(), static_cast<int64_t>(head.size()));
    } catch (const std::exception& e) {
      record.logFmt(TLogLevel::ERROR, "SaveEncryptedTo: EXCEPTION 2 occured: %s at address: %p", std::string(e.what()),
                    static_cast<const void*>(&record));
    }
    if (realSize <= 0 || encryptedSize <= 0) return;
    try {
      std::vector<uint8_t> chunkBuffer(kEfsChunkSize);
      int64_t position = 0;
      int64_t total = 0;
      uint32_t blockNumber = 0;
      bool written = true;
      int64_t chunk = 0;
      do {
        const int64_t at = position;
        chunk = ReadNonResidentBody(data, chunkBuffer.data(), kEfsChunkSize, volume, false, true, kEfsChunkSize, position);
        if (chunk <= 0) {
          record.logFmt(TLogLevel::ERROR,
                        "SaveEncryptedTo: Could not read source file (MFTNo=%d, MFTofs=%d, bytePos: %d, realsize: %d, "
                        "encryptedSize: %d)",
                        record.mftNo, record.diskOffset, position, realSize, encryptedSize);
          break;
        }
        position += chunk;
        total += chunk;
        // The part of the chunk below the real size; a chunk wholly beyond it has none.
        const int64_t valid = std::clamp<int64_t>(realSize - at, 0, chunk);
        const std::vector<uint8_t> header =
            blockHeader(static_cast<uint32_t>(chunk), blockNumber, static_cast<uint32_t>(valid));
        if (!WriteWhole(fd, header.data(), kEfsBlockHeaderSize)) {
          record.log(TLogLevel::ERROR, "SaveEncryptedTo: Error writing EFS data block header");
          written = false;
        } else if (!WriteWhole(fd, chunkBuffer.data(), chunk)) {
          written = false;
        }
        if (!written)
          record.logFmt(TLogLevel::ERROR,
                        "SaveEncryptedTo: Could not write to destination file %s, bytesread=%d, bytescopied=%d "
                        "(Source: MFTNo %d, MFTofs: %d, realsize: %d, encryptedSize: %d",
                        rawPath, chunk, total, record.mftNo, record.diskOffset, realSize, encryptedSize);
        ++blockNumber;
      } while (written && chunk != 0 && total < encryptedSize);
    } catch (const std::exception& e) {
      record.logFmt(TLogLevel::ERROR, "SaveEncryptedTo: EXCEPTION 3 occured: %s at address: %p", std::string(e.what()),
                    static_cast<const void*>(&record));
    }
  } catch (const std::exception& e) {
    record.logFmt(TLogLevel::ERROR, "SaveEncryptedTo: EXCEPTION 4 occured: %s at address: %p", std::string(e.what()),
                  static_cast<const void*>(&record));
  }
}

}  // namespace vantrel
