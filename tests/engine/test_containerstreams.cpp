#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/containerstreams.h"
#include "storetestutil.h"
#include "testobjects.h"
#include "volumetestutil.h"

using namespace vantrel;
using enginetest::TTestNode;
using enginetest::TTestRecord;

namespace {

template <class T>
TVector<T> vec(std::initializer_list<T> values) {
  TVector<T> v;
  for (const T& x : values) v.push(x);
  return v;
}
template <class T>
std::vector<T> items(const TVector<T>& v) {
  return std::vector<T>(v.begin(), v.end());
}

std::unique_ptr<TTestRecord> record(const std::string& name, uint32_t number = 0) {
  auto r = std::make_unique<TTestRecord>();
  r->name = name;
  r->number = number;
  return r;
}

class Containers : public ::testing::Test {
 protected:
  void SetUp() override { store_.CreateStore(scanLostFiles, true); }
  void TearDown() override { store_.CloseStore(); }
  uint32_t dataItem() { return store_.NewList(0, 0, false, 0, ""); }
  uint32_t entrySize(uint32_t index) {
    TScanStoreEntry e;
    store_.GetListEntry(0, index, e);
    return e.Size;
  }
  TFileScanDataManager store_{6};
};

TEST_F(Containers, UInt64VectorsAsStoreItems) {
  const uint32_t three = dataItem(), empty = dataItem(), none = dataItem();
  const TVectorUInt64 v = vec<uint64_t>({10, 20, 30});
  const TVectorUInt64 e;
  saveUInt64VectorToDataManager(&v, store_, 0, three);
  saveUInt64VectorToDataManager(&e, store_, 0, empty);
  saveUInt64VectorToDataManager(nullptr, store_, 0, none);
  EXPECT_EQ(entrySize(three), 28u);
  EXPECT_EQ(entrySize(empty), 4u);
  EXPECT_EQ(entrySize(none), 0u);
  std::unique_ptr<TVectorUInt64> back;
  loadUInt64VectorFromDataManager(back, store_, 0, three);
  ASSERT_TRUE(back);
  EXPECT_EQ(items(*back), items(v));
  loadUInt64VectorFromDataManager(back, store_, 0, empty);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEmpty());
  // Storing none, then loading it, frees the container the caller held.
  loadUInt64VectorFromDataManager(back, store_, 0, none);
  EXPECT_FALSE(back);

  const uint32_t words = dataItem();
  const TVectorWord w = vec<uint16_t>({1, 2, 65535});
  saveWordVectorToDataManager(&w, store_, 0, words);
  std::unique_ptr<TVectorWord> wb;
  loadWordVectorFromDataManager(wb, store_, 0, words);
  ASSERT_TRUE(wb);
  EXPECT_EQ(items(*wb), items(w));

  // Any container through the generic procedure, growing its item as needed.
  const uint32_t arrays = dataItem();
  const TUint64ArrayOfArray aa{{1}, {}, std::vector<uint64_t>(100, 9)};
  saveVectorToDataManager(&aa, store_, 0, writeUInt64ArrayOfArray, uint64ArrayOfArrayStreamSize, arrays);
  std::unique_ptr<TUint64ArrayOfArray> ab;
  loadVectorFromDataManager(ab, store_, 0, readUInt64ArrayOfArray, arrays);
  ASSERT_TRUE(ab);
  EXPECT_EQ(*ab, aa);
}

TEST_F(Containers, ObjectArrayReusesAndFreesInPlace) {
  TDataManagerObjectArray source;
  source.push_back(record("a", 1));
  source.push_back(record("b", 2));
  TMemoryStream s;
  writeDataManagerObjectArray(source, s);
  EXPECT_EQ(s.size(), dataManagerObjectArrayStreamSize(source));

  TDataManagerObjectArray target;
  for (int i = 0; i < 5; ++i) target.push_back(record("old"));
  TDataManagerObject* first = target[0].get();
  TDataManagerObject* second = target[1].get();
  const int alive = TTestRecord::alive;
  s.setPosition(0);
  readDataManagerObjectArray(target, s, &TTestRecord::CreateFromStream, nullptr);
  ASSERT_EQ(target.size(), 2u);
  EXPECT_EQ(target[0].get(), first);
  EXPECT_EQ(target[1].get(), second);
  EXPECT_EQ(TTestRecord::alive, alive - 3);
  EXPECT_TRUE(target[1]->IsEqual(*source[1]));
  // Missing positions get new objects of the class, with the owner.
  TDataManagerObjectArray grown;
  TBaseObject owner("TOwner");
  s.setPosition(0);
  readDataManagerObjectArray(grown, s, &TTestRecord::CreateFromStream, &owner);
  ASSERT_EQ(grown.size(), 2u);
  EXPECT_EQ(static_cast<TTestRecord*>(grown[0].get())->owner, &owner);
}

