#include "rawscan/analysers/bulkstreamanalyser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "foundation/stream.h"
#include "foundation/streamforms.h"
#include "foundation/unicodestream.h"
#include "rawscan/analysers/bulkstructures.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

using namespace std::string_view_literals;

struct TSingleSignatureData {
  const char* mime;
  const char* extension;
  uint16_t offset;
  std::string_view signature;
};

struct TDoubleSignatureData {
  const char* extension;
  const char* mime;
  uint16_t ofs1;
  std::string_view sig1;
  uint16_t ofs2;
  std::string_view sig2;
};

// The one-signature rows. Order matters: the lowest matching row wins, so a
// more specific string stands before a more general one of the same format.
// A kind whose leading bytes we found no published record of carries a
// stand-in text of the form "<EXT> File": the row keeps its index and MIME
// type and matches no real data until a known signature replaces it.
constexpr TSingleSignatureData kSingle[] = {
    {"image/eps", "eps", 0, "%!PS-Adobe-3.0 EPSF"sv},
    {"image/eps", "eps", 0, "\xC5\xD0\xD3\xC6"sv},
    {"image/x-psp", "psp", 0, "Paint Shop Pro Image File"sv},
    {"image/wmf", "wmf", 0, "\xD7\xCD\xC6\x9A"sv},
    {"image/x-img", "img", 0, "\x00\x01\x00\x08\x00\x01\x00\x01\x01"sv},
    {"document/pdf", "pdf", 0, "%PDF"sv},
    {"document/xml", "xml", 0, "<?xml version"sv},
    {"document/html", "html", 0, "<!DOCTYPE html"sv},
    {"audio/dss", "dss", 0, "\x02" "dss"sv},
    {"audio/x-au", "au", 0, ".snd"sv},
    {"audio/x-voc", "voc", 0, "Creative Voice File"sv},
    {"audio/x-msv", "msv", 0, "MS_VOICE"sv},
    {"audio/mid", "mid", 0, "MThd"sv},
    {"audio/x-amr", "amr", 0, "#!AMR"sv},
    {"text/html", "htm", 0, "<html"sv},
    {"text/html", "htm", 0, "<HTML"sv},
    {"application/x-zip-compressed", "zip", 0, "PK\x01\x02"sv},
    {"application/x-zoo", "zoo", 20, "\xDC\xA7\xC4\xFD"sv},
    {"application/x-tar", "tar", 257, "ustar"sv},
    {"application/x-tar.z", "tar.z", 0, "\x1F\x9D\x90"sv},
    {"application/msword", "doc", 0, "W\0o\0r\0d\0D\0o\0c\0u\0m\0e\0n\0t\0"sv},
    {"application/msword", "doc", 0, "\xDB\xA5\x2D\x00"sv},
    {"application/msword", "doc", 0, "\x0D" "DOC"sv},
    {"application/msword", "doc", 0, "\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00"sv},
    {"application/msword", "doc", 0, "\xFE\x37\x00\x23"sv},
    {"application/x-msexcel", "xls", 0, "B\0o\0o\0k\0"sv},
    {"application/x-msexcel", "xls", 0, "W\0o\0r\0k\0b\0o\0o\0k\0"sv},
    {"application/x-msexcel", "xls", 0, "\x09\x02\x06\x00"sv},
    {"application/x-msexcel", "xls", 0, "\x09\x04\x06\x00"sv},
    {"application/x-msexcel", "xls", 0, "\x09\x08\x10\x00\x00\x06\x05\x00"sv},
    {"application/x-mspowerpoint", "ppt", 0, "\x0F\x00\xE8\x03"sv},
    {"application/x-mspowerpoint", "ppt", 0, "\xA0\x46\x1D\xF0"sv},
    {"application/x-mspowerpoint", "ppt", 0, "P\0o\0w\0e\0r\0P\0o\0i\0n\0t\0 \0D\0"sv},
    {"application/x-mspowerpoint", "ppt", 0, "\x0B\xAD\xDE\xED\x00\x00\x00"sv},
    {"application/x-wri", "wri", 0, "\x31\xBE\x00\x00\x00\xAB\x00\x00"sv},
    {"application/x-wri", "wri", 0, "\x32\xBE\x00\x00\x00\xAB\x00\x00"sv},
    {"application/x-pif", "pif", 369, "MICROSOFT PIFEX"sv},
    {"application/x-scd", "scd", 64, "\x97" "ACC"sv},
    {"application/x-ldb", "ldb", 32, "Admin"sv},
    {"application/x-ldb", "ldb", 32, "admin"sv},
    {"application/x-idf", "idf", 20, "MMAP"sv},
    {"application/x-ttf", "ttf", 11, "LTSH"sv},
    {"application/x-icw", "icw", 8, "Nationwide"sv},
    {"application/x-icw", "icw", 6, "Nationwide"sv},
    {"application/x-fmt", "fmt", 5, "Paper Format Description File"sv},
    {"application/x-mdb", "mdb", 4, "Standard Jet DB"sv},
    {"application/x-edb", "edb", 4, "\xEF\xCD\xAB\x89\x50\x05"sv},
    {"application/x-dll", "dll", 78, "This program cannot be run in DOS mode"sv},
    {"application/x-dll", "dll", 78, "This program requires Microsoft Windows"sv},
    {"application/x-lib", "lib", 0, "!<arch>\n"sv},
    {"application/x-aw", "aw", 0, "\x8A\x01\x09\x00\x00\x00\xE1\x08"sv},
    {"application/x-icw", "icw", 0, "[ISP]"sv},
    {"application/x-icw", "icw", 0, "[Internet_Signup]"sv},
    {"application/x-cnt", "cnt", 0, ":Base "sv},
    {"application/x-hlp", "hlp", 0, "\x3F\x5F\x03\x00"sv},
    {"application/x-adm", "adm", 0, "CLASS MACHINE"sv},
    {"application/x-cabinet", "cab", 0, "ISc("sv},
    {"application/x-chm", "chm", 0, "ITSF"sv},
    {"application/x-oe-mbx", "mbx", 0, "\xCF\xAD\x12\xFE\xC5\xFD\x74\x6F"sv},
    {"application/x-oe-idx", "idx", 0, "JMF9"sv},
    {"application/x-lnk", "lnk", 0, "\x4C\x00\x00\x00\x01\x14\x02\x00"sv},
    {"application/x-cabinet", "cab", 0, "MSCF"sv},
    {"application/x-tlb", "tlb", 0, "MSFT\x02\x00\x01\x00"sv},
    {"application/x-ffx", "ffx", 0, "\x00\x00\x1A\x00\x00\x10\x04\x00\x00\x00\x00\x00"sv},
    {"application/x-pdb", "pdb", 0, "Microsoft C/C++ program database"sv},
    {"application/x-ilk", "ilk", 0, "Microsoft Linker Database"sv},
    {"application/x-grp", "grp", 0, "PMCC"sv},
    {"application/x-reg", "reg", 0, "REGEDIT4"sv},
    {"application/x-scc", "scc", 0, "SourceSafe@Microsoft"sv},
    {"application/x-mif", "mif", 0, "<MIFFile"sv},
    {"application/x-mpd", "mpd", 0, "Microsoft Project"sv},
    {"application/x-mif", "mif", 0, "<MML"sv},
    {"application/x-fts", "fts", 0, "\x4A\x04\x00\x00\x01\x00\x00\x00"sv},
    {"application/x-vsd", "vsd", 0, "Visio (TM) Drawing"sv},
    {"application/x-bdr", "bdr", 0, "\x58\x54\x00\x00\x00"sv},
    {"application/x-url", "url", 0, "[InternetShortcut]"sv},
    {"application/x-ecf", "ecf", 0, "[Generic Connection]"sv},
    {"application/x-url", "url", 0, "[DEFAULT]"sv},
    {"application/x-dsn", "dsn", 0, "[ODBC]"sv},
    {"application/x-dun", "dun", 0, "[Phone]"sv},
    {"application/x-isu", "isu", 0, "\x5D\xFC\xC8\x00"sv},
    {"application/x-dat", "dat", 0, "regf"sv},
    {"application/x-fts", "fts", 0, "SIMPLE  =                    T"sv},
    {"application/x-pwd", "pwd", 0, "\xE3\x82\x85\x96"sv},
    {"application/x-pwl", "pwl", 0, "\xB0\x4D\x46\x43"sv},
    {"application/x-ind", "ind", 0, "\x41\x43\x53\x44"sv},
    {"application/x-cpi", "cpi", 0, "\xFF" "FONT"sv},
    {"application/msentourage", "", 0, "\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00"sv},
    {"application/msentourage", "", 0, "\x00\x00\x00\x04\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00"sv},
    {"application/x-mbd", "mbd", 0, "JG\x03\x0E\x00\x00\x00\x00"sv},
    {"application/x-mbw", "mbw", 0, "JG\x04\x0E\x00\x00\x00\x00"sv},
    {"application/x-fh3", "fh3", 0, "FHD3"sv},
    {"application/x-fh8", "fh8", 0, "AGD3"sv},
    {"application/x-fh9", "fh9", 0, "AGD4"sv},
    {"application/x-cgg", "cgg", 0, "CGGFILE"sv},
    {"application/x-cgt", "cgt", 0, "CGTFILE"sv},
    {"application/x-sfw", "sfw", 0, "SFW94A"sv},
    {"application/x-pwp", "pwp", 0, "SFW95"sv},
    {"application/x-tlx", "tlx", 0, "TLX File"sv},
    {"application/x-clx", "clx", 0, "CLX File"sv},
    {"application/x-qda", "qda", 0, "QDA\x00"sv},
    {"application/x-pie", "pie", 0, "PIE File"sv},
    {"application/x-cvi", "cvi", 0, "CVI File"sv},
    {"application/x-icm", "icm", 4, "\x4B\x43\x4D\x53\x02\x00\x00\x00"sv},
    {"application/x-pt", "pt", 0, "PT File"sv},
    {"application/x-cv5", "cv5", 24, "\x00" "CANVAS5"sv},
    {"application/x-qbw", "qbw", 96, "MAUI"sv},
    {"application/x-qxd", "qxd", 4, "XPR3"sv},
    {"application/x-drw", "drw", 0, "\x07" "DRW"sv},
    {"application/x-ebx", "ebx", 0, "EBX File"sv},
    {"application/x-anm", "anm", 0, "LPF \x00\x01"sv},
    {"application/x-bqy", "bqy", 0, "BQY File"sv},
    {"application/x-p3c", "p3c", 0, "P3C File"sv},
    {"application/x-mcd", "mcd", 0, "MCD File"sv},
    {"application/x-nlm", "nlm", 0, "NetWare Loadable Module"sv},
    {"application/x-otp", "otp", 0, "OTP File"sv},
    {"application/x-btr", "btr", 0, "BTR File"sv},
    {"application/x-cgd", "cgd", 0, "CGD File"sv},
    {"application/x-pbd", "pbd", 0, "HDR*PowerBuilder"sv},
    {"application/x-pp5", "pp5", 0, "PP5 File"sv},
    {"application/x-spa", "spa", 0, "SPA File"sv},
    {"application/x-upi", "upi", 0, "UPI File"sv},
    {"application/x-dca", "dca", 0, "\x00\x00\x5A\xD3"sv},
    {"application/x-hlb", "hlb", 0, "HLB File"sv},
    {"application/x-class", "class", 0, "\xCA\xFE\xBA\xBE"sv},
    {"application/x-toc", "toc", 0, "TOC File"sv},
    {"application/x-toc", "toc", 0, "CD_ROM\x0D\x0A"sv},
    {"application/x-mbx", "mbx", 0, "\x0C\x00\x00\x00\x00\x00\x00\x00"sv},
    {"application/x-wk4", "wk4", 0, "\x00\x00\x1A\x00\x02\x10\x04\x00"sv},
    {"application/x-123", "123", 0, "\x00\x00\x1A\x00\x05\x10\x04"sv},
    {"application/x-12m", "12m", 0, "\x00\x00\x1A\x00\x04\x10\x04"sv},
    {"application/x-scm", "scm", 0, "SCM File"sv},
    {"application/x-sam", "sam", 0, "[ver]\x0D\x0A"sv},
    {"application/x-lwp", "lwp", 0, "WordPro"sv},
    {"application/x-prz", "prz", 0, "FLW4"sv},
    {"application/x-pre", "pre", 0, "PRE File"sv},
    {"application/x-ntf", "ntf", 0, "NITF0"sv},
    {"application/x-nsf", "nsf", 0, "\x1A\x00\x00\x04\x00\x00"sv},
    {"application/x-smi", "smi", 0, "<SAMI>"sv},
    {"application/x-apd", "apd", 0, "APD File"sv},
    {"application/x-pic", "pic", 0, "\x01\x00\x00\x00\x01"sv},
    {"application/x-pic", "pic", 524, "\x02\xFF\x0C\x00"sv},
    {"application/x-3dm", "3dm", 0, "3D Geometry File Format"sv},
    {"application/x-hqx", "hqx", 34, "BinHex 4.0"sv},
    {"application/x-mac", "mac", 6, "\x02\x00\x5B\x1B"sv},
    {"application/x-68k", "68k", 0, "Joy!peff"sv},
    {"application/x-ppc", "ppc", 0, "Joy!peffpwpc"sv},
    {"application/x-sit", "sit", 0, "StuffIt (c)1997-"sv},
    {"application/x-sit", "sit", 0, "SIT!\x00"sv},
    {"application/x-cwl", "cwl", 0, "CWL File"sv},
    {"application/x-pfb", "pfb", 6, "%!PS-AdobeFont-1.0"sv},
    {"application/x-ppd", "ppd", 0, "*PPD-Adobe:"sv},
    {"application/x-ppd", "ppd", 0, "*%PPD"sv},
    {"application/x-boo", "boo", 0, "BOO File"sv},
    {"application/x-mif", "mif", 0, "<MakerDictionary"sv},
    {"application/x-mif", "mif", 0, "<MakerScreenFont"sv},
    {"application/x-fm", "fm", 0, "<MakerFile"sv},
    {"application/x-fm", "fm", 0, "<BookFile"sv},
    {"application/x-afm", "afm", 0, "StartFontMetrics"sv},
    {"application/x-cdd", "cdd", 4, "EXPW\x00\x01"sv},
    {"application/x-usr", "usr", 0, "USR File"sv},
    {"application/x-crv", "crv", 0, "CRV File"sv},
    {"application/x-tex", "tex", 0, "\\documentclass"sv},
    {"application/x-pat", "pat", 0, "GPAT"sv},
    {"application/x-cdr", "cdr", 0, "RIFF"sv},
    {"application/x-dxf", "dxf", 5, "SECTION\x0D\x0A"sv},
    {"application/x-dxf", "dxf", 0, "AutoCAD Binary DXF"sv},
    {"application/x-ccp", "ccp", 0, "CCP File"sv},
    {"application/x-sld", "sld", 0, "AutoCAD Slide\x0D\x0A\x1A"sv},
    {"application/x-slb", "slb", 0, "AutoCAD Slide Library 1.0"sv},
    {"application/x-shx", "shx", 0, "AutoCAD-86 shapes 1.0"sv},
    {"application/x-dat", "dat", 0, "CREG"sv},
    {"application/x-pdb", "pdb", 60, "DATA"sv},
    {"application/x-mg-pdb", "pdb", 60, "VMAP"sv},
    {"application/x-pdb", "pdb", 60, "smfr"sv},
    {"application/x-prc", "prc", 60, "appl"sv},
    {"application/x-prc", "prc", 60, "libr"sv},
    {"application/x-prc", "prc", 60, "macr"sv},
    {"application/x-prc", "prc", 60, "sprf"sv},
};
static_assert(std::size(kSingle) == TBulkStreamAnalyser::kBuiltInSingle);

