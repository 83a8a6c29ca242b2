#include "rawscan/analysers/tiffstreamanalyser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

struct TFieldType {
  const char* name;
  uint32_t size;
};

constexpr TFieldType kFieldTypes[] = {
    {"unknown", 1}, {"BYTE", 1},  {"ASCII", 1},     {"SHORT", 2}, {"LONG", 4},   {"RATIONAL", 8},
    {"SBYTE", 1},   {"UNDEF", 1}, {"SSHORT", 2},    {"SLONG", 4}, {"SRATIONAL", 8}, {"FLOAT", 4},
    {"DOUBLE", 8},  {"IFD", 4},   {"unknown", 1},
};

constexpr int64_t kMaxInt = 2147483647;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isKnownTag(uint32_t tag) {
  switch (tag) {
    case 256: case 257: case 258: case 270: case 271: case 272: case 273: case 277: case 278: case 279:
    case 280: case 282: case 283: case 296: case 305: case 306: case 315: case 316: case 33432: case 322:
    case 323: case 324: case 325: case 330: case 513: case 514: case 700: case 34310: case 34665: case 34853:
    case 37500: case 40965: case 50457: case 50706: case 301: case 318: case 319: case 320: case 339: case 340:
    case 341: case 529: case 532: case 33723: case 34377: case 34675:
      return true;
    default:
      return false;
  }
}

}  // namespace

TTiffStreamAnalyser::TTiffStreamAnalyser() : TStreamAnalyser("TTiffStreamAnalyser") {
  AddMime("image/tiff", "tif", "ico_photoicon", "TIFF image");
  AddMime("image/mef", "mef", "ico_mamiya", "Mamiya RAW");
  AddMime("image/orf", "orf", "ico_olympus", "Olympus RAW");
  AddMime("image/nef", "nef", "ico_nikon", "Nikon RAW");
  AddMime("image/nrw", "nrw", "ico_nikon", "Nikon RAW");
  AddMime("image/kdc", "kdc", "ico_kodak", "Kodak RAW");
  AddMime("image/cr2", "cr2", "ico_canon", "Canon RAW");
  AddMime("image/dcr", "dcr", "ico_kodak", "Kodak RAW");
  AddMime("image/phaseone", "tif", "ico_phaseone", "Phaseone RAW");
  AddMime("image/mos", "mos", "ico_leaf", "Leaf RAW");
  AddMime("image/dng", "dng", "ico_adobe", "DNG RAW");
  AddMime("image/dcs", "dcs", "ico_kodak", "Kodak RAW");
  AddMime("image/sti", "sti", "ico_sinar", "Sinar RAW");
  AddMime("image/3fr", "3fr", "ico_hasselblad", "Hasselblad RAW");
  AddMime("image/arw", "arw", "ico_sony", "Sony RAW");
  AddMime("image/panasonic", "raw", "ico_panasonic", "Panasonic RAW");
  AddMime("image/pef", "pef", "ico_pentax", "Pentax RAW");
  AddMime("image/sr2", "sr2", "ico_sony", "Sony RAW");
  AddMime("image/srf", "srf", "ico_sony", "Sony RAW");
  AddMime("image/erf", "erf", "ico_photoicon", "Epson RAW");
  AddMime("image/leica", "raw", "ico_leica", "Leica RAW");
  AddMime("image/fff", "fff", "ico_hasselblad", "Hasselblad RAW");
  AddMime("image/rw2", "rw2", "ico_panasonic", "Panasonic RAW");
}

void TTiffStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, "MM", 0);
  matcher.AddSignature(index, "II", 0);
}