TEST_F(Containers, InlineVectorsAndNamedLists) {
  TDataManagerObjectVector v;
  v.push_back(record("x", 5));
  v.push_back(record("yy", 6));
  TMemoryStream s;
  writeObjectVector(v, s);
  EXPECT_EQ(s.size(), objectVectorStreamSize(v));
  s.setPosition(0);
  TDataManagerObjectVector vb;
  vb.push_back(record("gone"));
  readObjectVector(vb, s, &TTestRecord::CreateFromStream);
  ASSERT_EQ(vb.size(), 2u);
  EXPECT_TRUE(vb[1]->IsEqual(*v[1]));

  TIDObjectVector ids;
  ids.emplace_back(0xFFFFFFFF00000001ull, record("first"));
  ids.emplace_back(7, record("second"));
  TMemoryStream is;
  writeIDObjectVector(ids, is);
  EXPECT_EQ(is.size(), idObjectVectorStreamSize(ids));
  is.setPosition(0);
  TIDObjectVector idb;
  readIDObjectVector(idb, is, &TTestRecord::CreateFromStream);
  ASSERT_EQ(idb.size(), 2u);
  EXPECT_EQ(idb[0].first, 0xFFFFFFFF00000001ull);
  EXPECT_TRUE(idb[1].second->IsEqual(*ids[1].second));

  TStringObjectList named;
  named.emplace_back("record", record("r"));
  auto node = std::make_unique<TTestNode>();
  node->name = "n";
  named.emplace_back(std::string(300, 'L'), std::move(node));
  named.emplace_back("nothing", nullptr);
  auto classifier = [](TDataManagerObject* o) -> uint32_t { return dynamic_cast<TTestNode*>(o) ? 2 : 1; };
  auto classOf = [](uint32_t n) -> TDataManagerObjectClass {
    return n == 1 ? &TTestRecord::CreateFromStream : n == 2 ? &TTestNode::CreateFromStream : nullptr;
  };
  TMemoryStream ns;
  writeStringObjectList(named, ns, classifier);
  EXPECT_EQ(ns.size(), stringObjectListStreamSize(named));
  ns.setPosition(0);
  TStringObjectList nb;
  readStringObjectList(nb, ns, classOf, nullptr);
  ASSERT_EQ(nb.size(), 3u);
  EXPECT_EQ(nb[0].first, "record");
  EXPECT_TRUE(nb[0].second->IsEqual(*named[0].second));
  EXPECT_EQ(nb[1].first, std::string(255, 'L'));
  ASSERT_TRUE(dynamic_cast<TTestNode*>(nb[1].second.get()));
  EXPECT_EQ(static_cast<TTestNode*>(nb[1].second.get())->name, "n");
  EXPECT_FALSE(nb[2].second);

  // A class number nobody knows is refused.
  auto unknown = [](uint32_t) -> TDataManagerObjectClass { return nullptr; };
  ns.setPosition(0);
  EXPECT_THROW(readStringObjectList(nb, ns, unknown, nullptr), std::exception);
}

