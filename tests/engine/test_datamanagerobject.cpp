/*
 * Pins the byte layout that TDataManagerObject reads and writes, then the way whole objects go
 * into a TFileScanDataManager store and come back. The earlier tests need no store: a writer runs
 * on a memory stream, its output is compared with literal bytes, and the same bytes are fed to the
 * matching reader. Cut or oversized input must raise an error there. The StoreObjects tests write
 * an object to an entry of a list in a fresh store file and read it back from that entry through
 * CreateFromStream. The last one closes the store and reopens the file in another process, so only
 * what reached the disk counts.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/datamanagerobject.h"
#include "storetestutil.h"
#include "testobjects.h"

using namespace vantrel;
using enginetest::TTestNode;
using enginetest::TTestRecord;

namespace {

std::vector<uint8_t> bytesOf(const std::function<void(TStream&)>& write) {
  TMemoryStream s;
  write(s);
  return s.bytes();
}

// The write leaves the position at the end, so it is set back to 0; otherwise the reader under
// test would find no data.
TMemoryStream streamOf(const std::vector<uint8_t>& bytes) {
  TMemoryStream s;
  s.writeBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.setPosition(0);
  return s;
}

// A string is a 4-byte little-endian length, the characters, then as many zeros as the length
// modulo 4. That is not padding up to a multiple of four: "abcde" takes 4 + 5 + 1 = 10 bytes and
// "abcdefg" 4 + 7 + 3 = 14. Writer, size routine and reader must agree on this count.
TEST(DataManagerObject, StringEncoding) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"abcde", {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0}},
      {"abcd", {4, 0, 0, 0, 'a', 'b', 'c', 'd'}},
      {"abcdef", {6, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0}},
      {"abcdefg", {7, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0, 0, 0}},
      {"", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto bytes = bytesOf([&](TStream& s) { TDataManagerObject::WriteStringToStream(s, c.text); });
    EXPECT_EQ(bytes, c.bytes) << c.text;
    EXPECT_EQ(TDataManagerObject::GetStringStreamSize(c.text), static_cast<int64_t>(c.bytes.size()));
    TMemoryStream s = streamOf(c.bytes);
    // Starts with other text so that a read which leaves its target untouched fails, the empty
    // string's included.
    std::string back = "old";
    TDataManagerObject::ReadStringFromStream(s, back);
    EXPECT_EQ(back, c.text);
    // The filler must be consumed too, or the next field would be read from the wrong place.
    EXPECT_EQ(s.position(), static_cast<int64_t>(c.bytes.size()));
  }
  // A negative length reads as the empty text and nothing more.
  TMemoryStream s = streamOf({0xFF, 0xFF, 0xFF, 0xFF, 'x'});
  std::string back = "old";
  TDataManagerObject::ReadStringFromStream(s, back);
  EXPECT_EQ(back, "");
  EXPECT_EQ(s.position(), 4);
}

// A length read from the file is checked against the bytes that remain, and ECorruptedStreamData
// is thrown when they do not suffice. The filler counts as part of a string: the second row has
// all five characters and fails for want of one zero.
TEST(DataManagerObject, LengthsLargerThanTheDataAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::function<void(TStream&)> read;
  };
  const std::vector<Case> cases = {
      {"string 0x7FFFFFFF", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'},
       [](TStream& s) {
         std::string t;
         TDataManagerObject::ReadStringFromStream(s, t);
       }},
      {"string missing its filler", {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'},
       [](TStream& s) {
         std::string t;
         TDataManagerObject::ReadStringFromStream(s, t);
       }},
      {"wide string", {0, 0, 0, 0x10, 'a', 0},
       [](TStream& s) {
         std::u16string t;
         TDataManagerObject::ReadWideStringFromStream(s, t);
       }},
      {"memory block", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2},
       [](TStream& s) {
         // The same four 0xFF bytes that give an empty string are refused as the length of a
         // block.
         std::vector<uint8_t> b;
         TDataManagerObject::ReadMemBlockFromStream(s, b);
       }},
      {"wide characters", {3, 0, 0, 0, 'a', 0},
       [](TStream& s) {
         char16_t buffer[8];
         // The length 3 passes the limit of 8 characters, but three characters need 6 bytes and
         // only 2 follow, so this pair of calls must throw.
         const uint32_t n = TDataManagerObject::ReadPWideCharFromStream_GetLen(s, 8, "ctx");
         TDataManagerObject::ReadPWideCharFromStream(s, buffer, n);
       }},
      {"field list cut short", {1, 0, 2, 0},
       [](TStream& s) {
         TTestRecord r;
         TDataManagerObject::ReadFieldsFromStream(r, s);
       }},
  };
  for (const Case& c : cases) {
    TMemoryStream s = streamOf(c.bytes);
    try {
      c.read(s);
      // Reached only when the read returned normally. An exception of another type is not caught
      // here and ends the test with the later rows unrun.
      ADD_FAILURE() << c.name;
    } catch (const ECorruptedStreamData& e) {
      EXPECT_NE(std::string(e.what()).find("Corrupted scan resume file"), std::string::npos) << c.name;
    }
  }
}

// Fields follow each other without gaps, numbers in little-endian order. The 1-byte field is
// widened to 2 bytes, which gives 2 + 4 + 3 + 8 = 17.
TEST(DataManagerObject, FieldLists) {
  TTestRecord r;
  r.small = 0x7F;
  r.number = 0x01020304;
  r.raw[0] = 0xA1;
  r.raw[1] = 0xA2;
  r.raw[2] = 0xA3;
  r.big = 0x1122334455667788ull;
  EXPECT_EQ(TDataManagerObject::GetFieldsStreamSize(r), 17);
  const auto bytes = bytesOf([&](TStream& s) { TDataManagerObject::WriteFieldsToStream(r, s); });
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x7F, 0, 4, 3, 2, 1, 0xA1, 0xA2, 0xA3, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                                         0x22, 0x11}));
  TTestRecord back;
  TMemoryStream s = streamOf(bytes);
  TDataManagerObject::ReadFieldsFromStream(back, s);
  EXPECT_EQ(back.small, 0x7F);
  EXPECT_TRUE(back.IsEqual(r));
  // The high byte of a 1-byte field is not part of the value.
  TMemoryStream high = streamOf({0x7F, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  TDataManagerObject::ReadFieldsFromStream(back, high);
  EXPECT_EQ(back.small, 0x7F);
}

TEST(DataManagerObject, BooleansFlagsBlocksAndWideBuffers) {
  // Only the word 1 reads as true; 2 reads as false. The 4-byte assigned flag below is looser and
  // takes 7 as set.
  for (const auto& [word, value] : std::vector<std::pair<uint16_t, bool>>{{0, false}, {1, true}, {2, false}}) {
    TMemoryStream s = streamOf({static_cast<uint8_t>(word), 0});
    EXPECT_EQ(TDataManagerObject::ReadBooleanFromStream(s), value) << word;
  }
  EXPECT_EQ(bytesOf([](TStream& s) { TDataManagerObject::WriteBooleanToStream(s, true); }),
            (std::vector<uint8_t>{1, 0}));
  TMemoryStream flag = streamOf({7, 0, 0, 0});
  EXPECT_TRUE(TDataManagerObject::ReadAssignedFlag(flag));

  std::vector<uint8_t> block{1, 2, 3};
  const auto bytes = bytesOf([&](TStream& s) { TDataManagerObject::WriteMemBlockToStream(s, block); });
  EXPECT_EQ(bytes, (std::vector<uint8_t>{3, 0, 0, 0, 1, 2, 3}));
  // The 4-byte length plus 3 bytes of data: a block has no filler, unlike a string of the same
  // length.
  EXPECT_EQ(TDataManagerObject::GetMemBlockStreamSize(block), 7);
  std::vector<uint8_t> back{9};
  TMemoryStream s = streamOf(bytes);
  TDataManagerObject::ReadMemBlockFromStream(s, back);
  EXPECT_EQ(back, block);
  // The target still holds three bytes from the read before, so a zero length has to clear it.
  TMemoryStream none = streamOf({0, 0, 0, 0});
  TDataManagerObject::ReadMemBlockFromStream(none, back);
  EXPECT_TRUE(back.empty());

  const char16_t wide[] = {u'h', u'\u00e9'};
  const auto w = bytesOf([&](TStream& st) { TDataManagerObject::WritePWideCharToStream(st, wide, 2); });
  EXPECT_EQ(w, (std::vector<uint8_t>{2, 0, 0, 0, 'h', 0, 0xE9, 0}));
  // The stored length counts characters, not bytes: 4 + 2 * 2 = 8.
  EXPECT_EQ(TDataManagerObject::GetPWideCharStreamSize(2), 8);
  // Nothing follows the length, yet the error must be the one about the limit: 10 is compared with
  // 5 before any characters are needed.
  TMemoryStream ws = streamOf({10, 0, 0, 0});
  try {
    TDataManagerObject::ReadPWideCharFromStream_GetLen(ws, 5, "TSomeReader");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "TSomeReader Invalid DMO.ReadPWideCharFromStream_GetLen size 10 expected no more than 5");
  }
  TMemoryStream len = streamOf({9, 0, 0, 0});
  // This only peeks. The limit is inclusive, and the position stays at 0 so that the real read can
  // still take the length.
  EXPECT_FALSE(TDataManagerObject::CheckNextLength(len, 8));
  EXPECT_TRUE(TDataManagerObject::CheckNextLength(len, 9));
  EXPECT_EQ(len.position(), 0);
}

TEST(DataManagerObject, ChildObjects) {
  TTestRecord child;
  child.name = "kid";
  const auto bytes = bytesOf(
      [&](TStream& s) { TDataManagerObject::WriteObjectToStream(&child, ScanStoreNoBlock, ScanStoreNoBlock, s, nullptr); });
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), TDataManagerObject::GetObjectStreamSize(&child));
  // An absent object costs just its 4-byte flag.
  EXPECT_EQ(TDataManagerObject::GetObjectStreamSize(nullptr), 4);
  std::unique_ptr<TTestRecord> back;
  TMemoryStream s = streamOf(bytes);
  TBaseObject owner("TOwner");
  TDataManagerObject::ReadObjectFromStream(back, &TTestRecord::CreateFromStream, &owner, ScanStoreNoBlock,
                                           ScanStoreNoBlock, s, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "kid");
  EXPECT_EQ(back->owner, &owner);
  // A flag of 0 frees what the caller held.
  const int before = TTestRecord::alive;
  TMemoryStream zero = streamOf({0, 0, 0, 0});
  TDataManagerObject::ReadObjectFromStream(back, &TTestRecord::CreateFromStream, nullptr, ScanStoreNoBlock,
                                           ScanStoreNoBlock, zero, nullptr);
  EXPECT_FALSE(back);
  // One live record fewer shows that the old object was destroyed, not merely dropped by the
  // pointer.
  EXPECT_EQ(TTestRecord::alive, before - 1);
}

class StoreObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.SetFileName(dir_.file("objects.dat"));
    store_.CreateStore(scanDeletedFiles, false);
  }
  // Declared before the store, so it is destroyed after it: the directory object outlives the
  // store that has a file in it.
  storetest::TempDir dir_;
  TFileScanDataManager store_{5};
};

TEST_F(StoreObjects, PlainObjectAndNoObject) {
  const uint32_t index = store_.NewList(0, 0, false, 0, "");
  TTestRecord r;
  r.name = "stored";
  r.number = 42;
  TDataManagerObject::WriteToDataManager(&r, store_, 0, index);
  TScanStoreEntry e;
  store_.GetListEntry(0, index, e);
  EXPECT_EQ(e.Size, static_cast<uint32_t>(r.GetStreamSize()));
  std::unique_ptr<TTestRecord> back;
  TDataManagerObject::ReadFromDataManager(back, &TTestRecord::CreateFromStream, nullptr, store_, 0, index);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsEqual(r));

  // Writing a null object over a used entry empties it to size 0, and reading such an entry
  // releases the object the caller still holds.
  TDataManagerObject::WriteToDataManager(nullptr, store_, 0, index);
  store_.GetListEntry(0, index, e);
  EXPECT_EQ(e.Size, 0u);
  TDataManagerObject::ReadFromDataManager(back, &TTestRecord::CreateFromStream, nullptr, store_, 0, index);
  EXPECT_FALSE(back);
}

TEST_F(StoreObjects, TooLargeOrOverrunningObjectsRaiseBeforeWriting) {
  // Claims one byte more than an item may have without building such data, so the error has to
  // come from the size check. The entry's 10 bytes and the next available block must be as before.
  class THuge : public TTestRecord {
   public:
    int64_t GetStreamSize() override { return ScanStoreMaxItemSize + 1; }
  } huge;
  const uint32_t index = store_.NewList(0, 0, false, 10, "");
  store_.NewList(0, 0, false, 10, "after");
  const uint32_t nab = store_.nextAvailableBlock();
  EXPECT_THROW(TDataManagerObject::WriteToDataManager(&huge, store_, 0, index), EScanStoreError);
  TScanStoreEntry e;
  store_.GetListEntry(0, index, e);
  EXPECT_EQ(e.Size, 10u);
  EXPECT_EQ(store_.nextAvailableBlock(), nab);

  // A size routine that counts less than the writer writes cannot spill into the next unit.
  class TLiar : public TTestRecord {
   public:
    int64_t GetStreamSize() override { return 8; }
  } liar;
  // The name alone takes 4 + 300 bytes against the 8 claimed, so the write has to be stopped at
  // the claimed size.
  liar.name = std::string(300, 'z');
  EXPECT_THROW(TDataManagerObject::WriteToDataManager(&liar, store_, 0, index), EScanStoreError);
  TScanStoreEntry after;
  store_.GetListEntry(0, 1, after);
  EXPECT_EQ(store_.GetBlock(store_.GetEntryBlock(after)).name(), "after");
}

TEST_F(StoreObjects, StorableObjectWithoutItsListIsLoggedAndSkipped) {
  TLogger logger;
  std::vector<std::string> lines;
  logger.addSink(std::make_unique<TCallbackLogSink>(TLogLevel::ERROR,
                                                    [&](TLogLevel, const std::string& l) { lines.push_back(l); }));
  SetLogger(&logger);
  TScanStoreEntry e;
  e.Kind = skIndex;
  // An index entry that points to no block, so the storable node below has no list of its own to
  // go to. The write must log one error and return without throwing or taking a block.
  e.Data = ScanStoreNoBlock;
  store_.SetListEntry(0, 0, e);
  TTestNode node;
  node.SetStorable(true);
  const uint32_t nab = store_.nextAvailableBlock();
  TDataManagerObject::WriteToDataManager(&node, store_, 0, 0);
  // The logger and the lines its sink fills are locals, so the global pointer is cleared before
  // the assertions, which may leave the test early.
  SetLogger(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[TDataManagerObject.WriteToDataManager] Corrupted scan resume file"), std::string::npos);
  EXPECT_EQ(store_.nextAvailableBlock(), nab);
}

TEST_F(StoreObjects, ObjectWithThreeChildrenRoundTripsThroughAnotherProcess) {
  TTestNode root;
  root.name = "root";
  root.flag = true;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_unique<TTestNode>();
    c->name = "child" + std::to_string(i);
    if (i == 1) {
      auto g = std::make_unique<TTestNode>();
      g->name = "grandchild";
      c->children.push_back(std::move(g));
    }
    root.children.push_back(std::move(c));
  }
  root.SetStorable(true);
  const uint32_t index = store_.CreateList(0, 0, 0, "");
  TDataManagerObject::WriteToDataManager(&root, store_, 0, index);
  const uint32_t own = store_.GetItemBlock(0, index);
  // A storable object gets a list of its own: entry 0 holds its data and entries 1 to 3 lead to
  // its children. Each child's entry has Size 1, also that of child1, which has a child itself.
  ASSERT_EQ(store_.GetItemCount(own), 4u);
  TScanStoreEntry e;
  store_.GetListEntry(own, 0, e);
  EXPECT_EQ(e.Kind, skData);
  for (uint32_t k = 1; k <= 3; ++k) {
    store_.GetListEntry(own, k, e);
    EXPECT_EQ(e.Kind, skIndex) << k;
    EXPECT_EQ(e.Size, 1u) << k;
  }
  // Closed before the fork, so that the other process finds a finished file and no open store is
  // shared.
  store_.CloseStore();

  const std::string file = dir_.file("objects.dat");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A failed expectation in the forked process would not reach the parent, so the exit code
    // tells which check failed: 2 the root, 3 a child's name, 4 the grandchild, 5 an exception.
    // Leaving through _exit skips the test runner's own shutdown in the copy.
    int code = 0;
    try {
      TFileScanDataManager other(5);
      other.SetFileName(file);
      other.OpenStore(false);
      std::unique_ptr<TTestNode> back = std::make_unique<TTestNode>();
      back->SetStorable(true);
      TDataManagerObject::ReadFromDataManager(back, &TTestNode::CreateFromStream, nullptr, other, 0, 0);
      if (!back || back->name != "root" || !back->flag || back->children.size() != 3) code = 2;
      for (size_t i = 0; code == 0 && i < 3; ++i)
        if (back->children[i]->name != "child" + std::to_string(i)) code = 3;
      if (code == 0 && (back->children[1]->children.size() != 1 ||
                        back->children[1]->children[0]->name != "grandchild" || !back->children[0]->children.empty()))
        code = 4;
      other.CloseStore();
    } catch (...) {
      code = 5;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exit code exists only if the process ended by itself and not by a signal, so this is
  // checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