bool TTiffStreamAnalyser::readTiffHeader(TComfortDataStream& stream) {
  uint8_t order[2];
  if (stream.Read(2, order) != 2) return false;
  if (order[0] == 'M' && order[1] == 'M') {
    stream.setLittleEndian(false);
    log(TLogLevel::DEBUG, "TIFF Big Endian");
  } else if (order[0] == 'I' && order[1] == 'I') {
    stream.setLittleEndian(true);
    log(TLogLevel::DEBUG, "TIFF Little Endian");
  } else {
    return false;
  }
  stream_ = &stream;
  magic_ = stream.readWord();
  log(TLogLevel::DEBUG, "TIFF header ok");
  if (magic_ == 21330) log(TLogLevel::DEBUG, "ORF magic found");
  firstIFD_ = stream.readDWord();
  maxStripOffset_ = 0;
  maxStripIndex_ = 0;
  lastStripBytes_ = 0;
  stripWidth_ = 4;
  width_ = 0;
  length_ = 0;
  tileWidth_ = 0;
  tileLength_ = 0;
  fileSize_ = 0;
  jpegOffset_ = 0;
  mime_ = "image/tiff";
  bitsPerSample_ = 8;
  samplesPerPixel_ = 4;
  return true;
}

bool TTiffStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  tiffStart_ = stream.position();
  if (tiffStart_ < 0) return false;
  // The TIFF of an Exif block or of Nikon's maker note stands right behind its
  // mark inside a JPEG: where it falls on a sector start it is no file.
  uint8_t before[10];
  if (tiffStart_ >= 10 && streamreads::readAt(stream, tiffStart_ - 10, before, 10) &&
      (std::memcmp(before + 4, "Exif\0\0", 6) == 0 || std::memcmp(before, "Nikon\0", 6) == 0)) {
    log(TLogLevel::DEBUG, "TIFF header behind an Exif or maker note mark: inside another file");
    return false;
  }
  if (stream.seek(tiffStart_, TSeekOrigin::soBeginning) != tiffStart_ || !readTiffHeader(stream)) return false;
  sizeUnknown_ = false;
  uint8_t mark[3];
  cr2Mark_ = streamreads::readAt(stream, tiffStart_ + 8, mark, 3) && mark[0] == 'C' && mark[1] == 'R' && mark[2] == 2;
  minEnd_ = 0;
  maker_.clear();
  hasselbladXml_.clear();
  tagCount_ = 0;
  pages_ = 0;
  dataWalked_ = false;
  stripsDoubtful_ = false;
  makerNoteDepth_ = 0;
  visited_.clear();
  photometric_ = 0;
  compression_ = 1;
  subFileType_ = 0;
  fullSubIFD_ = false;
  damagedDirectory_ = false;
  walkIFD(0, firstIFD_, 0);
  stream.setLittleEndian(true);
  if (plainPictureOfACamera()) {
    log(TLogLevel::DEBUG, "a camera maker's RGB picture with no raw data: a TIFF");
    mime_ = "image/tiff";
  }
  if (!startsWith(maker_, "olympus") && magic_ != 42 && magic_ != 85) {
    log(TLogLevel::DEBUG, "bad TIFF magic");
    return false;
  }
  result.start = tiffStart_;
  // A plain TIFF whose strips or tiles were walked ends at the largest byte
  // its directories reference: an exact end.
  if (mime_ == "image/tiff" && dataWalked_ && !stripsDoubtful_ && !sizeUnknown_ && minEnd_ <= kMaxInt) {
    const int64_t end = std::max(fileSize_, minEnd_);
    if (endWithin(tiffStart_, end) > 0) {
      result.stop = tiffStart_ + end - 1;
      result.openEnd = false;
      // The strips and tiles are named, not walked: in a TIFF cut short and
      // written over, the pictures found inside them end it there.
      result.claimedEnd = true;
      result.mime = mime_;
      result.analyser = this;
      return true;
    }
  }
  if (sizeUnknown_ || minEnd_ > kMaxInt) {
    fileSize_ = 0;
  } else {
    fileSize_ = std::max(fileSize_, minEnd_);
    if (width_ != 0 && length_ != 0 && samplesPerPixel_ >= 1 && samplesPerPixel_ <= 5 && bitsPerSample_ >= 1 &&
        bitsPerSample_ <= 32) {
      // In floating point: the product of four 32-bit values does not fit 64 bits.
      const double imageSize = static_cast<double>(width_) * length_ * samplesPerPixel_ * bitsPerSample_ / 8;
      logFmt(TLogLevel::INFO, "fileSize=%d; calcImageSize=%d; w=%d, l=%d, spp=%d, bps=%d", fileSize_,
             static_cast<int64_t>(imageSize), width_, length_, samplesPerPixel_, bitsPerSample_);
      if (static_cast<double>(fileSize_) > imageSize * 1.2) {
        log(TLogLevel::ERROR, "fileSize > calcImageSize*1.2 => filesize=0");
        fileSize_ = 0;
      }
    }
  }
  // A minimum end lets the raw scan skip everything before it: one beyond the
  // largest file of the scan is damage and would hide the files behind it.
  if (fileSize_ > maxStreamSize) {
    logFmt(TLogLevel::WARNING, "fileSize=%d beyond the maximum stream size => filesize=0", fileSize_);
    fileSize_ = 0;
  }
  // So is one beyond the disk's end (a damaged offset): it would hide every
  // file behind this start and saves no byte more than an open end does. A
  // plain TIFF's minimum end that rests on damaged directories is no better:
  // their offsets point anywhere.
  if (fileSize_ != 0 && mime_ == "image/tiff" && damagedDirectory_) {
    logFmt(TLogLevel::DEBUG, "fileSize=%d from damaged directories => filesize=0", fileSize_);
    fileSize_ = 0;
  }
  if (fileSize_ != 0 && fileSize_ > stream_->size() - tiffStart_) {
    logFmt(TLogLevel::DEBUG, "fileSize=%d beyond the disk's end => filesize=0", fileSize_);
    fileSize_ = 0;
  }
  if (fileSize_ != 0) {
    result.stop = tiffStart_ + fileSize_ - 1;
    result.openEnd = true;
  }
  result.mime = mime_;
  result.analyser = this;
  return true;
}