TEST_F(Containers, CallbackVectors) {
  const std::vector<std::string> v{"one", "", "three"};
  const uint32_t item = dataItem();
  std::function<void(const std::string&, TStream&)> w = [](const std::string& e, TStream& s) {
    TDataManagerObject::WriteStringToStream(s, e);
  };
  std::function<int64_t(const std::string&)> size = [](const std::string& e) {
    return TDataManagerObject::GetStringStreamSize(e);
  };
  std::function<std::string(TStream&)> r = [](TStream& s) {
    std::string e;
    TDataManagerObject::ReadStringFromStream(s, e);
    return e;
  };
  saveCallbackVectorToDataManager(&v, store_, 0, item, w, size);
  EXPECT_EQ(entrySize(item), static_cast<uint32_t>(callbackVectorStreamSize(v, size)));
  std::unique_ptr<std::vector<std::string>> back;
  loadCallbackVectorFromDataManager(back, store_, 0, item, r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST_F(Containers, MultiValueHashTable) {
  THashTable64 table(4);
  table.setOwnsObjects<TDataManagerObject>();
  table.add(record("first").release(), 9);
  table.add(record("second").release(), 9);
  table.add(record("other").release(), 1000);
  TMemoryStream s;
  writeObjectHashTable(table, s);
  EXPECT_EQ(s.size(), objectHashTableStreamSize(table));
  EXPECT_EQ(s.bytes()[0], 3);  // the patched count

  THashTable64 back(4);
  back.setOwnsObjects<TDataManagerObject>();
  back.add(record("stale").release(), 1);
  s.setPosition(0);
  readObjectHashTable(back, s, &TTestRecord::CreateFromStream);
  EXPECT_EQ(back.count(), 3);
  std::vector<std::string> names;
  for (void* v = back.findFirst(9); v; v = back.findNext(9)) names.push_back(static_cast<TTestRecord*>(v)->name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(back.find(1), nullptr);

  const uint32_t item = dataItem();
  saveObjectHashTableToDataManager(&table, store_, 0, item);
  THashTable64 stored(4);
  stored.setOwnsObjects<TDataManagerObject>();
  loadObjectHashTableFromDataManager(stored, store_, 0, item, &TTestRecord::CreateFromStream);
  EXPECT_EQ(stored.count(), 3);
}

TEST_F(Containers, ValueHashTable) {
  TMemoryStream absent;
  writeValueHashTable(nullptr, absent);
  EXPECT_EQ(absent.bytes(), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(valueHashTableStreamSize(nullptr), 4);

  THashTable64 empty(4);
  TMemoryStream es;
  writeValueHashTable(&empty, es);
  EXPECT_EQ(es.bytes(), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(valueHashTableStreamSize(&empty), 8);

  THashTable64 t(4);
  for (uintptr_t k = 0; k < 50; ++k) t.add(reinterpret_cast<void*>(k * 3), static_cast<int64_t>(k) + 100);
  TMemoryStream s;
  writeValueHashTable(&t, s);
  EXPECT_EQ(s.size(), valueHashTableStreamSize(&t));
  EXPECT_EQ(s.size(), 8 + 50 * 16);
  s.setPosition(0);
  THashTable64 back(4);
  readValueHashTable(back, s);
  EXPECT_EQ(back.count(), 50);
  // The value 0 (key 100) is stored and read back as any other.
  EXPECT_EQ(back.find(100), nullptr);
  EXPECT_EQ(back.find(149), reinterpret_cast<void*>(49 * 3));

  // A flag of 0 leaves the table as it is.
  absent.setPosition(0);
  readValueHashTable(back, absent);
  EXPECT_EQ(back.count(), 50);

  // With a value writer and reader of their own.
  const uint32_t item = dataItem();
  TValueWriter vw = [](void* v, TStream& st) { writeLE32(st, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v))); };
  TValueSize vs = [](void*) -> int64_t { return 4; };
  TValueReader vr = [](TStream& st) -> void* { return reinterpret_cast<void*>(static_cast<uintptr_t>(readLE32(st))); };
  saveValueHashTableToDataManager(&t, store_, 0, item, vw, vs);
  EXPECT_EQ(entrySize(item), 8u + 50 * 12);
  THashTable64 stored(4);
  loadValueHashTableFromDataManager(stored, store_, 0, item, vr);
  EXPECT_EQ(stored.find(120), reinterpret_cast<void*>(20 * 3));
}

TEST_F(Containers, ObjectVectorAsSubList) {
  TDataManagerObjectVector v;
  for (int i = 0; i < 3; ++i) {
    auto n = std::make_unique<TTestNode>();
    n->name = "volume" + std::to_string(i);
    auto child = std::make_unique<TTestNode>();
    child->name = "root of " + n->name;
    n->children.push_back(std::move(child));
    v.push_back(std::move(n));
  }
  const uint32_t index = store_.CreateList(0, 0, 0, "lost volumes");
  saveObjectVectorToDataManager(v, store_, 0, index);
  const uint32_t sub = store_.GetItemBlock(0, index);
  EXPECT_EQ(store_.GetItemCount(sub), 3u);
  TDataManagerObjectVector back;
  loadObjectVectorFromDataManager(back, store_, 0, nullptr, &TTestNode::CreateFromStream, index);
  ASSERT_EQ(back.size(), 3u);
  auto* n1 = static_cast<TTestNode*>(back[1].get());
  EXPECT_EQ(n1->name, "volume1");
  ASSERT_EQ(n1->children.size(), 1u);
  EXPECT_EQ(n1->children[0]->name, "root of volume1");

  // Saving again replaces the sub-list; an item that stored no object is skipped.
  v.pop_back();
  saveObjectVectorToDataManager(v, store_, 0, index);
  EXPECT_EQ(store_.GetItemCount(sub), 2u);
  TDataManagerObject::WriteToDataManager(nullptr, store_, sub, 0);
  loadObjectVectorFromDataManager(back, store_, 0, nullptr, &TTestNode::CreateFromStream, index);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(static_cast<TTestNode*>(back[0].get())->name, "volume1");
}

TEST_F(Containers, RangeCollections) {
  TRangeCollection ranges;
  ranges.setCapacity(3);
  int tagA = 0, tagB = 0;
  ranges.addRange(&tagA, 10, 20);
  ranges.addRange(&tagB, 100, 100);
  EXPECT_EQ(rangeCollectionStreamSize(&ranges), 84);
  EXPECT_EQ(rangeCollectionStreamSize(nullptr), 0);
  auto toId = [&](void* d) -> uint32_t { return d == &tagA ? 1 : 2; };
  auto toData = [&](uint32_t id) -> void* { return id == 1 ? static_cast<void*>(&tagA) : &tagB; };
  const uint32_t item = dataItem(), none = dataItem();
  saveRangeCollectionToDataManager(&ranges, store_, 0, item, toId);
  saveRangeCollectionToDataManager(nullptr, store_, 0, none, toId);
  EXPECT_EQ(entrySize(item), 84u);
  EXPECT_EQ(entrySize(none), 0u);
  TRangeCollection back;
  loadRangeCollectionFromDataManager(&back, store_, 0, item, toData);
  ASSERT_EQ(back.getCount(), 2u);
  int64_t left = 0;
  const int64_t at = back.findRange(15, left);
  ASSERT_GE(at, 0);
  EXPECT_EQ(back.getItem(at)->data, &tagA);
  EXPECT_EQ(left, 5);
  loadRangeCollectionFromDataManager(&back, store_, 0, none, toData);
  EXPECT_EQ(back.getCount(), 0u);
  loadRangeCollectionFromDataManager(nullptr, store_, 0, item, toData);
}

TEST_F(Containers, PartitionList) {
  TMemoryDisk disk(std::vector<uint8_t>(512 * 1000));
  TPartitionList_With_Streamer list(&disk);
  TPartition p1("Part01", &disk, 63, 199);
  TPartition p2("Part02", &disk, 200, 999);
  list.partitions = {&p1, &p2};
  EXPECT_EQ(list.GetStreamSize(), 60);
  TMemoryStream s;
  list.WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, s, nullptr);
  EXPECT_EQ(s.size(), 60);
  const std::vector<uint8_t> expected = {2,   0,   0,   0,   6, 0, 0, 0, 'P', 'a', 'r', 't', '0', '1', 0, 0, 63, 0, 0, 0,
                                         0,   0,   0,   0,   199, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), s.bytes().begin()));

  s.setPosition(0);
  std::unique_ptr<TDataManagerObject> read = TPartitionList_With_Streamer::CreateFromStream(&disk);
  read->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, s, nullptr);
  auto* back = static_cast<TPartitionList_With_Streamer*>(read.get());
  ASSERT_EQ(back->partitions.size(), 2u);
  std::vector<std::unique_ptr<TPartition>> owned(back->partitions.begin(), back->partitions.end());
  back->partitions.clear();
  EXPECT_EQ(owned[0]->getName(), "Part01");
  EXPECT_EQ(owned[1]->firstBlock, 200);
  EXPECT_EQ(owned[1]->lastBlock, 999);
  EXPECT_EQ(owned[0]->parentDisk, &disk);

  // Through a store item, as the readers keep it.
  const uint32_t item = dataItem();
  TDataManagerObject::WriteToDataManager(&list, store_, 0, item);
  std::unique_ptr<TPartitionList_With_Streamer> stored;
  TDataManagerObject::ReadFromDataManager(stored, &TPartitionList_With_Streamer::CreateFromStream, &disk, store_, 0,
                                          item);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->partitions.size(), 2u);
  for (TPartition* p : stored->partitions) delete p;
  stored->partitions.clear();

  // Impossible block numbers and counts are refused, and nothing is handed over.
  TMemoryStream bad;
  writeLE32(bad, 1);
  TDataManagerObject::WriteStringToStream(bad, "X");
  writeLE64(bad, 50);
  writeLE64(bad, 10);
  bad.setPosition(0);
  TPartitionList_With_Streamer target(&disk);
  EXPECT_THROW(target.ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, bad, nullptr), ECorruptedStreamData);
  EXPECT_TRUE(target.partitions.empty());
  TMemoryStream many;
  writeLE32(many, 0x7FFFFFFF);
  many.setPosition(0);
  EXPECT_THROW(target.ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, many, nullptr), ECorruptedStreamData);
}

