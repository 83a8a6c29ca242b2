// The image-file disk: the run-length code, the header and cluster table,
// writing and reading compressed images, raw and ISO images, read-only opens,
// and damaged images.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <random>

#include "disk/cacheddisk.h"
#include "disk/imagedisk.h"
#include "disk/rawfiledisk.h"
#include "disktestutil.h"
#include "imagetestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

using Bytes = std::vector<uint8_t>;
// These four bytes introduce a code in the compressed stream. The byte after them tells a run from
// an escaped marker, which stands for the same four bytes in the data.
const Bytes kMarkerBytes = {0xE7, 0x3A, 0x95, 0xB1};

// The output buffer gets the worst-case size first, because rleEncode is given no capacity, and is
// then cut to the length it returns.
Bytes encode(const Bytes& in) {
  Bytes out(rleMaxEncodedSize(in.size()));
  out.resize(rleEncode(in.data(), in.size(), out.data()));
  return out;
}

// The result is cut to the bytes the decoder reports as produced, also after an error, so a caller
// can compare the size with cap to see whether the decoder kept within its buffer.
Bytes decode(const Bytes& in, size_t cap, TRleDecodeResult* result = nullptr) {
  Bytes out(cap);
  const TRleDecodeResult r = rleDecode(in.data(), in.size(), out.data(), cap);
  if (result) *result = r;
  out.resize(r.produced);
  return out;
}

// The writer as the format describes it, one byte at a time with a pending
// run: the fast encoder must produce exactly these bytes.
Bytes referenceEncode(const Bytes& b) {
  Bytes out;
  const size_t n = b.size();
  bool pending = false;
  uint8_t value = 0;
  size_t length = 0;
  // Writes out the pending run, if there is one, and clears it. It has to be called before an
  // escaped marker, before a new run starts and once at the end, or the bytes held back would be
  // lost or out of order.
  auto emit = [&] {
    if (!pending) return;
    // A coded run costs at least six bytes: four of marker, one of count and the value. Up to six
    // equal bytes are therefore cheaper or no dearer as literals.
    if (length <= 6) {
      out.insert(out.end(), length, value);
    } else {
      out.insert(out.end(), kMarkerBytes.begin(), kMarkerBytes.end());
      // One count byte reaches 63, because 0x40 after the marker is taken by the escape.
      if (length < 64) {
        out.push_back(static_cast<uint8_t>(length));
      } else if (length < 16384) {
        // The top bits 10 announce a 14-bit count, high part first. A run of 300 is 0x12C and
        // gives 0x81 0x2C; the largest, 16383, gives 0xBF 0xFF.
        out.push_back(static_cast<uint8_t>(0x80 | (length >> 8)));
        out.push_back(static_cast<uint8_t>(length));
      } else {
        // The top bits 11 announce a 30-bit count in four bytes. A run of 1048576 is 0x100000 and
        // gives C0 10 00 00.
        out.push_back(static_cast<uint8_t>(0xC0 | (length >> 24)));
        out.push_back(static_cast<uint8_t>(length >> 16));
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
      }
      out.push_back(value);
    }
    pending = false;
  };
  size_t i = 0;
  while (i < n) {
    // A marker is escaped when at least one byte follows it. In the last four bytes it stays
    // literal, since no code byte comes after it there. The test runs before the run logic, so ten
    // E7 bytes followed by a marker end as a run of 10, not 11.
    if (i + 4 < n && std::equal(kMarkerBytes.begin(), kMarkerBytes.end(), b.begin() + static_cast<long>(i))) {
      emit();
      out.insert(out.end(), kMarkerBytes.begin(), kMarkerBytes.end());
      out.push_back(0x40);
      i += 4;
      continue;
    }
    if (pending && b[i] == value) {
      ++length;
    } else {
      // A different byte ends the old run, which must be written before value and length are
      // overwritten.
      emit();
      pending = true;
      value = b[i];
      length = 1;
    }
    ++i;
  }
  emit();
  return out;
}

// Repeats six words, 36 bytes in all, up to n bytes. The text is plain ASCII with no long runs and
// no marker bytes, so it encodes to itself and leaves the patches put into it as the interesting
// places.
Bytes textBytes(size_t n) {
  static const char* const words[] = {"disk ", "block ", "cluster ", "image ", "run ", "marker\n"};
  Bytes v;
  for (size_t i = 0; v.size() < n; ++i) {
    const char* w = words[(i * 7) % 6];
    v.insert(v.end(), w, w + std::strlen(w));
  }
  v.resize(n);
  return v;
}

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Overwrites bytes in place and does not grow v; what must fit between at and the end.
void put(Bytes& v, size_t at, const Bytes& what) { std::copy(what.begin(), what.end(), v.begin() + static_cast<long>(at)); }

// A hand-made image of the own format: header, table and the given coded clusters.
struct ImageSpec {
  int32_t clusterSize = 4096;
  int32_t blockSize = 512;
  int64_t dataSize = 0;  // deCompressedSize
  // The clusters are already coded, so a test can supply streams the encoder would not write.
  std::vector<Bytes> clusters;
};