bool TTiffStreamAnalyser::plausibleStripBytes(uint32_t bytes) const {
  if (width_ == 0 || length_ == 0) return true;
  // A tile may reach past the picture's edge.
  const uint32_t across = std::max(width_, tileWidth_), down = std::max(length_, tileLength_);
  const uint32_t samples = std::clamp<uint32_t>(samplesPerPixel_, 1, 8);
  const uint32_t bits = std::clamp<uint32_t>(bitsPerSample_, 1, 64);
  // In floating point: the product of four 32-bit values does not fit 64 bits.
  const double raw = static_cast<double>(across) * down * samples * bits / 8;
  // Compression may grow data (fax codes on noise, JPEG tables of a tiny
  // picture), never by this much.
  return static_cast<double>(bytes) <= 16 * raw + 1048576;
}

bool TTiffStreamAnalyser::readText(int64_t inlinePos, uint32_t value, uint32_t size, uint32_t limit,
                                   std::string& text, int blanks) {
  TComfortDataStream& stream = *stream_;
  const uint32_t n = std::min(size, limit);
  const int64_t at = size <= 4 ? inlinePos : tiffStart_ + value;
  bool ok = false;
  stream.push();
  // Limits stay below the text buffer (32768) and so within one read.
  if (n > 0 && stream.seek(at, TSeekOrigin::soBeginning) == at &&
      stream.Read(n, textBuffer_.data()) == static_cast<int32_t>(n)) {
    std::fill_n(textBuffer_.data(), std::min<uint32_t>(n, static_cast<uint32_t>(blanks)), ' ');
    text.assign(textBuffer_.data(), n);
    ok = true;
  }
  stream.pop();
  if (ok) {
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
  }
  return ok;
}

bool TTiffStreamAnalyser::readArrayValue(int64_t at, uint32_t width, uint32_t index, uint32_t& value) {
  TComfortDataStream& stream = *stream_;
  const int64_t pos = at + static_cast<int64_t>(width) * index;
  stream.push();
  const bool ok = stream.seek(pos, TSeekOrigin::soBeginning) == pos;
  if (ok) value = static_cast<uint32_t>(stream.readValue(static_cast<int>(width)));
  stream.pop();
  return ok;
}

