#include "platform/smartio.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/blockdevices.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The sysfs folder of the device a path names, resolved; empty when there is none.
fs::path sysFolderOf(const std::string& path, const std::string& root) {
  std::error_code ec;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    const std::string link = root + "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev));
    fs::path folder = fs::canonical(link, ec);
    return ec ? fs::path() : folder;
  }
  // No device node: a node of a fake tree under root, found by its kernel name.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return {};
  const fs::path devFolder = fs::canonical(root + "/dev", ec);
  if (ec || real.parent_path() != devFolder) return {};
  fs::path folder = fs::canonical(root + "/sys/class/block/" + real.filename().string(), ec);
  return ec ? fs::path() : folder;
}

TSmartDeviceKind kindOfWholeDisk(const std::string& name) {
  if (startsWith(name, "loop") && allDigits(name.substr(4))) return TSmartDeviceKind::Loop;
  if (startsWith(name, "nvme")) return TSmartDeviceKind::NVMe;
  if (startsWith(name, "mmcblk")) return TSmartDeviceKind::MemoryCard;
  if (startsWith(name, "sr") && allDigits(name.substr(2))) return TSmartDeviceKind::Optical;
  if (SmartDriveNumber(name) >= 0) return TSmartDeviceKind::SCSIDisk;
  // vd*, xvd*, dm-*, md*, zram*, nbd*, ram*: nothing there keeps SMART attributes.
  return TSmartDeviceKind::Virtual;
}

constexpr uint8_t kAtaPassThrough16 = 0x85;
constexpr uint8_t kProtocolNonData = 3;
constexpr uint8_t kProtocolPioDataIn = 4;
constexpr uint8_t kCheckCondition = 0x20;     // CK_COND: send the registers back
constexpr uint8_t kFromDevice = 0x08;         // T_DIR
constexpr uint8_t kLengthInBlocks = 0x04;     // BYT_BLOK
constexpr uint8_t kLengthInSectorCount = 0x02;  // T_LENGTH
constexpr uint8_t kDeviceBit = 0x10;
constexpr uint8_t kAtaErr = 0x01;
constexpr uint8_t kAtaDeviceFault = 0x20;
constexpr uint8_t kScsiGood = 0x00;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr uint16_t kDriverSense = 0x08;
constexpr uint8_t kSenseNoSense = 0x0;
constexpr uint8_t kSenseRecovered = 0x1;
constexpr uint8_t kSenseIllegalRequest = 0x5;
constexpr uint32_t kSectorSize = 512;
constexpr unsigned kTimeoutMs = 30000;

// The ATA error and status registers from sense data, when the sense holds
// them: the ATA Status Return descriptor of descriptor sense, or the
// information bytes of fixed sense with "ATA pass-through information available".
bool ataRegistersFromSense(const uint8_t* s, size_t n, uint8_t& error, uint8_t& status) {
  if (!s || n < 8) return false;
  const uint8_t code = s[0] & 0x7f;
  if (code == 0x72 || code == 0x73) {
    size_t end = 8 + static_cast<size_t>(s[7]);
    if (end > n) end = n;
    for (size_t p = 8; p + 2 <= end;) {
      const size_t len = 2 + static_cast<size_t>(s[p + 1]);
      if (s[p] == 0x09 && len >= 14 && p + 14 <= end) {
        error = s[p + 3];
        status = s[p + 13];
        return true;
      }
      p += len;
    }
    return false;
  }
  if ((code == 0x70 || code == 0x71) && n >= 14 && s[12] == 0x00 && s[13] == 0x1d) {
    error = s[3];
    status = s[4];
    return true;
  }
  return false;
}

uint8_t senseKey(const uint8_t* s, size_t n) {
  if (!s || n < 3) return kSenseNoSense;
  const uint8_t code = s[0] & 0x7f;
  if (code == 0x72 || code == 0x73) return s[1] & 0x0f;
  if (code == 0x70 || code == 0x71) return s[2] & 0x0f;
  return kSenseNoSense;
}