// Builds a header that agrees with the clusters: the table at 2048 with 8 bytes per cluster, and
// the data right behind it. Three clusters give a table of 24 bytes and data at 2072. Tests for
// damage change single fields of this result.
TImageFileHeader headerFor(const ImageSpec& s) {
  TImageFileHeader h;
  h.compressionType = static_cast<int32_t>(TImageCompression::RLE);
  h.comprClusCnt = static_cast<int32_t>(s.clusters.size());
  h.rleTableOfs = 2048;
  h.rleTableSize = 8 * h.comprClusCnt;
  h.dataOfs = h.rleTableOfs + h.rleTableSize;
  h.deCompressedSize = s.dataSize;
  h.blockSize = s.blockSize;
  h.ComprClusSize = s.clusterSize;
  for (const auto& c : s.clusters) h.compressedSize += static_cast<int64_t>(c.size());
  h.comprOutPos = h.compressedSize;
  h.md5chksum = "not calculated";
  h.description = "hand made";
  return h;
}

void writeImageFile(const std::string& path, const TImageFileHeader& h, const std::vector<Bytes>& clusters,
                    const std::vector<int64_t>* table = nullptr) {
  Bytes file(2048, 0);
  h.encode(file.data());
  int64_t ofs = 0;
  // A table entry is the offset of a coded cluster from the start of the data, stored low byte
  // first. Clusters of 100 and 50 bytes get the entries 0 and 100.
  for (size_t i = 0; i < clusters.size(); ++i) {
    const int64_t entry = table ? (*table)[i] : ofs;
    for (int k = 0; k < 8; ++k) file.push_back(static_cast<uint8_t>(static_cast<uint64_t>(entry) >> (8 * k)));
    ofs += static_cast<int64_t>(clusters[i].size());
  }
  for (const auto& c : clusters) file.insert(file.end(), c.begin(), c.end());
  writeFile(path, file);
}

// Reads every block; reports which clusters read and which failed.
std::vector<bool> clustersReadable(TImageDisk& disk, int64_t clusterSize, const Bytes* expect) {
  // One flag per cluster, in disk order. With expect given, a flag is true if the read succeeded
  // and the bytes match; with null, success of the read is enough.
  std::vector<bool> ok;
  const int64_t bs = disk.getBlockSize();
  const int64_t perCluster = clusterSize / bs;
  Bytes buf(static_cast<size_t>(clusterSize), 0xAA);
  for (int64_t b = 0; b < disk.getBlockCount(); b += perCluster) {
    // The last cluster may hold fewer blocks than the others, and a request past the end of the
    // disk would fail for the wrong reason.
    const int64_t n = std::min(perCluster, disk.getBlockCount() - b);
    // The buffer is refilled before each read. Otherwise zeros left by an earlier failed read
    // would hide a later one that does not clear its output.
    std::fill(buf.begin(), buf.end(), 0xAA);
    const bool read = disk.readBlocks(b, n, buf.data());
    bool good = read;
    if (read && expect) good = std::memcmp(buf.data(), expect->data() + b * bs, static_cast<size_t>(n * bs)) == 0;
    if (!read) {
      // A failed read never hands back stale bytes.
      for (int64_t i = 0; i < n * bs; ++i)
        if (buf[static_cast<size_t>(i)] != 0) ADD_FAILURE() << "stale byte in failed cluster at " << b;
    }
    ok.push_back(good);
  }
  return ok;
}

}  // namespace

// --- the code ------------------------------------------------------------------

TEST(Rle, ExamplesAreByteExact) {
  // The trailing 42 shows that a run ends exactly where the value changes and that literals go on
  // after it.
  Bytes eightA(8, 0x41);
  eightA.push_back(0x42);
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  } cases[] = {
      {"eight 41 then 42", eightA, {0xE7, 0x3A, 0x95, 0xB1, 0x08, 0x41, 0x42}},
      {"marker then 00", {0xE7, 0x3A, 0x95, 0xB1, 0x00}, {0xE7, 0x3A, 0x95, 0xB1, 0x40, 0x00}},
      {"1 MiB of zeros", Bytes(1048576, 0), {0xE7, 0x3A, 0x95, 0xB1, 0xC0, 0x10, 0x00, 0x00, 0x00}},
      {"300 x FF", Bytes(300, 0xFF), {0xE7, 0x3A, 0x95, 0xB1, 0x81, 0x2C, 0xFF}},
      {"six equal bytes stay literal", Bytes(6, 0x11), Bytes(6, 0x11)},
      {"seven make a run", Bytes(7, 0x11), {0xE7, 0x3A, 0x95, 0xB1, 0x07, 0x11}},
      {"marker at the very end stays literal", {0x01, 0xE7, 0x3A, 0x95, 0xB1}, {0x01, 0xE7, 0x3A, 0x95, 0xB1}},
      {"16384 bytes take four code bytes", Bytes(16384, 0x07), {0xE7, 0x3A, 0x95, 0xB1, 0xC0, 0x00, 0x40, 0x00, 0x07}},
      {"16383 bytes take two", Bytes(16383, 0x07), {0xE7, 0x3A, 0x95, 0xB1, 0xBF, 0xFF, 0x07}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked against fixed bytes, so an encoder and a decoder that share the
    // same mistake cannot pass by agreeing with each other.
    EXPECT_EQ(encode(c.in), c.out);
    EXPECT_EQ(decode(c.out, c.in.size() + 16), c.in);
  }
}

