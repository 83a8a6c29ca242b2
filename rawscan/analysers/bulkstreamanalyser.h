// The bulk signature analyser: about 150 file kinds that have no analyser of
// their own, told by fixed byte strings at fixed offsets from the file start.
// A table of rows (built-in ones and those of the external signature file
// "dezud.dat") feeds a private signature matcher whose candidate index is the
// row index; the lowest matching row wins. A row whose format has a walk
// (tar, PDF, OpenPGP key rings) makes a file only when the walk holds, and
// ends where it ends; any other hit has an open end (the file runs to the
// next file start the raw scan finds) and a start that cuts no claimed file.
// A weak row (at most five bytes with fewer than four other than 0x00 and
// 0xFF, or fewer than two such bytes) makes no file without a walk: such
// bytes turn up by chance in compressed and zeroed data.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TSigMatcher;
class TStream;

// A record of the external file whose fields cannot be read: cut short, an
// impossible length, an offset above 32767, or one row too many.
class ESignatureFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of the signature table.
class TFileSignature {
 public:
  // Bounds of a record of the external file. A signature must lie inside the
  // bytes the raw analyser's matcher is given.
  static constexpr int32_t kMaxSignature = 256;
  static constexpr int32_t kWindow = 600;
  static constexpr int32_t kMaxMime = 64;
  static constexpr int32_t kMaxExtension = 16;
  static constexpr int32_t kMaxOffset = 32767;
  static constexpr uint8_t kSync = 0xCC;

  TFileSignature() = default;
  TFileSignature(std::string mime, std::string extension, std::string sig1, int16_t ofs1, std::string sig2,
                 int16_t ofs2);
  virtual ~TFileSignature() = default;

  // Writes the record when flags bit 0 is set; a one-signature row raises ESignatureFileError.
  virtual void SaveToStream(TStream* stream);
  // One record at the stream's position. False (with an ERROR line) without
  // the sync byte, or for a record whose texts or signatures are refused;
  // raises ESignatureFileError when the record cannot be read at all.
  virtual bool LoadFromStream(TStream* stream);

  // Why the fields read are not a usable row (empty: they are).
  std::string refusal() const;

  std::string extension;
  std::string mime;
  std::string sig1;
  std::string sig2;
  int16_t ofs1 = 0;
  int16_t ofs2 = -1;
  uint16_t flags = 0;
};

// "       ofs 0: " and each byte as its character (32..125) or "#xHH".
std::string PrintableSignature(const std::string& sig);

class TBulkStreamAnalyser : public TStreamAnalyser {
 public:
  static constexpr int kBuiltInSingle = 179;
  static constexpr int kBuiltInDouble = 20;
  static constexpr int kMaxRows = 256;
  // Bytes detect gives the private matcher.
  static constexpr uint32_t kDetectWindow = 1024;
  // The farthest a structure walk reads from the file start.
  static constexpr int64_t kWalkReach = 268435456;
  // Damaged bytes of one run logged one by one before the rest are counted.
  static constexpr int kLoggedDamagedBytes = 4;

  explicit TBulkStreamAnalyser(const std::string& signatureFile);
  ~TBulkStreamAnalyser() override;

  bool LoadExtFileSignatures();
  // The external rows of a stream (the body of LoadExtFileSignatures); true
  // when the whole stream was read. sourceName names it in log lines.
  bool loadSignatures(TStream& stream, const std::string& sourceName);

  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;
  // One signature per row while the matcher has room; rows beyond it are
  // left out with one WARNING line.
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;

  const std::vector<std::unique_ptr<TFileSignature>>& rows() const { return rows_; }
  const TSigMatcher& matcher() const { return *matcher_; }

 private:
  // False (row not added) beyond the 256th row or when the matcher refuses it.
  bool addSignatureRow(std::unique_ptr<TFileSignature> row);

  std::vector<std::unique_ptr<TFileSignature>> rows_;
  std::unique_ptr<TSigMatcher> matcher_;
  std::string signatureFile_;
};

}  // namespace vantrel