class TSgIoSmartTransport : public TSmartTransport {
 public:
  ~TSgIoSmartTransport() override { close(); }

  bool open(const std::string& devicePath, int& error) override {
    close();
    fd_ = OpenBlockDeviceReadOnly(devicePath);
    error = fd_ < 0 ? errno : 0;
    return fd_ >= 0;
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool isOpen() const override { return fd_ >= 0; }

  // The sg driver's version number (30536 is 3.5.36) stands in for the
  // driver's SMART version; every disk this transport opens is an ATA
  // device on its own link.
  bool getVersion(TGetVersionInParams& version) override {
    int number = 0;
    if (fd_ < 0 || ioctl(fd_, SG_GET_VERSION_NUM, &number) != 0 || number < 0) return false;
    version = TGetVersionInParams{};
    version.bVersion = static_cast<uint8_t>(number / 10000);
    version.bRevision = static_cast<uint8_t>(number / 100 % 100);
    version.bIDEDeviceMap = 0x01;
    version.fCapabilities = CAP_ATA_ID_CMD | CAP_SMART_CMD;
    return true;
  }

  bool sendCommand(TSmartRequest request, const TIdeRegs& regs, uint8_t* data, uint32_t dataSize,
                   TDriverStatus& status, uint32_t& bytesReturned) override {
    status = TDriverStatus{};
    bytesReturned = 0;
    const bool dataIn = request == TSmartRequest::ReceiveDriveData;
    if (fd_ < 0 || (dataIn && (!data || dataSize < kSectorSize))) {
      status.bDriverError = SMART_INVALID_IOCTL;
      return false;
    }
    uint8_t cdb[16];
    BuildAtaPassThrough16(regs, request, cdb);
    uint8_t sense[64] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = sizeof cdb;
    io.cmdp = cdb;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.dxfer_direction = dataIn ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    io.dxferp = dataIn ? data : nullptr;
    io.dxfer_len = dataIn ? kSectorSize : 0;
    io.timeout = kTimeoutMs;
    if (ioctl(fd_, SG_IO, &io) != 0) {
      status.bDriverError = SMART_INVALID_IOCTL;
      return false;
    }
    TSgIoResult r;
    r.scsiStatus = io.status;
    r.hostStatus = io.host_status;
    r.driverStatus = io.driver_status;
    r.sense = sense;
    r.senseLength = io.sb_len_wr < sizeof sense ? io.sb_len_wr : sizeof sense;
    r.resid = io.resid;
    r.transferLength = io.dxfer_len;
    return InterpretAtaPassThrough(r, status, bytesReturned);
  }

 private:
  int fd_ = -1;
};

}  // namespace

int32_t SmartDriveNumber(std::string_view name) {
  if (!startsWith(name, "sd")) return -1;
  const std::string_view letters = name.substr(2);
  // The kernel names at most four letters (sdzzzz is far beyond any machine).
  if (letters.empty() || letters.size() > 4) return -1;
  int64_t n = 0;
  for (char c : letters) {
    if (c < 'a' || c > 'z') return -1;
    n = n * 26 + (c - 'a' + 1);
  }
  return static_cast<int32_t>(n - 1);
}

std::string SmartDriveName(int32_t driveNumber) {
  if (driveNumber < 0) return "";
  std::string letters;
  int64_t n = static_cast<int64_t>(driveNumber) + 1;
  while (n > 0) {
    --n;
    letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
    n /= 26;
  }
  return "sd" + letters;
}

TSmartDevice ClassifySmartDevice(const std::string& path, const std::string& root) {
  TSmartDevice d;
  if (path.empty()) return d;
  const fs::path folder = sysFolderOf(path, root);
  if (folder.empty() || !folder.has_filename()) return d;
  d.name = folder.filename().string();
  std::error_code ec;
  if (fs::exists(folder / "partition", ec)) {
    d.kind = TSmartDeviceKind::Partition;
    d.wholeDisk = folder.parent_path().filename().string();
    return d;
  }
  d.wholeDisk = d.name;
  d.kind = kindOfWholeDisk(d.name);
  // Loop devices and the like live under /sys/devices/virtual; an sd disk never does.
  if (d.kind == TSmartDeviceKind::SCSIDisk && folder.string().find("/devices/virtual/") != std::string::npos)
    d.kind = TSmartDeviceKind::Virtual;
  if (d.kind == TSmartDeviceKind::SCSIDisk) d.driveNumber = SmartDriveNumber(d.name);
  return d;
}