// Clusters of 1 MiB holding what the code must carry: markers, runs, ends.
static std::vector<std::pair<std::string, Bytes>> trickyClusters() {
  // Each entry must be exactly 1 MiB, the cluster size of the images written here. The image test
  // joins the entries, and any other length would shift the later ones across cluster boundaries.
  const size_t n = 1048576;
  std::vector<std::pair<std::string, Bytes>> clusters;
  auto add = [&](std::string name, Bytes b) { clusters.emplace_back(std::move(name), std::move(b)); };

  Bytes withMarkers = textBytes(n);
  // The markers at 1000 and 1004 touch. The one at 2003 overwrites the last byte of the one at
  // 2000, which leaves three marker bytes directly before a whole marker.
  for (size_t at : {0ul, 1000ul, 1004ul, 2000ul, 2003ul}) put(withMarkers, at, kMarkerBytes);
  put(withMarkers, 3000, Bytes(10, 0xE7));  // a run of E7 directly before the marker
  put(withMarkers, 3010, kMarkerBytes);
  // The first E7 is a literal and the marker starts at the second, so a search that gives up after
  // a partial match would miss it.
  put(withMarkers, 4000, {0xE7, 0xE7, 0x3A, 0x95, 0xB1});
  // Here the data itself looks like code: a marker followed by 0x40 and one followed by 0. Both
  // must come back as plain bytes.
  put(withMarkers, 5000, {0xE7, 0x3A, 0x95, 0xB1, 0x40, 0xE7, 0x3A, 0x95, 0xB1, 0x00});
  add("markers", withMarkers);

  Bytes runs = textBytes(n);
  size_t at = 100;
  for (size_t len : {6ul, 7ul, 63ul, 64ul, 16383ul, 16384ul, 16385ul, 5ul, 200000ul}) {
    // The fill values lie between 0x80 and 0xB1, outside the ASCII text, so the neighbours cannot
    // lengthen a run. Three text bytes separate each run from the next.
    put(runs, at, Bytes(len, static_cast<uint8_t>(0x80 + len % 50)));
    at += len + 3;
  }
  add("runs of 6, 7, 63, 64, 16383, 16384", runs);

  // With 4 the marker is the very end and stays literal; with 5 and 6 bytes follow it and it is
  // escaped.
  for (size_t back : {4ul, 5ul, 6ul}) {
    Bytes tail = textBytes(n);
    put(tail, n - back, kMarkerBytes);
    add("marker " + std::to_string(back) + " bytes before the end", tail);
  }
  Bytes partial = textBytes(n);
  // Three marker bytes at the end tempt a search to read a fourth beyond the input.
  put(partial, n - 3, {0xE7, 0x3A, 0x95});
  add("marker cut by the end", partial);
  add("random", randomBytes(n, 7));
  // Runs of 1 to 9 bytes drawn from the marker's bytes and two others: every
  // way a run, a marker and a literal can meet.
  std::mt19937 rng(99);
  const uint8_t alphabet[] = {0xE7, 0x3A, 0x95, 0xB1, 0x00, 0x41};
  Bytes mixed;
  while (mixed.size() < n) mixed.insert(mixed.end(), rng() % 9 + 1, alphabet[rng() % 6]);
  mixed.resize(n);
  add("short runs of marker bytes", mixed);
  Bytes markers = textBytes(n);
  // The gaps between marker starts are 4 to 43 bytes; a gap of 4 puts two markers back to back.
  for (size_t k = 0; k + 4 < n; k += rng() % 40 + 4) put(markers, k, kMarkerBytes);
  add("many markers", markers);
  add("zeros", Bytes(n, 0));
  // The run value is the marker's own first byte, so the coded form has an E7 at both ends.
  add("all E7", Bytes(n, 0xE7));
  Bytes markerRun;
  while (markerRun.size() < n) markerRun.insert(markerRun.end(), kMarkerBytes.begin(), kMarkerBytes.end());
  // 262144 markers, of which all but the last grow from four bytes to five. The coded form takes
  // 1310719 bytes, more than the cluster itself, which puts the size bound to the test.
  add("markers back to back", markerRun);
  return clusters;
}

TEST(Rle, RoundTripsMatchTheReferenceWriter) {
  auto clusters = trickyClusters();
  // These two are added here and not in trickyClusters, whose entries must all fill a cluster.
  clusters.emplace_back("short", Bytes{0xE7});
  clusters.emplace_back("empty", Bytes{});

  for (const auto& [name, in] : clusters) {
    SCOPED_TRACE(name);
    const Bytes coded = encode(in);
    EXPECT_EQ(coded, referenceEncode(in));
    EXPECT_LE(coded.size(), rleMaxEncodedSize(in.size()));
    TRleDecodeResult r;
    // The decoder gets half as much room again as the data needs, so output that is too long shows
    // up as a mismatch and is not cut off at the right size.
    EXPECT_EQ(decode(coded, in.size() * 3 / 2 + 8, &r), in);
    EXPECT_EQ(r.status, TRleDecodeStatus::ok);
  }
}