constexpr TDoubleSignatureData kDouble[] = {
    {"pqa", "application/x-pqa", 60, "pqa"sv, 64, "clpr"sv},
    {"frx", "application/x-frx", 8, "\x61\x09\x1D\x01"sv, 32, "PLATFORM"sv},
    {"frt", "application/x-frt", 4, "\x00\x00\x00\x21"sv, 528, "\x00\x00\x00\x01"sv},
    {"frt", "application/x-frt", 4, "\x00\x00\x00\x40"sv, 512, "\x00\x00\x00\x01"sv},
    {"flc", "application/x-flc", 4, "\x12\xAF"sv, 132, "\x00\xF1"sv},
    {"flc", "application/x-flc", 4, "\x12\xAF"sv, 132, "\xFA\xF1"sv},
    {"cur", "application/x-cur", 0, "\x00\x00\x02\x00"sv, 8, "\x00\x00"sv},
    {"wk-", "application/x-wk-", 0, "\x00\x00\x02\x00"sv, 5, "\x04\x06\x00\x08"sv},
    {"pfm", "application/x-pfm", 0, "\x00\x01"sv, 199, "PostScript"sv},
    {"pcx", "image/x-pcx", 0, "\x0A\x05\x01"sv, 74, "\x00\x00\x00\x00"sv},
    {"pab", "application/x-pab", 0, "!BDN"sv, 8, "\x42\x41\x0E\x00"sv},
    {"ai", "image/x-ai", 0, "%!PS-Adobe"sv, 15, "\x0D"sv},
    {"eps", "image/eps", 0, "%!PS-Adobe"sv, 15, "EPSF"sv},
    {"cpt", "application/x-cpt", 0, "CPT"sv, 4, "FILE"sv},
    {"exe", "application/x-exe", 0, "MZ"sv, 24, "\x40\x00\x00\x00"sv},
    {"wpd", "application/x-wpd", 0, "\xFF\x57\x50\x43"sv, 9, "\x0A\x02"sv},
    {"wpg", "application/x-wpg", 0, "\xFF\x57\x50\x43"sv, 8, "\x01\x16\x01\x00"sv},
    {"wpg", "application/x-wpg", 0, "\xFF\x57\x50\x43"sv, 8, "\x01\x16\x02\x00"sv},
    // OpenPGP key rings as GnuPG exports them: an old-format secret or public
    // key packet with a two-byte length (any length: RSA keys of every size),
    // then a version 4 key. The key-ring walk tells the rest.
    {"skr", "application/x-skr", 0, "\x95"sv, 3, "\x04"sv},
    {"pkr", "application/x-pkr", 0, "\x99"sv, 3, "\x04"sv},
};
static_assert(std::size(kDouble) == TBulkStreamAnalyser::kBuiltInDouble);

