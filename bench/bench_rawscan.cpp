// The raw scan's hot paths.
//
//   build/bench/bench_rawscan
//
// BM_SigMatch: one match per 600-byte window (the bytes the raw scan hands the
// matcher at every scan block) with 253 signatures shaped like the built-in
// ones (the format analysers' start signatures and the signature-table rows:
// mostly at offset 0, some at 2, 4, 6, 8, 128, 188, 257 and 512, some in two
// parts), over random, zero and all-FF data. Target: at least 10 million
// matches per second per core (100 ns a block).
// BM_SigMatchBuiltIn: the same with the matcher a raw scan builds (every
// format analyser and the signature table), over random, zero and all-FF
// data, and (arg 3) over 64 MiB of the carving corpus's image named by
// VANTREL_CARVE_CORPUS (real files); counters: its signatures, offset groups
// and windows that name a candidate.
// BM_ComfortReadByte: readByte through the comfort stream, the disk stream and
// the engine's block cache over a 16 MiB memory disk.
// BM_SearchForward: searchForward for an absent pattern over 50 MiB (bytes/s).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/memorydisk.h"
#include "rawscan/datastreams.h"
#include "rawscan/rawanalyser.h"
#include "rawscan/sigmatcher.h"

using namespace vantrel;

namespace {

struct BenchSig {
  int candidate;
  std::vector<std::string> parts;
  std::vector<int32_t> offsets;
};

std::vector<BenchSig> realisticSignatures() {
  using S = std::string;
  std::vector<BenchSig> s = {
      {0, {S("\xFF\xD8\xFF\xE0", 4)}, {0}}, {0, {S("\xFF\xD8\xFF\xE1", 4)}, {0}},
      {0, {S("\xFF\xD8\xFF\xDB", 4)}, {0}}, {0, {S("\xFF\xD8\xFF\xEE", 4)}, {0}},
      {1, {S("\x47"), S("\x47")}, {4, 196}}, {1, {S("\x47"), S("\x47"), S("\x47")}, {0, 188, 376}},
      {2, {S("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)}, {0}},
      {3, {S("RIFF"), S("WAVE")}, {0, 8}}, {3, {S("RIFF"), S("AVI ")}, {0, 8}}, {3, {S("RIFX")}, {0}},
      {4, {S("ID3")}, {0}}, {4, {S("\xFF\xFB")}, {0}}, {4, {S("\xFF\xFA")}, {0}}, {4, {S("\xFF\xF3")}, {0}},
      {5, {S("PK\x03\x04", 4)}, {0}}, {6, {S("II"), S("HEAPCCDR")}, {0, 6}},
      {7, {S("II*\0", 4)}, {0}}, {7, {S("MM\0*", 4)}, {0}}, {8, {S("FUJIFILMCCD-RAW ")}, {0}},
      {9, {S("ftyp")}, {4}}, {9, {S("moov")}, {4}}, {9, {S("mdat")}, {4}}, {9, {S("wide")}, {4}},
      {9, {S("free")}, {4}}, {10, {S("FOVb")}, {0}},
      {11, {S("\0\0\x01\xBA", 4)}, {0}}, {11, {S("\0\0\x01\xB3", 4)}, {0}}, {12, {S("OggS")}, {0}},
      {14, {S("\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8)}, {0}}, {15, {S("\x1F\x8B\x08", 3)}, {0}},
      {16, {S("\x89PNG\r\n\x1A\n", 8)}, {0}}, {17, {S("GIF87a")}, {0}}, {17, {S("GIF89a")}, {0}},
      {18, {S("!<arch>\n")}, {0}}, {19, {S("Rar!\x1A\x07", 6)}, {0}}, {20, {S("\xED\xAB\xEE\xDB", 4)}, {0}},
      {21, {S("FWS")}, {0}}, {21, {S("CWS")}, {0}}, {22, {S("FLV\x01", 4)}, {0}}, {23, {S(".RMF")}, {0}},
      {24, {S("{\\rtf")}, {0}}, {25, {S("8BPS")}, {0}}, {26, {S("BM"), S("\0\0", 2)}, {0, 6}},
      {27, {S("\0MRM", 4)}, {0}}, {28, {S("\xFE\x01", 2)}, {0}}, {29, {S("-lh")}, {2}}, {29, {S("-lz")}, {2}},
      {30, {S("AC10")}, {0}}, {31, {S("!BDN")}, {0}}, {32, {S("\0\0\x01\0", 4)}, {0}},
      {33, {S("\0\x01\0\0Standard Jet DB", 19)}, {0}}, {34, {S("\x06\x0E\x2B\x34\x02\x05\x01\x01", 8)}, {0}},
      {35, {S("FORM")}, {0}}, {35, {S("FORM"), S("ILBM")}, {0, 8}},
  };
  // Signature-table rows: well-known magic numbers first.
  const std::vector<std::pair<std::string, int32_t>> table = {
      {"%PDF", 0}, {"%!PS", 0}, {S("7z\xBC\xAF\x27\x1C", 6), 0}, {"BZh", 0}, {S("\xFD" "7zXZ\0", 6), 0},
      {"MSCF", 0}, {"ITSF", 0}, {"\x7F" "ELF", 0}, {"MZ", 0}, {S("\xCA\xFE\xBA\xBE", 4), 0}, {"fLaC", 0},
      {"MThd", 0}, {"wOFF", 0}, {"OTTO", 0}, {S("SQLite format 3\0", 16), 0}, {"<?xml", 0}, {"<html", 0},
      {"ustar", 257}, {"LZIP", 0}, {S("\x04\x22\x4D\x18", 4), 0}, {S("\x28\xB5\x2F\xFD", 4), 0}, {"#!/", 0},
      {"BEGIN:VCARD", 0}, {"From ", 0}, {"Return-Path:", 0}, {"-----BEGIN", 0}, {"IMPM", 0},
      {"Extended Module:", 0}, {"MAC ", 0}, {"wvpk", 0}, {"MPCK", 0}, {"#!AMR", 0}, {"DICM", 128},
      {"SIMPLE  =", 0}, {S("\x1A\x45\xDF\xA3", 4), 0}, {"gimp xcf", 0}, {S("\0\0\0\x0CjP  ", 10), 0},
      {"\x97JB2", 0}, {"AT&TFORM", 0}, {S("\xC5\xD0\xD3\xC6", 4), 0}, {"PAR2", 0}, {"xar!", 0},
      {S("\xFE\xED\xFA\xCE", 4), 0}, {"dex\n", 0}, {"\x89HDF", 0}, {"CDF\x01", 0}, {"ARROW1", 0},
      {"PAR1", 0}, {"Obj\x01", 0}, {"ORC", 0}, {"$FL2", 0}, {"TZif", 0}, {"regf", 0}, {"ElfFile", 0},
      {"EVF", 0}, {"hsqs", 0}, {"KDMV", 0}, {"conectix", 0}, {"vhdxfile", 0}, {"QFI\xFB", 0},
      {"<!DOCTYPE", 0}, {"PMOCCMOC", 0}, {"LPKSHHRH", 0}, {"AOL-INDEX", 0}, {S("1\xBE\0\0\0\xAB", 6), 0},
      {S("\xDB\xA5\x2D\0", 4), 0}, {"WordPerfect", 1}, {"VCF", 0}, {"MSWIM", 0}, {"WPC", 1}, {"CPC\xB2", 0},
      {"\xE3\x82\x85\x96", 0}, {"Cr24", 0}, {"IsZ!", 0}, {"OPLDatabaseFile", 0}, {"DOSEMU", 0},
      {"II\x1A\0\0\0HEAP", 0}, {"\x8A" "MNG", 0}, {"\x8BJNG", 0}, {"AFFS", 0}, {"SPFI", 0}, {"RVNG", 6},
      {"PSID", 0}, {"RSID", 0}, {"NES\x1A", 0}, {"LRZI", 0}, {"bplist", 0}, {"Nessus", 0}, {"%WEB", 512},
  };
  for (const auto& [magic, offset] : table) s.push_back({36, {magic}, {offset}});
  // The rest of the table: generated rows of 3 to 8 bytes, mostly at offset 0.
  std::mt19937 rng(253);
  const int32_t offsets[] = {0, 0, 0, 0, 0, 0, 2, 4, 8, 0, 0, 16, 32, 0, 0, 64};
  while (s.size() < 253) {
    std::string magic(3 + rng() % 6, '\0');
    for (auto& c : magic) c = static_cast<char>(rng());
    s.push_back({36, {magic}, {offsets[rng() % 16]}});
  }
  return s;
}

TSigMatcher& benchMatcher() {
  static TSigMatcher* m = [] {
    auto* matcher = new TSigMatcher();
    for (const auto& sig : realisticSignatures()) matcher->AddSignature(static_cast<uint8_t>(sig.candidate), sig.parts, sig.offsets);
    matcher->prepare();
    return matcher;
  }();
  return *m;
}

std::vector<uint8_t> benchData(int kind, size_t size) {
  if (kind == 3) {
    // Real files: 64 MiB from the middle of the carving corpus's image.
    const char* corpus = std::getenv("VANTREL_CARVE_CORPUS");
    std::vector<uint8_t> d(64 << 20);
    std::ifstream in(std::string(corpus ? corpus : "") + "/bench.img", std::ios::binary);
    in.seekg(1 << 30);
    in.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(d.size()));
    if (!in) d.clear();
    return d;
  }
  std::vector<uint8_t> d(size, kind == 1 ? 0x00 : 0xFF);
  if (kind == 0) {
    std::mt19937 rng(42);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
  }
  return d;
}

void BM_SigMatch(benchmark::State& state) {
  TSigMatcher& m = benchMatcher();
  if (m.getSignatureCount() != 253) state.SkipWithError("signatures refused");
  const auto data = benchData(static_cast<int>(state.range(0)), 4 << 20);
  const size_t windows = (data.size() - 600) / 512;
  size_t w = 0;
  T256BitSet result;
  for (auto _ : state) {
    m.match(data.data() + w * 512, result);
    benchmark::DoNotOptimize(result);
    if (++w == windows) w = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "random" : state.range(0) == 1 ? "zero" : "all-FF");
}
BENCHMARK(BM_SigMatch)->Arg(0)->Arg(1)->Arg(2);

void BM_SigMatchBuiltIn(benchmark::State& state) {
  static TRawAnalyser* analyser = new TRawAnalyser(nullptr);
  const TSigMatcher& m = analyser->sigMatcher();
  const auto data = benchData(static_cast<int>(state.range(0)), 4 << 20);
  if (data.empty()) {
    state.SkipWithError("set VANTREL_CARVE_CORPUS to a folder made by bench/carve_bench_image.sh <folder> distinct");
    return;
  }
  const size_t windows = (data.size() - TRawAnalyser::kMatchWindow) / 512;
  size_t w = 0;
  int64_t hits = 0;
  T256BitSet result;
  for (auto _ : state) {
    m.match(data.data() + w * 512, result);
    hits += result.empty() ? 0 : 1;
    if (++w == windows) w = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["signatures"] = m.getSignatureCount();
  state.counters["groups"] = m.getGroupCount();
  state.counters["hit_pct"] = 100.0 * static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetLabel(state.range(0) == 0   ? "random"
                 : state.range(0) == 1 ? "zero"
                 : state.range(0) == 2 ? "all-FF"
                                       : "carving corpus");
}
BENCHMARK(BM_SigMatchBuiltIn)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// What a raw scan's start pays: the raw analyser made with every format
// analyser, and its matcher built.
void BM_RawAnalyserStart(benchmark::State& state) {
  for (auto _ : state) {
    TRawAnalyser analyser(nullptr);
    benchmark::DoNotOptimize(analyser.sigMatcher().getSpan());
  }
}
BENCHMARK(BM_RawAnalyserStart)->Unit(benchmark::kMillisecond);

void BM_ComfortReadByte(benchmark::State& state) {
  TMemoryDisk disk(benchData(0, 16 << 20));
  disk.open(false);
  TCachedDisk cache(&disk, 8 << 20, 128 << 10);
  TDiskDataStream diskStream(cache);
  TComfortDataStream stream(diskStream);
  const int64_t size = stream.size();
  uint64_t sum = 0;
  for (auto _ : state) {
    sum += stream.readByte();
    if (stream.position() == size) stream.seek(0, TSeekOrigin::soBeginning);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComfortReadByte);

void BM_SearchForward(benchmark::State& state) {
  constexpr int64_t kSize = 50 << 20;
  TMemoryDisk disk(benchData(0, kSize));
  disk.open(false);
  TCachedDisk cache(&disk, 8 << 20, 128 << 10);
  TDiskDataStream diskStream(cache);
  TComfortDataStream stream(diskStream);
  const std::string absent("\0\0\x01\xBA\x44\x00\x04\x00\x04\x01", 10);
  for (auto _ : state) {
    stream.seek(0, TSeekOrigin::soBeginning);
    benchmark::DoNotOptimize(stream.searchForward(absent, kSize));
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_SearchForward)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