// Damage must end in a status, not in a read past the input or a write past the buffer. The count
// 0x81 0x2C means 300, which misses a buffer of 299 by one. In the run of 0, a decoder that left
// the 0x55 in the stream would produce two bytes and overflow the capacity of 1.
TEST(Rle, DecoderStopsAtDamage) {
  struct Case {
    const char* name;
    Bytes in;
    size_t cap;
    TRleDecodeStatus status;
  } cases[] = {
      {"two-byte count cut off", {0x01, 0xE7, 0x3A, 0x95, 0xB1, 0x81}, 100, TRleDecodeStatus::truncated},
      {"four-byte count cut off", {0xE7, 0x3A, 0x95, 0xB1, 0xC0, 0x00, 0x01}, 100, TRleDecodeStatus::truncated},
      {"value byte missing", {0xE7, 0x3A, 0x95, 0xB1, 0x09}, 100, TRleDecodeStatus::truncated},
      {"run past the buffer", {0xE7, 0x3A, 0x95, 0xB1, 0x81, 0x2C, 0xFF}, 299, TRleDecodeStatus::overflow},
      {"literals past the buffer", Bytes(10, 0x33), 9, TRleDecodeStatus::overflow},
      {"escaped marker past the buffer", {0x00, 0xE7, 0x3A, 0x95, 0xB1, 0x40}, 4, TRleDecodeStatus::overflow},
      {"run of 0 consumes its value", {0xE7, 0x3A, 0x95, 0xB1, 0x00, 0x55, 0x66}, 1, TRleDecodeStatus::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRleDecodeResult r;
    const Bytes out = decode(c.in, c.cap, &r);
    EXPECT_EQ(r.status, c.status);
    // The size is the count the decoder reports, so this fails if it claims more than the buffer
    // holds.
    EXPECT_LE(out.size(), c.cap);
  }
}

// --- header and table ---------------------------------------------------------

TEST(ImageDisk, NewImageTable) {
  TempDir dir;
  const std::string path = dir.file("new.img");
  {
    // 3000000 bytes are 5859 whole blocks and a rest that is dropped. The 2999808 bytes left need
    // two full clusters and a short third one, hence a table of 3 times 8 bytes.
    TImageDisk image(path, 3000000, TImageCompression::RLE, true);
    ASSERT_TRUE(image.isFileOpen());
    EXPECT_EQ(image.getLockCount(), 1u);
    EXPECT_EQ(image.fHdr.comprClusCnt, 3);
    EXPECT_EQ(image.fHdr.rleTableSize, 24);
    EXPECT_EQ(image.fHdr.dataOfs, 2072);
    EXPECT_EQ(image.fHdr.ComprClusSize, 1048576);
    EXPECT_EQ(image.getBlockCount(), 3000000 / 512);
    // Creation writes the header block and the table at once, 2048 + 24 bytes, before any cluster
    // exists.
    EXPECT_EQ(fileSize(path), 2072);
    image.close();
  }
  const Bytes file = readFile(path);
  ASSERT_EQ(file.size(), 2072u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 12), "%ZEVEZI_HDR%");
  // Reads a little-endian number of the given width, starting at its highest byte, so the layout
  // on disk is checked without the header's own decoder.
  auto le = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int k = width - 1; k >= 0; --k) v = v << 8 | file[at + static_cast<size_t>(k)];
    return v;
  };
  EXPECT_EQ(le(12, 4), 1u);        // RLE
  EXPECT_EQ(le(16, 8), 2048u);     // table offset
  EXPECT_EQ(le(24, 8), 24u);       // table size
  EXPECT_EQ(le(32, 8), 2072u);     // data offset
  EXPECT_EQ(le(40, 8), 5859u * 512);  // data size: whole blocks
  EXPECT_EQ(le(48, 4), 512u);      // block size
  EXPECT_EQ(le(60, 4), 1048576u);  // cluster size
  EXPECT_EQ(le(64, 4), 3u);        // clusters
  // The description is stored as a length byte at 141 followed by its characters.
  const std::string description(file.begin() + 142, file.begin() + 142 + file[141]);
  EXPECT_EQ(description, "ImageDisk_new.img");
  // A length byte allows 255 characters, so the longest description ends at 396. The range from
  // 397 also covers the cluster table, whose entries are zero until clusters are written.
  for (size_t i = 397; i < 2072; ++i) ASSERT_EQ(file[i], 0) << i;
}

TEST(ImageDisk, CompressedImageReadsBackWhatWasWritten) {
  TempDir dir;
  // 5859 blocks: three clusters, the last one short.
  Bytes media = textBytes(5859 * 512);
  put(media, 1048576 - 2, kMarkerBytes);  // a marker across the first cluster boundary
  // The zero run lies wholly in the second cluster. It saves nearly 70000 bytes, which is why the
  // image must come out smaller than the media although text and random bytes hardly shrink.
  put(media, 1500000, Bytes(70000, 0));
  put(media, 2900000, randomBytes(50000, 3));
  writeFile(dir.file("source.bin"), media);
  TMemoryDisk source(media);
  const std::string path = dir.file("image.img");
  ASSERT_TRUE(writeImageOf(source, path, TImageCompression::RLE));
  EXPECT_LT(fileSize(path), static_cast<int64_t>(media.size()));

  // Size 0 and RAW are passed for an existing image; the real values come from its header, as the
  // checks below show.
  TImageDisk image(path, 0, TImageCompression::RAW, false);
  ASSERT_TRUE(image.isFileOpen());
  EXPECT_EQ(image.fHdr.compressionType, 1);
  EXPECT_EQ(image.getBlockCount(), 5859);
  // The checksum covers the uncompressed data, so it equals that of the source file and not that
  // of the image file.
  EXPECT_EQ(image.fHdr.md5chksum, md5sumOf(dir.file("source.bin")));
  EXPECT_EQ(image.fHdr.compressedSize, fileSize(path) - 2072);

  Bytes all(media.size());
  ASSERT_TRUE(image.readBlocks(0, 5859, all.data()));
  EXPECT_TRUE(all == media);
  // Requests that start inside a cluster and run into the next.
  for (int64_t blk : {2047, 2000, 4095, 4090, 5858}) {
    // A cluster is 2048 blocks, so 100 blocks from 2000 cross into the second cluster and 100 from
    // 4090 into the third. From 5858 only one block is left, and n is cut to 1.
    const int64_t n = std::min<int64_t>(100, 5859 - blk);
    Bytes part(static_cast<size_t>(n * 512));
    ASSERT_TRUE(image.readBlocks(blk, n, part.data())) << blk;
    EXPECT_EQ(0, std::memcmp(part.data(), media.data() + blk * 512, part.size())) << blk;
  }
  Bytes one(512);
  EXPECT_FALSE(image.readBlocks(5859, 1, one.data()));
  // An image is opened read-only: a write is refused and the file is unchanged.
  const std::string before = md5sumOf(path);
  EXPECT_FALSE(image.writeBlocks(0, 1, one.data()));
  // The refused open must leave the existing one alone: the lock count stays at 1 and the next
  // read still works.
  EXPECT_FALSE(image.open(true));
  EXPECT_EQ(image.getLockCount(), 1u);
  EXPECT_TRUE(image.readBlocks(10, 1, one.data()));
  image.close();
  EXPECT_EQ(md5sumOf(path), before);

  // Through the block cache, as the scan reads it.
  TImageDisk again(path, 0, TImageCompression::RAW, false);
  TCachedDisk cache(&again, 8 << 20, 64 << 10);
  TDataBlock block;
  // Steps of 64 KiB divide a cluster evenly, so sixteen requests in a row are served from the same
  // one. The last step is 50688 bytes.
  for (int64_t ofs = 0; ofs < static_cast<int64_t>(media.size()); ofs += 65536) {
    const int64_t n = std::min<int64_t>(65536, static_cast<int64_t>(media.size()) - ofs);
    ASSERT_TRUE(cache.getOfsData(ofs, n, block));
    ASSERT_EQ(0, std::memcmp(block.data(), media.data() + ofs, static_cast<size_t>(n))) << ofs;
  }
  again.close();
}