bool printableText(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
  return true;
}

// The bytes of one length-prefixed field; its length is checked before anything is allocated.
std::string readField(TStream& stream, int32_t limit, const char* name) {
  uint8_t raw[4];
  if (stream.read(raw, 4) != 4) throw ESignatureFileError(std::string("record cut short before the length of ") + name);
  const int32_t length = static_cast<int32_t>(Get32(raw));
  if (length < 0 || length > limit)
    throw ESignatureFileError(std::string("length ") + std::to_string(length) + " of " + name + " out of range");
  std::string bytes(static_cast<size_t>(length), '\0');
  if (length > 0 && stream.read(bytes.data(), length) != length)
    throw ESignatureFileError(std::string("record cut short in ") + name);
  return bytes;
}

uint16_t readWord(TStream& stream, const char* name) {
  uint8_t raw[2];
  if (stream.read(raw, 2) != 2) throw ESignatureFileError(std::string("record cut short before ") + name);
  return Get16(raw);
}

// Bytes from the first signature part to the end of the last one.
int32_t rowExtent(const TFileSignature& row) {
  int32_t extent = row.ofs1 + static_cast<int32_t>(row.sig1.size());
  if (row.ofs2 >= 0) extent = std::max(extent, row.ofs2 + static_cast<int32_t>(row.sig2.size()));
  return extent;
}

