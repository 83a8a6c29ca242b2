// Small stateless helpers used all over the program: the size, duration and
// progress texts users see, hex dumps and escaping for log lines, UTF-16 name
// decoding, byte-buffer tests, page-aligned buffers, memory figures, waits and
// command-line queries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/stream.h"

namespace vantrel {

// ---- Texts for the user and the log ----

// "%.2f%s": the count divided by 1024 while at least 1024 (at most four
// times), then "Bytes", "Kb", "Mb", "Gb" or "Tb". 1536 -> "1.50Kb".
std::string FormatSize(int64_t bytes);
// "%.2f%s" with "µs", "ms", "s", "min" or "hrs". 1500000 -> "1.50s".
std::string FormatDuration(uint64_t microseconds);
// "<done> of <total> (<percent> %)", the pattern translated from
// "other_x_of_y" (fallback "%s of %s"). A total of 0 or less counts as 1, a
// negative done as 0.
std::string FormatProgress(int64_t done, int64_t total);

// The translation lookup FormatProgress uses: the text of an identifier, or
// the identifier itself when there is none. The translation module installs
// it at start-up; without it identifiers are returned unchanged.
using TTranslateHook = std::string (*)(const std::string& id);
void SetTranslateHook(TTranslateHook hook);

// "Len: <n> Bytes" and rows of 16 bytes: offset, hex bytes, characters.
std::string HexDump(const void* buffer, int64_t length);
// Every byte outside 32..126 becomes "#" and its decimal value.
std::string EscapeNonPrintable(std::string_view text);
// Every byte below 32 becomes the given character.
std::string ReplaceControlChars(std::string_view text, char replacement);
// A character a name from a medium shows as "?" wherever it is shown (the
// views, the reports, the log windows): the ASCII and C1 controls (U+0085
// ends a line), the Arabic letter mark, the left-to-right and right-to-left
// marks, the line and paragraph separators, the embeddings and overrides
// (U+202E makes "photo<U+202E>gpj.exe" read "photoexe.jpg" and turns the rest
// of its line around) and the isolates.
bool HidesOrMovesText(uint32_t c);

// UTF-16 to UTF-8. Reads 16-bit units (byte-swapped first when bigEndian) and
// stops at a unit 0, after maxUnits units, or when the next unit would not lie
// wholly within maxBytes. Surrogate pairs are decoded; a lone surrogate
// becomes U+FFFD.
std::string UTF16BufferToString(const void* buffer, int64_t maxUnits, int64_t maxBytes, bool bigEndian);
std::string UTF16StringToString(std::u16string_view text, bool bigEndian);

// ---- Buffers and small algorithms ----

void XorBuffer(void* destination, const void* source, int64_t length);
// The position of the first occurrence, or -1 (also for a missing or empty
// buffer or pattern, and a pattern longer than the buffer).
int64_t FindBytes(const void* buffer, const void* pattern, int64_t bufferLength, int64_t patternLength);
// False for length 0.
bool AllBytesEqual(const void* buffer, int64_t length, uint8_t value);
bool IsPowerOfTwo(uint64_t value);
// The text before the first delimiter, removed from text together with the
// delimiter; without one the whole text, which then becomes empty.
std::string FetchToken(std::string& text, std::string_view delimiter);
int IndexOfString(const std::vector<std::string>& list, std::string_view text, int notFound);
// Steps a permutation of 0..n-1 (n 0: lastIndex + 1) to the next member order
// of a RAID set: a := (order[0] + 1) mod n swaps places with order[0].
void NextDiskOrder(std::span<int32_t> order, int32_t lastIndex, int32_t n);
// Raises std::overflow_error beyond the range of int32 (n of 13 and more).
int32_t Factorial(int32_t n);

// Page-aligned, readable and writable memory for unbuffered disk I/O, its
// contents undefined (a block released earlier may come back); null on
// failure or for a size of 0 or less.
void* AllocAlignedBuffer(int64_t size);
void FreeAlignedBuffer(void* block);

// Anonymous mappings kept for reuse. Scans and caches map megabytes of
// buffers each time they start and unmap them when they end; a fresh mapping
// costs a page fault per page it is touched at and its release a flush of
// every core's address cache, more than a scan of a small disk. A released
// mapping waits here (a few megabytes in all, the oldest unmapped first) for
// the next request of its length.
// A kept mapping of exactly bytes whose start is a multiple of alignment; null when none waits.
void* TakeKeptMapping(size_t bytes, size_t alignment);
// Keeps the mapping [base, base + bytes) for reuse, or unmaps it.
void ReleaseMapping(void* base, size_t bytes);

// ---- Files, memory and the environment ----

// Appends the file's bytes, without a leading UTF-8 byte-order mark, to the
// end of the destination and positions it at its start. Failures are
// swallowed: the destination holds what was copied.
void LoadTextFileUTF8(const std::string& fileName, TStream& destination);

// Appends folder + "/" + name of the entries matching the mask ("*.*" or "*":
// all): every file and, when recursive, every folder not beginning with ".";
// then, when recursive, descends into those folders. Names are taken in
// sorted order; symbolic links to folders are listed but not followed.
void FindFiles(std::vector<std::string>& list, const std::string& folder, const std::string& mask, bool recursive);

struct TMemoryStatus {
  int64_t totalPhys = 0;
  int64_t availPhys = 0;
  int64_t totalPageFile = 0;  // swap
  int64_t availPageFile = 0;
  int64_t totalVirtual = 0;  // of this process
  int64_t availVirtual = 0;
};
// No record: nothing happens.
void GetMemoryStatus(TMemoryStatus* status);
// The virtual address-space figures of GetMemoryStatus alone (total and
// available), without the system-wide ones: cheap enough for every log line.
void GetAddressSpaceStatus(int64_t& total, int64_t& available);

// Waits at least that long. While the user interface has installed its
// message pump, pending events are processed between polls of the
// clock; otherwise the thread simply sleeps.
void WaitMilliseconds(uint32_t milliseconds);
void WaitSeconds(uint32_t seconds);
using TProcessMessagesHook = void (*)();
void SetProcessMessagesHook(TProcessMessagesHook hook);

// With ctrl: whether a Ctrl key is held down, else a Shift key; false until
// the user interface installs its keyboard query.
bool IsModifierKeyDown(bool ctrl);
using TModifierKeyHook = bool (*)(bool ctrl);
void SetModifierKeyHook(TModifierKeyHook hook);

// The process's arguments, program name first; main() sets them once.
void SetCommandLine(int argc, const char* const* argv);
std::vector<std::string> CommandLineArgs();
// Any argument after the program name equals the switch, ignoring ASCII case.
bool HasCmdLineSwitch(std::string_view cmdSwitch);
// The folder of test disk images: $VNTTESTROOT, else the last argument
// "--VNTTESTROOT=<folder>"; with a trailing "/", empty when neither is set.
std::string GetTestRootDir();

}  // namespace vantrel