std::string SmartWholeDiskPath(const std::string& path, const std::string& root) {
  const TSmartDevice d = ClassifySmartDevice(path, root);
  if (d.kind == TSmartDeviceKind::Missing || d.wholeDisk.empty()) return "";
  return root + "/dev/" + d.wholeDisk;
}

std::unique_ptr<TSmartTransport> CreateSgIoSmartTransport() { return std::make_unique<TSgIoSmartTransport>(); }

void BuildAtaPassThrough16(const TIdeRegs& regs, TSmartRequest request, uint8_t cdb[16]) {
  std::memset(cdb, 0, 16);
  const bool dataIn = request == TSmartRequest::ReceiveDriveData;
  cdb[0] = kAtaPassThrough16;
  cdb[1] = static_cast<uint8_t>((dataIn ? kProtocolPioDataIn : kProtocolNonData) << 1);
  cdb[2] = dataIn ? static_cast<uint8_t>(kFromDevice | kLengthInBlocks | kLengthInSectorCount) : kCheckCondition;
  cdb[4] = regs.features;
  cdb[6] = regs.sectorCount;
  cdb[8] = regs.sectorNumber;
  cdb[10] = regs.cylLow;
  cdb[12] = regs.cylHigh;
  // A SATA link carries one device: the master/slave bit of an IDE cable
  // must not reach it (a USB bridge would look for a second drive).
  cdb[13] = static_cast<uint8_t>(regs.driveHead & ~kDeviceBit);
  cdb[14] = regs.command;
}

bool InterpretAtaPassThrough(const TSgIoResult& r, TDriverStatus& status, uint32_t& bytesReturned) {
  status = TDriverStatus{};
  bytesReturned = 0;
  if (r.hostStatus != 0 || (r.driverStatus & ~kDriverSense) != 0) {
    status.bDriverError = SMART_NO_IDE_DEVICE;
    return false;
  }
  const uint8_t* sense = r.senseLength > 0 ? r.sense : nullptr;
  if (r.scsiStatus == kScsiCheckCondition) {
    uint8_t error = 0, ataStatus = 0;
    if (ataRegistersFromSense(sense, r.senseLength, error, ataStatus)) {
      if (ataStatus & (kAtaErr | kAtaDeviceFault)) {
        status.bDriverError = SMART_IDE_ERROR;
        status.bIDEStatus = error;
        return false;
      }
      // The registers came back as asked (CK_COND): the command went through.
    } else if (!sense || (sense[0] & 0x7f) < 0x70 || (sense[0] & 0x7f) > 0x73) {
      // CHECK CONDITION without sense data of a known form (none at all, or
      // bytes in neither the fixed nor the descriptor format): nothing says
      // the command went through, so its data is not taken.
      status.bDriverError = SMART_IDE_ERROR;
      return false;
    } else {
      const uint8_t key = senseKey(sense, r.senseLength);
      if (key == kSenseIllegalRequest) {
        status.bDriverError = SMART_NOT_SUPPORTED;
        return false;
      }
      if (key != kSenseNoSense && key != kSenseRecovered) {
        status.bDriverError = SMART_IDE_ERROR;
        return false;
      }
    }
  } else if (r.scsiStatus != kScsiGood) {
    status.bDriverError = SMART_NO_IDE_DEVICE;
    return false;
  }
  int64_t delivered = static_cast<int64_t>(r.transferLength) - r.resid;
  if (delivered < 0) delivered = 0;
  if (delivered > r.transferLength) delivered = r.transferLength;
  bytesReturned = static_cast<uint32_t>(delivered);
  return true;
}

}  // namespace vantrel