TEST(ImageDisk, TrickyClustersRoundTripThroughAnImage) {
  TempDir dir;
  Bytes media;
  // Cluster k of the image is entry k of the list, so a false flag at some position points to the
  // entry that failed.
  for (const auto& [name, cluster] : trickyClusters()) media.insert(media.end(), cluster.begin(), cluster.end());
  TMemoryDisk source(media);
  ASSERT_TRUE(writeImageOf(source, dir.file("t.img"), TImageCompression::RLE));
  TImageDisk image(dir.file("t.img"), 0, TImageCompression::RAW, false);
  ASSERT_EQ(image.getSize(), static_cast<int64_t>(media.size()));
  image.AutoAddBadBlocks = false;
  EXPECT_EQ(clustersReadable(image, 1048576, &media), std::vector<bool>(media.size() / 1048576, true));
  image.close();
}

TEST(ImageDisk, ReopenReadsTheFileNotAHeldCluster) {
  TempDir dir;
  const Bytes a = textBytes(4096 * 512);
  Bytes b = a;
  // The XOR changes each byte, so a single compared block is enough to tell the two images apart.
  for (auto& x : b) x ^= 0x5C;
  TMemoryDisk da(a), db(b);
  ASSERT_TRUE(writeImageOf(da, dir.file("a.img"), TImageCompression::RLE));
  ASSERT_TRUE(writeImageOf(db, dir.file("b.img"), TImageCompression::RLE));

  TImageDisk image(dir.file("a.img"), 0, TImageCompression::RAW, false);
  Bytes buf(512);
  // This read makes the disk decode the first cluster. The same block is read again after the file
  // is swapped, when a cluster kept from before the close would give the old bytes.
  ASSERT_TRUE(image.readBlocks(3, 1, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), a.data() + 3 * 512, 512));
  image.close();
  // The rename puts the other image under the path the disk object already knows, so opening it
  // again must also read header and table anew.
  ASSERT_EQ(0, std::rename(dir.file("b.img").c_str(), dir.file("a.img").c_str()));
  ASSERT_TRUE(image.open(false));
  ASSERT_TRUE(image.readBlocks(3, 1, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), b.data() + 3 * 512, 512));
  image.close();
}

TEST(ImageDisk, InformationSideFile) {
  TempDir dir;
  const Bytes media = textBytes(3000 * 512);
  TMemoryDisk source(media);
  const std::string path = dir.file("disk.img");
  ASSERT_TRUE(writeImageOf(source, path, TImageCompression::RLE));
  EXPECT_EQ(ImageInfoFileName(path), dir.file("disk_info.txt"));
  TImageDisk image(path, 0, TImageCompression::RAW, false);
  image.writeInfo(ImageInfoFileName(path));
  image.close();
  const Bytes text = readFile(dir.file("disk_info.txt"));
  const std::string info(text.begin(), text.end());
  // 3000 blocks are 1536000 bytes in two clusters, so the data starts at 2048 + 16 = 2064. The
  // compressed size and the output position are matched up to the equals sign and their values
  // left open.
  for (const std::string& line :
       {std::string("id: ImageDisk_disk.img"), std::string("compression type: RLE"),
        std::string("description: ImageDisk_disk.img"), "RAW data md5chksum: " + image.fHdr.md5chksum,
        std::string("RLE table ofs=2048, data offset=2064"), std::string("deCompressedSize=1536000, compressedSize="),
        std::string("blockSize=512, comprClusSize=1048576"), std::string("comprClusCnt=2, comprOutPos=")})
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
}

// --- raw, ISO, creation -------------------------------------------------------