TEST_F(Containers, CountsLargerThanTheirItemAreRefused) {
  struct Case {
    const char* name;
    std::function<void(TStream&)> read;
  };
  const std::vector<Case> cases = {
      {"object array",
       [](TStream& s) {
         TDataManagerObjectArray a;
         readDataManagerObjectArray(a, s, &TTestRecord::CreateFromStream, nullptr);
       }},
      {"object vector",
       [](TStream& s) {
         TDataManagerObjectVector v;
         readObjectVector(v, s, &TTestRecord::CreateFromStream);
       }},
      {"id vector",
       [](TStream& s) {
         TIDObjectVector v;
         readIDObjectVector(v, s, &TTestRecord::CreateFromStream);
       }},
      {"named list",
       [](TStream& s) {
         TStringObjectList l;
         readStringObjectList(l, s, [](uint32_t) { return &TTestRecord::CreateFromStream; }, nullptr);
       }},
      {"object table",
       [](TStream& s) {
         THashTable64 t(4);
         readObjectHashTable(t, s, &TTestRecord::CreateFromStream);
       }},
      {"callback vector",
       [](TStream& s) {
         std::vector<int> v;
         readCallbackVector<int>(v, s, [](TStream& st) { return static_cast<int>(readLE32(st)); });
       }},
  };
  for (const Case& c : cases) {
    TMemoryStream s;
    writeLE32(s, 0x40000000);
    writeLE32(s, 0);
    s.setPosition(0);
    try {
      c.read(s);
      ADD_FAILURE() << c.name;
    } catch (const ECorruptedStreamData& e) {
      EXPECT_NE(std::string(e.what()).find("Corrupted scan resume file"), std::string::npos) << c.name;
    }
  }
  TMemoryStream s;
  writeLE32(s, 1);
  writeLE32(s, 0x40000000);
  s.setPosition(0);
  THashTable64 t(4);
  EXPECT_THROW(readValueHashTable(t, s), ECorruptedStreamData);
  EXPECT_EQ(t.capacity(), 4);
}

