// Build tool: turns the readable default configuration into the scrambled
// file the program reads beside itself.
//   iniscramble <source.ini> <destination.ini>
// Lines are written with CR LF ends through the program's own scrambling
// stream, so the file is exactly what the program would write.
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/encini.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: iniscramble <source.ini> <destination.ini>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "iniscramble: cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream text;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text << line << "\r\n";
  }
  try {
    vantrel::TCryptedFileStream out(argv[2], vantrel::ConfigKeyOffset, vantrel::ConfigKeyMask, vantrel::fmCreate);
    out.writeString(text.str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iniscramble: %s\n", e.what());
    return 1;
  }
  return 0;
}