TEST(ImageDisk, RawImageReadsTheFile) {
  TempDir dir;
  const Bytes media = randomBytes(1048576 + 300, 11);
  writeFile(dir.file("raw.img"), media);
  TImageDisk image(dir.file("raw.img"), 0, TImageCompression::RAW, false);
  ASSERT_TRUE(image.isFileOpen());
  EXPECT_EQ(image.getBlockSize(), 512u);
  EXPECT_EQ(image.getBlockCount(), 2048);  // the partial tail is not a block
  EXPECT_EQ(image.getDiskType(), TDiskType::Unknown);
  EXPECT_EQ(image.getFlags(), dfImage | dfisWhole);
  EXPECT_EQ(image.getID(), "ImageDisk_raw.img");
  EXPECT_EQ(image.getName(), "Image file (raw.img)");
  EXPECT_EQ(image.getSourceName(), dir.file("raw.img"));
  EXPECT_GT(image.getModificationIndicator(), 0u);
  Bytes all(1048576);
  ASSERT_TRUE(image.readBlocks(0, 2048, all.data()));
  EXPECT_EQ(0, std::memcmp(all.data(), media.data(), all.size()));
  image.close();
  EXPECT_FALSE(image.isFileOpen());
  std::fill(all.begin(), all.end(), 0xAA);
  // A closed disk refuses the read and still clears the caller's buffer, which was set to 0xAA
  // just before to make that visible.
  EXPECT_FALSE(image.readBlocks(0, 8, all.data()));
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 8 * 512), Bytes(8 * 512, 0));

  // Opening without the create flag must not leave an empty file behind when the path does not
  // exist.
  TImageDisk missing(dir.file("none.img"), 0, TImageCompression::RAW, false);
  EXPECT_FALSE(missing.isFileOpen());
  EXPECT_EQ(missing.getLockCount(), 0u);
  EXPECT_FALSE(missing.readBlocks(0, 1, all.data()));
  EXPECT_FALSE(PathExistsUNC(dir.file("none.img")));
}

TEST(ImageDisk, IsoDetection) {
  TempDir dir;
  Bytes media = textBytes(40000);
  // In ISO 9660 the first volume descriptor is in sector 16 and has CD001 after its type byte: 16
  // * 2048 + 1 = 32769.
  put(media, 32769, {'C', 'D', '0', '0', '1'});
  writeFile(dir.file("cd.iso"), media);
  // One changed byte of the signature is enough to make the second file a plain image, in spite of
  // the same extension.
  media[32769] = 'X';
  writeFile(dir.file("plain.iso"), media);

  TImageDisk iso(dir.file("cd.iso"), 0, TImageCompression::RAW, false);
  EXPECT_EQ(iso.getBlockSize(), 2048u);
  EXPECT_EQ(iso.getDiskType(), TDiskType::CD_DVD);
  // 40000 bytes hold 19 whole sectors of 2048; read as a plain image, the same length gives 78
  // blocks of 512.
  EXPECT_EQ(iso.getBlockCount(), 19);
  Bytes block(2048);
  ASSERT_TRUE(iso.readBlocks(16, 1, block.data()));
  EXPECT_EQ(0, std::memcmp(block.data() + 1, "CD001", 5));
  iso.close();

  TImageDisk plain(dir.file("plain.iso"), 0, TImageCompression::RAW, false);
  EXPECT_EQ(plain.getBlockSize(), 512u);
  EXPECT_EQ(plain.getDiskType(), TDiskType::Unknown);
  EXPECT_EQ(plain.getBlockCount(), 78);
  plain.close();
}

TEST(ImageDisk, RawCreationWritesNoHeader) {
  TempDir dir;
  const Bytes media = randomBytes(16 * 512, 5);
  TMemoryDisk source(media);
  ASSERT_TRUE(writeImageOf(source, dir.file("raw.img"), TImageCompression::RAW));
  // The file equals the media byte for byte, so a raw image starts with the disk's block 0 at
  // offset 0.
  EXPECT_TRUE(readFile(dir.file("raw.img")) == media);
  TImageDisk image(dir.file("raw.img"), 0, TImageCompression::RAW, false);
  EXPECT_EQ(image.getBlockCount(), 16);
  Bytes back(media.size());
  ASSERT_TRUE(image.readBlocks(0, 16, back.data()));
  EXPECT_TRUE(back == media);
  image.close();
}

TEST(ImageDisk, CreatingOverAnExistingFileStartsAfresh) {
  TempDir dir;
  const std::string path = dir.file("old.img");
  // An older image of another size lies there.
  const Bytes older = textBytes(5 * 1048576);
  TMemoryDisk olderDisk(older);
  ASSERT_TRUE(writeImageOf(olderDisk, path, TImageCompression::RLE));

  const Bytes media = randomBytes(3000000 / 512 * 512, 9);
  TMemoryDisk source(media);
  // A scan of the older image still runs while the new one is made.
  TImageDisk reader(path, 0, TImageCompression::RAW, false);
  ASSERT_TRUE(reader.isFileOpen());
  {
    TImageDisk image(path, 3000000, TImageCompression::RLE, true);
    ASSERT_TRUE(image.isFileOpen());
    EXPECT_EQ(fileSize(path), 2072);
    EXPECT_EQ(image.fHdr.comprClusCnt, 3);
    image.close();
  }
  // Nothing was written: no cluster of the older image shows through.
  TImageDisk empty(path, 0, TImageCompression::RAW, false);
  ASSERT_TRUE(empty.isFileOpen());
  Bytes buf(8 * 512, 0xAA);
  // The table is there but no cluster data follows it, so the read must fail and clear the buffer.
  EXPECT_FALSE(empty.readBlocks(0, 8, buf.data()));
  EXPECT_EQ(buf, Bytes(8 * 512, 0));
  empty.close();

  ASSERT_TRUE(writeImageOf(source, path, TImageCompression::RLE));
  // The reader of the older image saw nothing change under it.
  Bytes old(older.size());
  // By now the path has been created over twice, and the reader must still get all 5 MiB of the
  // first file.
  ASSERT_TRUE(reader.readBlocks(0, reader.getBlockCount(), old.data()));
  EXPECT_TRUE(old == older);
  reader.close();

  TImageDisk image(path, 0, TImageCompression::RAW, false);
  Bytes back(media.size());
  ASSERT_TRUE(image.readBlocks(0, image.getBlockCount(), back.data()));
  EXPECT_TRUE(back == media);
  image.close();
}