void TTiffStreamAnalyser::makerRules() {
  static const std::pair<const char*, const char*> kRules[] = {
      {"mamiya", "image/mef"},     {"sony", "image/arw"},        {"olympus", "image/orf"},
      {"nikon", "image/nef"},      {"kodak", "image/kdc"},       {"phase one", "image/phaseone"},
      {"canon", "image/cr2"},      {"sinar", "image/sti"},       {"hasselblad", "image/3fr"},
      {"panasonic", "image/panasonic"}, {"pentax", "image/pef"}, {"seiko epson", "image/erf"},
      {"leica", "image/leica"},
  };
  for (const auto& [prefix, mime] : kRules) {
    if (!startsWith(maker_, prefix)) continue;
    // A Canon camera's picture is a raw only with the raw's header mark: a
    // converter's or editor's TIFF keeps the maker and is a TIFF.
    if (std::strcmp(prefix, "canon") == 0 && !cr2Mark_) return;
    mime_ = mime;
    if (std::strcmp(prefix, "hasselblad") == 0) sizeUnknown_ = true;
    return;
  }
}

bool TTiffStreamAnalyser::plainPictureOfACamera() const {
  // Only a type the maker's or model's name gave is doubted: the raws with a
  // header mark or format tag of their own keep it, and so do the makers'
  // formats whose size the walk cannot tell.
  if (magic_ != 42 || sizeUnknown_ || cr2Mark_) return false;
  if (mime_ == "image/tiff" || mime_ == "image/dng" || mime_ == "image/mos" || mime_ == "image/fff") return false;
  // A raw's first directory holds a reduced picture beside sub-directories,
  // colour-filter or linear data, or data in a maker's own compression. A
  // full-size RGB picture in a TIFF compression with no sub-directory but a
  // thumbnail's is what an editor saves (Photoshop and GIMP keep the camera's
  // Make) or a camera's TIFF mode.
  const bool tiffCompression = compression_ == 1 || compression_ == 5 || compression_ == 8 ||
                               compression_ == 32773 || compression_ == 32946;
  return photometric_ == 2 && subFileType_ == 0 && !fullSubIFD_ && tiffCompression;
}

void TTiffStreamAnalyser::modelRules(const std::string& model) {
  if (startsWith(maker_, "sony")) {
    if (startsWith(model, "dsc-r1"))
      mime_ = "image/sr2";
    else if (startsWith(model, "dslr-a100"))
      mime_ = "image/arw";
  } else if (startsWith(maker_, "kodak")) {
    if (startsWith(model, "dcs pro") || startsWith(model, "dcs5"))
      mime_ = "image/dcr";
    else if (startsWith(model, "dcs"))
      mime_ = "image/dcs";
  } else if (startsWith(maker_, "nikon")) {
    if (startsWith(model, "coolpix p6000")) mime_ = "image/nrw";
  } else if (startsWith(maker_, "panasonic")) {
    static const char* const kOldModels[] = {"dmc-fz18", "dmc-fz30", "dmc-fz50", "dmc-fz8",
                                             "dmc-l1",   "dmc-lc1",  "dmc-lx1",  "dmc-lx2"};
    bool old = false;
    for (const char* m : kOldModels) old = old || startsWith(model, m);
    if (!old) {
      mime_ = "image/rw2";
      sizeUnknown_ = true;
    }
  }
}

