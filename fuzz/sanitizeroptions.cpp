// The address sanitizer's defaults in the libFuzzer programs (ASAN_OPTIONS
// still overrides them); the replays keep the sanitizer's own.
//
// A freed block waits in a quarantine until later frees push it out, so that
// a use after the free is reported. The default quarantine of 256 MiB is far
// more than one input allocates, and cycling through it made every allocation
// fresh memory: page faults and cache misses took a third of a disk target's
// time. 16 MiB still holds everything a disk target's input frees many times
// over.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