// A row's signature under index: its first part alone when the row has one
// (negative second offset), else both parts.
bool addRowSignature(TSigMatcher& matcher, uint8_t index, const TFileSignature& row) {
  return row.ofs2 < 0 ? matcher.AddSignature(index, std::vector<std::string>{row.sig1}, std::vector<int32_t>{row.ofs1})
                      : matcher.AddSignature(index, std::vector<std::string>{row.sig1, row.sig2},
                                             std::vector<int32_t>{row.ofs1, row.ofs2});
}

}  // namespace

// ---------------------------------------------------------------------------
// TFileSignature

TFileSignature::TFileSignature(std::string mime, std::string extension, std::string sig1, int16_t ofs1,
                               std::string sig2, int16_t ofs2)
    : extension(std::move(extension)),
      mime(std::move(mime)),
      sig1(std::move(sig1)),
      sig2(std::move(sig2)),
      ofs1(ofs1),
      ofs2(ofs2),
      flags(0) {}

std::string PrintableSignature(const std::string& sig) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "       ofs 0: ";
  for (unsigned char c : sig) {
    if (c >= 32 && c <= 125) {
      out += static_cast<char>(c);
    } else {
      out += "#x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void TFileSignature::SaveToStream(TStream* stream) {
  if (!stream || !(flags & 1)) return;
  if (ofs1 < 0 || ofs2 < 0) throw ESignatureFileError("a one-signature row cannot be written");
  const uint8_t sync = kSync;
  stream->writeBuffer(&sync, 1);
  for (const std::string* s : {&extension, &mime, &sig1, &sig2}) {
    writeLE32(*stream, static_cast<uint32_t>(s->size()));
    if (!s->empty()) stream->writeBuffer(s->data(), static_cast<int64_t>(s->size()));
  }
  writeLE16(*stream, static_cast<uint16_t>(ofs1));
  writeLE16(*stream, static_cast<uint16_t>(ofs2));
  writeLE16(*stream, flags);
}

std::string TFileSignature::refusal() const {
  if (sig1.empty() || sig1.size() > kMaxSignature) return "sig1 must hold 1 to 256 bytes";
  if (sig2.empty() || sig2.size() > kMaxSignature) return "sig2 must hold 1 to 256 bytes";
  if (ofs1 < 0 || ofs2 < 0) return "negative offset";
  if (ofs1 + static_cast<int32_t>(sig1.size()) > kWindow) return "sig1 reaches beyond the first 600 bytes";
  if (ofs2 + static_cast<int32_t>(sig2.size()) > kWindow) return "sig2 reaches beyond the first 600 bytes";
  if (mime.empty() || mime.size() > kMaxMime || !printableText(mime)) return "MIME type not a short printable text";
  // Major and minor type name the folders found files go into: one separator, between two names.
  const size_t slash = mime.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == mime.size() ||
      mime.find('/', slash + 1) != std::string::npos || mime.find("..") != std::string::npos)
    return "MIME type must be major/minor";
  if (extension.size() > kMaxExtension || !printableText(extension) || extension.find('/') != std::string::npos ||
      extension.find("..") != std::string::npos || extension.find(' ') != std::string::npos)
    return "extension not a short file-name suffix";
  return {};
}

