#include <gtest/gtest.h>

#include <string>

#include "foundation/stream.h"
#include "foundation/textreader.h"

using namespace vantrel;

namespace {

std::vector<std::pair<std::string, bool>> readAll(const std::string& bytes) {
  TMemoryStream ms;
  ms.writeString(bytes);
  ms.setPosition(0);
  TTextReaderWriter r(&ms, false);
  std::vector<std::pair<std::string, bool>> out;
  while (!r.eof()) {
    std::string line;
    bool ended = r.readLine(line);
    out.emplace_back(line, ended);
  }
  return out;
}

TEST(TextReader, LineEnds) {
  using L = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(readAll("a\r\nb\nc"), (L{{"a", true}, {"b", true}, {"c", false}}));
  EXPECT_EQ(readAll("x\ry\n"), (L{{"x\ry", true}}));
  EXPECT_EQ(readAll(std::string(1023, 'q') + "\r\n"), (L{{std::string(1023, 'q'), true}}));
  EXPECT_EQ(readAll(std::string(5000, 'z') + "\n"), (L{{std::string(5000, 'z'), true}}));
  EXPECT_EQ(readAll("\xEF\xBB\xBFhi"), (L{{"\xEF\xBB\xBFhi", false}}));
  EXPECT_EQ(readAll("end\r"), (L{{"end\r", false}}));
}

TEST(TextReader, NumberFields) {
  TMemoryStream ms;
  ms.writeString("12;345;\n  42;\n;x\n1.5;\n");
  ms.setPosition(0);
  TTextReaderWriter r(&ms, false);
  std::string rest;
  EXPECT_EQ(r.readInt64(), 12);
  EXPECT_EQ(r.readChar(), ';');
  EXPECT_EQ(r.readInt64(), 345);
  r.readLine(rest);
  EXPECT_EQ(rest, ";");
  EXPECT_EQ(r.readInt64(), 42);
  r.readLine(rest);
  EXPECT_EQ(r.readInt64(), 0);
  EXPECT_EQ(r.readChar(), ';');
  r.readLine(rest);
  EXPECT_EQ(r.readInt64(), 0);  // "1.5" does not convert
}

TEST(TextReader, WriteLineEndsWithCrLf) {
  TMemoryStream ms;
  TTextReaderWriter w(&ms, false);
  w.writeLine("");
  w.writeLine("ab");
  EXPECT_EQ(ms.text(), "\r\nab\r\n");
}

}  // namespace