// --- damaged images -----------------------------------------------------------

TEST(ImageDisk, CreationNeverReplacesAFolderOrDevice) {
  TempDir dir;
  ASSERT_TRUE(CreateDirUNC(dir.file("folder")));
  // The link leads to a character device, so the check has to judge the target and not just the
  // name in the folder.
  ASSERT_EQ(0, ::symlink("/dev/null", dir.file("link").c_str()));
  for (const char* name : {"folder", "link"}) {
    SCOPED_TRACE(name);
    // The capture must exist before the disk, because the constructor does the opening and logs
    // the refusal.
    LogCapture log;
    TImageDisk image(dir.file(name), 1 << 20, TImageCompression::RLE, true);
    EXPECT_FALSE(image.isFileOpen());
    EXPECT_TRUE(log.contains("is no regular file"));
  }
  EXPECT_TRUE(DirectoryExistsUNC(dir.file("folder")));
}

TEST(ImageDisk, BadHeadersAreRefused) {
  TempDir dir;
  ImageSpec spec;
  spec.dataSize = 3 * 4096;
  for (int i = 0; i < 3; ++i) spec.clusters.push_back(encode(textBytes(4096)));
  const TImageFileHeader good = headerFor(spec);
  {
    // The unchanged header must open and read first; otherwise the refusals below could come from
    // a fault in the test image and prove nothing.
    writeImageFile(dir.file("good.img"), good, spec.clusters);
    LogCapture log;
    TImageDisk image(dir.file("good.img"), 0, TImageCompression::RAW, false);
    ASSERT_TRUE(image.isFileOpen());
    EXPECT_EQ(clustersReadable(image, 4096, nullptr), std::vector<bool>({true, true, true}));
    image.close();
  }

  struct Case {
    const char* name;
    // Each change spoils the header and leaves the clusters alone. The lambdas capture nothing,
    // which lets them convert to this plain function pointer.
    void (*change)(TImageFileHeader&);
    const char* fault;
  } cases[] = {
      {"cluster size 0", [](TImageFileHeader& h) { h.ComprClusSize = 0; }, "cluster size 0"},
      {"cluster size 4095", [](TImageFileHeader& h) { h.ComprClusSize = 4095; }, "cluster size 4095"},
      {"cluster size 2^31-4096", [](TImageFileHeader& h) { h.ComprClusSize = 2147479552; }, "cluster size 2147479552"},
      {"block size 0", [](TImageFileHeader& h) { h.blockSize = 0; }, "block size 0"},
      {"block size 3", [](TImageFileHeader& h) { h.blockSize = 3; }, "block size 3"},
      {"block size 256", [](TImageFileHeader& h) { h.blockSize = 256; }, "block size 256"},
      {"table elsewhere", [](TImageFileHeader& h) { h.rleTableOfs = 4096; }, "cluster table at 4096"},
      {"negative cluster count", [](TImageFileHeader& h) { h.comprClusCnt = -1; }, "negative cluster count"},
      {"huge cluster count", [](TImageFileHeader& h) {
         // Table size and data offset are changed along with the count so that they still agree,
         // and the length of the file is what gives the header away. The product, 17179869176,
         // needs 64 bits.
         h.comprClusCnt = 0x7FFFFFFF;
         h.rleTableSize = 8 * int64_t{h.comprClusCnt};
         h.dataOfs = 2048 + h.rleTableSize;
       }, "past the end of the file"},
      {"data larger than the clusters", [](TImageFileHeader& h) { h.deCompressedSize = 3 * 4096 + 1; }, "does not fit"},
      {"compressed data past the end", [](TImageFileHeader& h) { h.compressedSize += 1; }, "past the end of the file"},
      {"unknown compression", [](TImageFileHeader& h) { h.compressionType = 7; }, "unknown compression type 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so the changes do not add up.
    TImageFileHeader h = good;
    c.change(h);
    writeImageFile(dir.file("bad.img"), h, spec.clusters);
    LogCapture log;
    TImageDisk image(dir.file("bad.img"), 0, TImageCompression::RAW, false);
    EXPECT_FALSE(image.isFileOpen());
    EXPECT_TRUE(log.contains("refused: bad header")) << c.fault;
    EXPECT_TRUE(log.contains(c.fault));
    // A refused image has no blocks; it must not fall back to serving the file as a raw disk.
    EXPECT_EQ(image.getBlockCount(), 0);
    Bytes buf(512);
    EXPECT_FALSE(image.readBlocks(0, 1, buf.data()));
  }

  // Only the header block, or less than a header.
  Bytes file = readFile(dir.file("good.img"));
  // 2048 bytes keep the whole header but not the table, 300 cut the header short, and 12 leave
  // just the signature. As a raw image the first would show four blocks, so the count of 0 proves
  // it was not taken for one.
  for (size_t keep : {size_t{2048}, size_t{300}, size_t{12}}) {
    SCOPED_TRACE(keep);
    writeFile(dir.file("short.img"), Bytes(file.begin(), file.begin() + static_cast<long>(keep)));
    LogCapture log;
    TImageDisk image(dir.file("short.img"), 0, TImageCompression::RAW, false);
    EXPECT_FALSE(image.isFileOpen());
    EXPECT_EQ(image.getBlockCount(), 0);
  }
}

TEST(ImageDisk, BadClustersFailAlone) {
  TempDir dir;
  const Bytes media = randomBytes(3 * 1048576, 21);
  TMemoryDisk source(media);
  const std::string path = dir.file("image.img");
  ASSERT_TRUE(writeImageOf(source, path, TImageCompression::RLE));
  const Bytes file = readFile(path);
  // Reads entry n, eight bytes low byte first, from its place at 2048 + 8 * n.
  auto entry = [&](int n) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | file[2048 + 8 * static_cast<size_t>(n) + static_cast<size_t>(k)];
    return static_cast<int64_t>(v);
  };
  // Returns a copy of the good file with one entry replaced; the original stays as the base for
  // the other cases.
  auto withEntry = [&](int n, int64_t value) {
    Bytes f = file;
    for (int k = 0; k < 8; ++k) f[2048 + 8 * static_cast<size_t>(n) + static_cast<size_t>(k)] =
        static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * k));
    return f;
  };
  struct Case {
    const char* name;
    Bytes file;
    // Entry n starts cluster n and also ends cluster n - 1, so one bad entry can spoil two
    // neighbours. A bad entry 1 costs clusters 0 and 1 while cluster 2 still reads; entry 0 equal
    // to entry 1 leaves cluster 0 without bytes and does not touch cluster 1.
    std::vector<bool> readable;
  } cases[] = {
      {"as written", file, {true, true, true}},
      {"entry 2 below entry 1", withEntry(2, entry(1) - 1), {true, false, false}},
      {"entry 1 negative", withEntry(1, -5), {false, false, true}},
      {"entry 1 past the file", withEntry(1, int64_t{1} << 40), {false, false, true}},
      {"entry 0 equal to entry 1", withEntry(0, entry(1)), {false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("damaged.img"), c.file);
    LogCapture log;
    TImageDisk image(dir.file("damaged.img"), 0, TImageCompression::RAW, false);
    // The image must open in spite of the damaged entry, because the good clusters are still
    // wanted.
    ASSERT_TRUE(image.isFileOpen());
    image.AutoAddBadBlocks = false;
    EXPECT_EQ(clustersReadable(image, 1048576, &media), c.readable);
    image.close();
  }
}