bool TFileSignature::LoadFromStream(TStream* stream) {
  if (!stream) return false;
  uint8_t sync = 0;
  if (stream->read(&sync, 1) != 1) throw ESignatureFileError("record cut short before the sync byte");
  if (sync != kSync) {
    LogFmt(TLogLevel::ERROR, "TFileSignature.LoadFromStream: Sync byte $CC at stream pos %d not found.",
           stream->position());
    return false;
  }
  extension = readField(*stream, kMaxExtension, "extension");
  mime = readField(*stream, kMaxMime, "MIME type");
  sig1 = readField(*stream, kMaxSignature, "sig1");
  sig2 = readField(*stream, kMaxSignature, "sig2");
  const uint16_t o1 = readWord(*stream, "ofs1");
  const uint16_t o2 = readWord(*stream, "ofs2");
  flags = readWord(*stream, "flags");
  if (o1 > kMaxOffset || o2 > kMaxOffset)
    throw ESignatureFileError("offset " + std::to_string(std::max(o1, o2)) + " above 32767");
  ofs1 = static_cast<int16_t>(o1);
  ofs2 = static_cast<int16_t>(o2);
  const std::string why = refusal();
  if (!why.empty()) {
    LogFmt(TLogLevel::ERROR, "TFileSignature.LoadFromStream: record refused: %s", why);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// TBulkStreamAnalyser

TBulkStreamAnalyser::TBulkStreamAnalyser(const std::string& signatureFile)
    : TStreamAnalyser("TBulkStreamAnalyser"), matcher_(std::make_unique<TSigMatcher>()), signatureFile_(signatureFile) {
  rows_.reserve(kBuiltInSingle + kBuiltInDouble);
  for (const TSingleSignatureData& d : kSingle)
    addSignatureRow(std::make_unique<TFileSignature>(d.mime, d.extension, std::string(d.signature),
                                                     static_cast<int16_t>(d.offset), std::string(), -1));
  for (const TDoubleSignatureData& d : kDouble)
    addSignatureRow(std::make_unique<TFileSignature>(d.mime, d.extension, std::string(d.sig1),
                                                     static_cast<int16_t>(d.ofs1), std::string(d.sig2),
                                                     static_cast<int16_t>(d.ofs2)));
  LoadExtFileSignatures();
  for (const auto& row : rows_) AddMime(row->mime, row->extension, "ico_photoicon", "Bulk format: " + row->extension);
  matcher_->prepare();
}

TBulkStreamAnalyser::~TBulkStreamAnalyser() = default;

bool TBulkStreamAnalyser::addSignatureRow(std::unique_ptr<TFileSignature> row) {
  const size_t index = rows_.size();
  if (index >= kMaxRows) throw ESignatureFileError("the signature table holds 256 rows");
  if (!addRowSignature(*matcher_, static_cast<uint8_t>(index), *row)) return false;
  rows_.push_back(std::move(row));
  return true;
}

bool TBulkStreamAnalyser::LoadExtFileSignatures() {
  logFmt(TLogLevel::INFO, "TBulkStreamAnalyser.LoadExtFileSignatures: %s", signatureFile_);
  bool answer = false;
  if (signatureFile_.empty() || !FileExistsUNC(signatureFile_)) {
    logFmt(TLogLevel::WARNING, "external signature file not found: %s.", signatureFile_);
  } else {
    try {
      TFileStreamUNC file(signatureFile_, fmOpenRead);
      answer = loadSignatures(file, signatureFile_);
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "TBulkStreamAnalyser.LoadExtFileSignatures: Exception %s occured loading %s",
             std::string(e.what()), signatureFile_);
    }
  }
  logFmt(TLogLevel::INFO, "TBulkStreamAnalyser.LoadExtFileSignatures: done");
  return answer;
}

bool TBulkStreamAnalyser::loadSignatures(TStream& stream, const std::string& sourceName) {
  const int64_t size = stream.size();
  // A run of damaged bytes logs its first few bytes, then one line for the rest.
  int64_t damagedRun = 0;
  int64_t damagedStart = 0;
  auto endDamagedRun = [&](int64_t position) {
    if (damagedRun > kLoggedDamagedBytes)
      logFmt(TLogLevel::ERROR, "External signature file: %d damaged bytes from pos=%d skipped up to pos=%d",
             damagedRun, damagedStart, position);
    damagedRun = 0;
  };
  try {
    int64_t position = stream.position();
    while (position < size) {
      const bool quiet = damagedRun >= kLoggedDamagedBytes;
      if (!quiet) logFmt(TLogLevel::INFO, "Processing entry at pos=%d ", position);
      auto row = std::make_unique<TFileSignature>();
      bool loaded;
      if (quiet) {
        // Past the logged bytes of a damaged run: look for the next sync byte without a line per byte.
        uint8_t b = 0;
        if (stream.read(&b, 1) != 1) break;
        if (b != TFileSignature::kSync) {
          ++damagedRun;
          position = stream.position();
          continue;
        }
        stream.setPosition(position);
      }
      loaded = row->LoadFromStream(&stream);
      if (loaded) {
        endDamagedRun(position);
        logFmt(TLogLevel::INFO, "Adding external signature: %s, %s, %d, sig1: %s @ofs=%d, sig2: %s @ofs=%d",
               row->extension, row->mime, static_cast<int64_t>(row->flags), PrintableSignature(row->sig1),
               static_cast<int64_t>(row->ofs1), PrintableSignature(row->sig2), static_cast<int64_t>(row->ofs2));
        if (!addSignatureRow(std::move(row)))
          logFmt(TLogLevel::ERROR, "External signature at pos=%d not taken by the signature matcher", position);
        position = stream.position();
      } else {
        if (damagedRun == 0) damagedStart = position;
        ++damagedRun;
        logFmt(TLogLevel::ERROR, "External signature invalid: %s, %s, %d, sig1: %s @ofs=%d, sig2: %s @ofs=%d",
               row->extension, row->mime, static_cast<int64_t>(row->flags), PrintableSignature(row->sig1),
               static_cast<int64_t>(row->ofs1), PrintableSignature(row->sig2), static_cast<int64_t>(row->ofs2));
        if (damagedRun == kLoggedDamagedBytes)
          logFmt(TLogLevel::ERROR, "External signature file: further damaged bytes are skipped without a line each");
        // A record read whole but refused for its content is skipped as a
        // whole: bytes inside it (a signature may hold 0xCC) are no record
        // start. Without the sync byte, resynchronise on the next byte.
        const int64_t after = stream.position();
        position = after > position + 1 ? after : position + 1;
        stream.setPosition(position);
      }
    }
    endDamagedRun(position);
  } catch (const std::exception& e) {
    endDamagedRun(stream.position());
    logFmt(TLogLevel::ERROR, "TBulkStreamAnalyser.LoadExtFileSignatures: Exception %s occured loading %s",
           std::string(e.what()), sourceName);
    return false;
  }
  return true;
}

void TBulkStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  size_t registered = 0;
  for (const auto& row : rows_) {
    if (matcher.getSignatureCount() >= TSigMatcher::kMaxSignatures) break;
    if (!addRowSignature(matcher, index, *row)) break;
    ++registered;
  }
  if (registered < rows_.size())
    logFmt(TLogLevel::WARNING,
           "registerSignatures: the signature matcher has room for %d of %d rows; rows from %d on are not searched",
           static_cast<int64_t>(registered), static_cast<int64_t>(rows_.size()), static_cast<int64_t>(registered));
}