void TTiffStreamAnalyser::walkIFD(int level, uint32_t ifdOffset, uint32_t parentTag) {
  TComfortDataStream& stream = *stream_;
  if (level > kMaxLevel) {
    logFmt(TLogLevel::DEBUG, "warning: level too high: %d", level);
    return;
  }
  log(TLogLevel::DEBUG, "-------------------------------------");
  if (ifdOffset == 0) return;
  // A directory reached again (a sub-IFD pointing back) is not walked twice.
  if (!visited_.insert(ifdOffset).second) {
    logFmt(TLogLevel::DEBUG, "warning: IFD at %d already walked (cycle)", ifdOffset);
    return;
  }
  logFmt(TLogLevel::DEBUG, "ifdcounter: %d, level: %d, ifdofs: %d", 0, level, ifdOffset);
  if (ifdOffset < 8 && makerNoteDepth_ == 0) damagedDirectory_ = true;
  const int64_t ifdPos = tiffStart_ + ifdOffset;
  // A directory at or past the disk's end (in its last, partial block, or
  // cut by it) is not read: its bytes are not on the disk.
  if (!streamreads::inside(stream, ifdPos, 2) || stream.seek(ifdPos, TSeekOrigin::soBeginning) != ifdPos) {
    logFmt(TLogLevel::DEBUG, "error: could not seek to ifdofs=%d (newOfs=%d)", ifdOffset, ifdPos);
    return;
  }
  const uint32_t n = stream.readWord();
  if (n > kMaxEntries) {
    logFmt(TLogLevel::DEBUG, "warning: entries too high: %d -truncating", n);
    return;
  }
  uint32_t walked = 0;
  for (uint32_t e = 1; e <= n; ++e) {
    // Every entry is read from its own place: the handling of the one before may have moved the stream.
    const int64_t entryPos = ifdPos + 2 + 12 * static_cast<int64_t>(e - 1);
    if (!streamreads::inside(stream, entryPos, 12) || stream.seek(entryPos, TSeekOrigin::soBeginning) != entryPos) {
      logFmt(TLogLevel::DEBUG, "entry %d of the directory at %d lies past the disk's end", e, ifdOffset);
      return;
    }
    if (++tagCount_ > kMaxTags) {
      logFmt(TLogLevel::DEBUG, "WARNING: totalTagCounter too high: %d", tagCount_);
      return;
    }
    const uint32_t tag = stream.readWord();
    const uint32_t type = stream.readWord();
    const uint32_t count = stream.readDWord();
    // As a signed 32-bit value the count must be positive.
    if (count == 0 || count > static_cast<uint32_t>(kMaxInt)) {
      logFmt(TLogLevel::DEBUG, "WARNING: len <= 0: %d", static_cast<int32_t>(count));
      if (makerNoteDepth_ == 0) damagedDirectory_ = true;
      break;
    }
    const TFieldType& ft = kFieldTypes[std::min<uint32_t>(type, 14)];
    const uint64_t size = static_cast<uint64_t>(count) * ft.size;
    if (size > static_cast<uint64_t>(kMaxInt)) {
      logFmt(TLogLevel::DEBUG, "WARNING: fieldsz * IFD_Length > maxint (%d*%d>2GB)", ft.size, count);
      if (makerNoteDepth_ == 0) damagedDirectory_ = true;
      break;
    }
    const int64_t inlinePos = entryPos + 8;
    uint32_t value;
    std::string typeName = ft.name;
    if (size <= 4) {
      value = stream.readSlotValue(static_cast<int>(ft.size));
    } else {
      value = stream.readDWord();
      typeName += "/ofs";
    }
    logFmt(TLogLevel::DEBUG, "%d/%d, level %d, tag %d, type %d (%s), count %d, value/ofs %d, tagsz %d, filesize %d", e,
           n, level, tag, type, typeName, count, value, size, fileSize_);
    // Out-of-line data of arrays begins at the offset; short arrays stand in the value field.
    const int64_t dataPos = size <= 4 ? inlinePos : tiffStart_ + value;
    // Tags stand in ascending order: a sub-directory of a reduced picture
    // (GIMP's thumbnail) opens with subfile type 1; any other may be raw data.
    if (parentTag == 330 && e == 1 && !(tag == 254 && value == 1)) fullSubIFD_ = true;
    std::string text;
    switch (tag) {
      case 254:
        if (level == 0 && pages_ == 0) subFileType_ = value;
        break;
      case 259:
        if (level == 0 && pages_ == 0) compression_ = value;
        break;
      case 262:
        if (level == 0 && pages_ == 0) photometric_ = value;
        break;
      case 256:
        width_ = value;
        logFmt(TLogLevel::DEBUG, "image width: %d", value);
        break;
      case 257:
        length_ = value;
        logFmt(TLogLevel::DEBUG, "image length: %d", value);
        break;
      case 258:
        if (size <= 4)
          bitsPerSample_ = value;
        else
          readArrayValue(dataPos, ft.size <= 4 ? ft.size : 4, 0, bitsPerSample_);
        logFmt(TLogLevel::DEBUG, "bits per sample: %d", bitsPerSample_);
        break;
      case 271:
        log(TLogLevel::INFO, "Maker");
        if (readText(inlinePos, value, static_cast<uint32_t>(size), 32, text)) {
          maker_ = lower(text);
          logFmt(TLogLevel::INFO, "%s", EscapeNonPrintable(text));
          makerRules();
          logFmt(TLogLevel::DEBUG, "Maker = %s", EscapeNonPrintable(maker_));
        }
        break;
      case 272:
        log(TLogLevel::DEBUG, "Model");
        if (readText(inlinePos, value, static_cast<uint32_t>(size), 32, text)) {
          const std::string model = lower(text);
          logFmt(TLogLevel::INFO, "%s", EscapeNonPrintable(model));
          modelRules(model);
          logFmt(TLogLevel::DEBUG, "Model = %s", EscapeNonPrintable(model));
          logFmt(TLogLevel::DEBUG, "Mime  = %s", mime_);
        }
        break;
      case 273:
      case 324:
        log(TLogLevel::DEBUG, tag == 273 ? "Strip offset" : "Tile offsets");
        // StripOffsets are SHORT or LONG; other types are read as LONG.
        stripWidth_ = ft.size == 2 ? 2 : 4;
        if (count == 1) {
          maxStripOffset_ = value;
          maxStripIndex_ = 0;
        } else {
          logFmt(TLogLevel::DEBUG, "len=%d", count);
          uint32_t entries = count;
          if (entries > kMaxStripOffsets) {
            log(TLogLevel::DEBUG, "truncating!");
            entries = kMaxStripOffsets;
          }
          // Read in bulk: a damaged count of millions costs a few large reads.
          stream.push();
          if (stream.seek(dataPos, TSeekOrigin::soBeginning) == dataPos) {
            // Not zeroed: only the bytes a read gave are looked at.
            const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(TDataStream::kMaxRead);
            const uint32_t perRead = TDataStream::kMaxRead / stripWidth_;
            const bool little = stream.isLittleEndian();
            for (uint32_t done = 0; done < entries;) {
              const uint32_t want = std::min(entries - done, perRead);
              const int32_t got = stream.Read(want * stripWidth_, buffer.get());
              if (got <= 0) break;
              const uint32_t values = static_cast<uint32_t>(got) / stripWidth_;
              for (uint32_t i = 0; i < values; ++i) {
                const uint8_t* b = buffer.get() + static_cast<size_t>(i) * stripWidth_;
                const uint32_t v =
                    stripWidth_ == 2 ? (little ? Get16(b) : GetBe16(b)) : (little ? Get32(b) : GetBe32(b));
                if (v > maxStripOffset_ || done + i == 0) {
                  maxStripOffset_ = v;
                  maxStripIndex_ = static_cast<int32_t>(done + i);
                }
              }
              done += values;
              if (values < want) break;
            }
          }
          stream.pop();
        }
        break;
      case 277:
        samplesPerPixel_ = value;
        logFmt(TLogLevel::DEBUG, "samples per pixel: %d", value);
        break;
      case 278:
        logFmt(TLogLevel::DEBUG, "rows per strip: %d", value);
        break;
      case 279:
      case 325: {
        log(TLogLevel::DEBUG, tag == 279 ? "Strip byte counts" : "Tile byte counts");
        if (count == 1) {
          lastStripBytes_ = value;
        } else {
          logFmt(TLogLevel::DEBUG, "len=%d", count);
          uint32_t bytes = 0;
          if (static_cast<uint32_t>(maxStripIndex_) < count &&
              readArrayValue(dataPos, ft.size == 2 ? 2 : 4, static_cast<uint32_t>(maxStripIndex_), bytes))
            lastStripBytes_ = bytes;
        }
        if (maxStripOffset_ != 0 && lastStripBytes_ != 0 && !plausibleStripBytes(lastStripBytes_)) {
          // A damaged count (Pillow's test TIFF of 52x53 pixels says 35 MB)
          // would make an exact end that hides every file behind it: the
          // strips give no end, the directories a minimum.
          logFmt(TLogLevel::DEBUG, "strip byte count %d: more than a %dx%d picture holds", lastStripBytes_, width_,
                 length_);
          stripsDoubtful_ = true;
        } else if (maxStripOffset_ != 0 && lastStripBytes_ != 0) {
          const int64_t end = static_cast<int64_t>(maxStripOffset_) + lastStripBytes_;
          if (end > kMaxInt) {
            logFmt(TLogLevel::ERROR, "StripOffset + StripByteCount=%d > maxint!", end);
            return;
          }
          if (end > fileSize_) {
            fileSize_ = end;
            logFmt(TLogLevel::INFO, "new file size: %d", fileSize_);
          }
          dataWalked_ = true;
        }
        break;
      }
      case 280:
        minEnd_ = std::max<int64_t>(minEnd_, value);
        break;
      case 282:
        logFmt(TLogLevel::DEBUG, "XResolution: %d", value);
        break;
      case 283:
        logFmt(TLogLevel::DEBUG, "YResolution: %d", value);
        break;
      case 296:
        logFmt(TLogLevel::DEBUG, "resolution unit: %d", value);
        break;
      case 322:
        tileWidth_ = value;
        logFmt(TLogLevel::DEBUG, "tile width: %d", value);
        break;
      case 323:
        tileLength_ = value;
        logFmt(TLogLevel::DEBUG, "tile length: %d", value);
        break;
      case 330: {
        log(TLogLevel::DEBUG, "SubIFD");
        const uint32_t subs = std::min(count, kMaxSubIFDs);
        stream.push();
        if (subs < 2) {
          walkIFD(level + 1, value, 330);
        } else if (stream.seek(dataPos, TSeekOrigin::soBeginning) == dataPos) {
          for (uint32_t i = 0; i < subs; ++i) {
            const uint32_t o = stream.readDWord();
            logFmt(TLogLevel::DEBUG, " next SubIFD offset: %d", o);
            stream.push();
            walkIFD(level + 1, o, 330);
            stream.pop();
          }
        }
        stream.pop();
        break;
      }
      case 513:
        log(TLogLevel::DEBUG, "JPEG interchange format");
        jpegOffset_ = value;
        break;
      case 514:
        log(TLogLevel::DEBUG, "JPEG interchange format length");
        if (jpegOffset_ != 0) {
          const int64_t end = static_cast<int64_t>(jpegOffset_) + value;
          if (end > fileSize_) {
            fileSize_ = end;
            logFmt(TLogLevel::INFO, "new file size: %d", fileSize_);
          }
        }
        break;
      case 700:
        if (level == 0) logFmt(TLogLevel::DEBUG, "xmp meta tag found, val=%d len=%d", value, count);
        break;
      case 34310:
        log(TLogLevel::DEBUG, "Leaf SubIFD proprietary format");
        mime_ = "image/mos";
        break;
      case 34665: {
        log(TLogLevel::DEBUG, "Exif SubIFD");
        const uint32_t subs = std::min(count, kMaxExifIFDs);
        stream.push();
        if (subs < 2) {
          walkIFD(level + 1, value, 34665);
        } else if (stream.seek(dataPos, TSeekOrigin::soBeginning) == dataPos) {
          for (uint32_t i = 0; i < subs; ++i) {
            const uint32_t o = stream.readDWord();
            stream.push();
            logFmt(TLogLevel::DEBUG, " next Exif SubIFD: %d", o);
            walkIFD(level + 1, o, 34665);
            stream.pop();
          }
        }
        stream.pop();
        break;
      }
      case 34853:
        log(TLogLevel::DEBUG, "GPS Info IFD");
        stream.push();
        walkIFD(level + 1, value, 34853);
        stream.pop();
        break;
      case 37500:
        log(TLogLevel::DEBUG, "Canon Maker Note SubIFD");
        if (parentTag == 34665) {
          stream.push();
          ++makerNoteDepth_;
          walkIFD(level + 1, value, 37500);
          --makerNoteDepth_;
          stream.pop();
        }
        break;
      case 40965:
        log(TLogLevel::DEBUG, "Interoperability IFD");
        stream.push();
        walkIFD(level + 1, value, 40965);
        stream.pop();
        break;
      case 50457:
        log(TLogLevel::DEBUG, "Hasselblad XML");
        // The text is taken with its first two bytes made blanks.
        if (readText(inlinePos, value, static_cast<uint32_t>(size), 32767, text, 2)) {
          hasselbladXml_ = text;
          if (hasselbladXml_.find("Hasselblad") != std::string::npos) mime_ = "image/fff";
        }
        break;
      case 50706:
        log(TLogLevel::DEBUG, "special DNG file tag found");
        mime_ = "image/dng";
        break;
      case 270:
        log(TLogLevel::DEBUG, "Image Description");
        break;
      case 305:
        log(TLogLevel::DEBUG, "Software");
        break;
      case 306:
        log(TLogLevel::DEBUG, "DateTime");
        break;
      case 315:
        log(TLogLevel::DEBUG, "Artist");
        break;
      case 316:
        log(TLogLevel::DEBUG, "Host computer");
        break;
      case 33432:
        log(TLogLevel::DEBUG, "Copyright");
        break;
      default:
        break;
    }
    // Every tag's out-of-line data lies in the file (libtiff writes it behind
    // the directory, so a page name or JPEG tables may be the last bytes).
    // Of a tag the walk does not know, a text or byte block counts, and an
    // array of numbers no longer than a transfer function's (3 x 65536): a
    // larger count is damage (a fuzzed file's 16 million subsampling values).
    // Inside a maker note only the known tags count, as makers' own
    // directories may count offsets from elsewhere. An unknown tag of no TIFF
    // field type, or with its data inside the header, is no entry at all: the
    // bytes behind a directory that counts more entries than its file holds.
    const bool block = type == 1 || type == 2 || type == 6 || type == 7;
    const bool plausible = type >= 1 && type <= 13 && value >= 8;
    if (size > 4 &&
        (isKnownTag(tag) || (makerNoteDepth_ == 0 && plausible && (block || count <= kMaxTagValues))))
      minEnd_ = std::max(minEnd_, static_cast<int64_t>(value) + static_cast<int64_t>(size));
    ++walked;
  }
  // A directory read whole: it and its next-directory link lie in the file
  // too, and the pages of a multi-page image follow one another through that link.
  if (walked != n) return;
  minEnd_ = std::max<int64_t>(minEnd_, static_cast<int64_t>(ifdOffset) + 2 + 12 * static_cast<int64_t>(n) + 4);
  if (level == 0) {
    const int64_t linkPos = ifdPos + 2 + 12 * static_cast<int64_t>(n);
    if (streamreads::inside(stream, linkPos, 4) && stream.seek(linkPos, TSeekOrigin::soBeginning) == linkPos) {
      const uint32_t next = stream.readDWord();
      if (next != 0 && ++pages_ < kMaxPages) walkIFD(0, next, 0);
    }
  }
  log(TLogLevel::DEBUG, "------------------");
}

}  // namespace vantrel