// Lost volumes, as the readers keep them: each volume becomes a storable object
// with its item tree under it.
TEST_F(Containers, LostVolumesAsSubList) {
  TMemoryDisk disk(std::vector<uint8_t>(64 * 512), 512);
  TDataManagerObjectVector volumes;
  for (int v = 0; v < 2; ++v) {
    auto volume = std::make_unique<voltest::TTestVolume>(&disk);
    volume->Name = "lost" + std::to_string(v);
    TVolumeItem* root = volume->createRootItem("ROOT" + std::to_string(v));
    root->addChild(std::make_unique<voltest::TTestItem>("file" + std::to_string(v), false, volume.get()));
    volumes.push_back(std::move(volume));
  }
  const uint32_t index = store_.CreateList(0, 0, 0, "volumes");
  saveObjectVectorToDataManager(volumes, store_, 0, index);
  EXPECT_TRUE(volumes[0]->IsStorable());

  TDataManagerObjectVector back;
  loadObjectVectorFromDataManager(back, store_, 0, &disk, &voltest::TTestVolume::CreateFromStream, index);
  ASSERT_EQ(back.size(), 2u);
  auto* v1 = dynamic_cast<voltest::TTestVolume*>(back[1].get());
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1->Name, "lost1");
  EXPECT_EQ(v1->disk, &disk);
  ASSERT_NE(v1->RootItem(), nullptr);
  EXPECT_EQ(v1->RootItem()->Name, "ROOT1");
  ASSERT_EQ(v1->RootItem()->children.count(), 1u);
  EXPECT_EQ(v1->RootItem()->children.get(0)->Name, "file1");
}

}  // namespace