bool TBulkStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t p = stream.position();
  if (p < 0) return false;
  const int64_t left = stream.size() - p;
  if (left <= 0) return false;
  // Near the end of the disk fewer bytes remain: they are matched zero-padded,
  // and only rows that lie wholly inside them count.
  uint8_t padded[kDetectWindow];
  const uint8_t* data;
  int32_t available = static_cast<int32_t>(kDetectWindow);
  if (left >= kDetectWindow) {
    data = stream.getData(kDetectWindow);
  } else {
    available = static_cast<int32_t>(left);
    std::memset(padded, 0, sizeof padded);
    data = stream.Read(static_cast<uint32_t>(available), padded) == available ? padded : nullptr;
  }
  if (!data) return false;
  T256BitSet hits;
  matcher_->match(data, hits);
  // The hits are copied out first: a walk reads the stream, and data may
  // point into the stream's own buffer.
  std::vector<uint8_t> candidates;
  hits.forEach([&](uint8_t i) {
    if (i < rows_.size() && rowExtent(*rows_[i]) <= available) candidates.push_back(i);
  });
  for (const uint8_t i : candidates) {
    const TFileSignature& row = *rows_[i];
    // The drawing row takes any RIFF the RIFF analyser handed on; one whose
    // form type says WebP is a picture, not a drawing.
    if (row.mime == "application/x-cdr") {
      uint8_t form[4];
      if (streamreads::readAt(stream, p + 8, form, 4) && std::memcmp(form, "WEBP", 4) == 0) continue;
    }
    if (bulkwalk::hasWalk(row.mime)) {
      const bulkwalk::TWalkEnd w = bulkwalk::walk(row.mime, stream, p, std::min(maxStreamSize, kWalkReach));
      stream.setLittleEndian(true);
      if (!w.valid) continue;
      result.mime = row.mime;
      result.start = p;
      result.stop = w.last > p ? w.last : 0;
      result.openEnd = !w.closed || result.stop == 0;
      if (w.claimedFrom > p && result.stop > 0) result.claimedFrom = w.claimedFrom;
      result.analyser = this;
      return true;
    }
    if (bulkwalk::hasEnd(row.mime)) {
      const bulkwalk::TWalkEnd w = bulkwalk::walkEnd(row.mime, stream, p);
      stream.setLittleEndian(true);
      if (w.closed) {
        result.mime = row.mime;
        result.start = p;
        result.stop = w.last;
        result.openEnd = false;
        result.claimedEnd = w.claimed;
        result.analyser = this;
        return true;
      }
    }
    // A short signature with no structure to check behind it is chance
    // bytes as often as a file: it makes no found file.
    if (bulkwalk::weakSignature(row.sig1, row.ofs2 < 0 ? std::string() : row.sig2)) continue;
    result.mime = row.mime;
    result.start = p;
    result.openEnd = true;
    result.weakStart = true;
    result.analyser = this;
    return true;
  }
  return false;
}

}  // namespace vantrel