TEST(ImageDisk, OverlongAndShortClusters) {
  TempDir dir;
  const Bytes c0 = textBytes(4096), c2 = randomBytes(4096, 4);
  Bytes longer = c0;
  longer.insert(longer.end(), 100, 0x77);  // decodes past the cluster: the excess is ignored
  // 0x97 0x70 is a two-byte count: 0x1770, or 6000. The run and the 200 literals make 6200 bytes,
  // while the buffer for a 4096-byte cluster holds half as much again, 6144.
  Bytes overflowing = {0xE7, 0x3A, 0x95, 0xB1, 0x97, 0x70, 0x11};  // a run of 6000 bytes...
  overflowing.insert(overflowing.end(), 200, 0x22);                 // ...then literals past 6144
  // 4000 bytes decode without an error but leave 96 of the cluster unfilled, which must count as a
  // failed read.
  const Bytes shortOne = encode(textBytes(4000));

  struct Case {
    const char* name;
    Bytes middle;
    bool middleReads;
  } cases[] = {
      {"longer than the cluster", encode(longer), true},
      {"literals overflow the buffer", overflowing, false},
      {"short of the cluster", shortOne, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageSpec spec;
    spec.dataSize = 3 * 4096;
    // Good clusters on both sides show that the middle one fails alone and that the one after it
    // is still found through the table.
    spec.clusters = {encode(c0), c.middle, encode(c2)};
    writeImageFile(dir.file("x.img"), headerFor(spec), spec.clusters);
    LogCapture log;
    TImageDisk image(dir.file("x.img"), 0, TImageCompression::RAW, false);
    ASSERT_TRUE(image.isFileOpen());
    image.AutoAddBadBlocks = false;
    Bytes expect = c0;
    // The expected bytes for the middle matter in the first case only; in the other two the read
    // itself fails.
    expect.insert(expect.end(), c0.begin(), c0.end());  // what the long middle cluster holds
    expect.insert(expect.end(), c2.begin(), c2.end());
    const auto readable = clustersReadable(image, 4096, &expect);
    EXPECT_EQ(readable, std::vector<bool>({true, c.middleReads, true}));
    image.close();
  }
}

TEST(ImageDisk, ClusterSizeNotAMultipleOf4096FailsEveryRead) {
  // Written by a creator that took another cluster size: the header check refuses it.
  TempDir dir;
  ImageSpec spec;
  spec.clusterSize = 6000;
  // The data size matches the single cluster of 6000 bytes, so the size comparison between the two
  // has nothing to object to.
  spec.dataSize = 6000;
  spec.clusters = {encode(textBytes(6000))};
  writeImageFile(dir.file("x.img"), headerFor(spec), spec.clusters);
  LogCapture log;
  TImageDisk image(dir.file("x.img"), 0, TImageCompression::RAW, false);
  EXPECT_TRUE(log.contains("cluster size 6000 is not a multiple of 4096"));
  Bytes buf(512);
  // After the refusal the object still exists, and its reads must fail cleanly.
  EXPECT_FALSE(image.readBlocks(0, 1, buf.data()));
}
