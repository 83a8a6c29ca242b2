// Persisted classes for the tests: a flat record with a field list and a text,
// and a storable tree node whose children are items of its own list.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/datamanagerobject.h"

namespace enginetest {

using namespace vantrel;

// Stored as the listed fields, 1 + 4 + 3 + 8 = 16 bytes, followed by the name. Writing, reading
// and the size must keep to the same parts in the same order.
class TTestRecord : public TDataManagerObject {
 public:
  explicit TTestRecord(TBaseObject* owner = nullptr) : TDataManagerObject("TTestRecord"), owner(owner) { ++alive; }
  ~TTestRecord() override { --alive; }
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner) {
    return std::make_unique<TTestRecord>(owner);
  }

  // The entries point into this object, and the one list serves both for writing and for reading,
  // so a change here alters both directions together.
  TScanStateFields GetStreamFields() override { return {{&small, 1}, {&number, 4}, {raw, 3}, {&big, 8}}; }
  void WriteToStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) override {
    WriteFieldsToStream(*this, s);
    WriteStringToStream(s, name);
  }
  void ReadFromStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) override {
    ReadFieldsFromStream(*this, s);
    ReadStringFromStream(s, name);
  }
  int64_t GetStreamSize() override { return GetFieldsStreamSize(*this) + GetStringStreamSize(name); }
  bool IsEqual(const TDataManagerObject& other) const override {
    // An object of another class compares as unequal. The owner is left out, since it is not
    // stored.
    auto* o = dynamic_cast<const TTestRecord*>(&other);
    return o && o->small == small && o->number == number && o->big == big && o->name == name &&
           std::equal(raw, raw + 3, o->raw);
  }

  // Raised by the constructor and lowered by the destructor, so comparing it before and after
  // shows records that were leaked.
  static inline int alive = 0;
  TBaseObject* owner;
  uint8_t small = 0;
  uint32_t number = 0;
  uint8_t raw[3] = {};
  uint64_t big = 0;
  std::string name;
};

class TTestNode : public TDataManagerObject {
 public:
  // The owner is accepted to fit the factory but not kept.
  explicit TTestNode(TBaseObject* owner = nullptr) : TDataManagerObject("TTestNode") {}
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner) {
    return std::make_unique<TTestNode>(owner);
  }

  void WriteToStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) override {
    WriteStringToStream(s, name);
    WriteBooleanToStream(s, flag);
  }
  void ReadFromStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) override {
    ReadStringFromStream(s, name);
    flag = ReadBooleanFromStream(s);
  }
  int64_t GetStreamSize() override { return GetStringStreamSize(name) + GetBooleanStreamSize(); }
  bool IsStorable() const override { return storable; }
  bool SetStorable(bool value) override {
    storable = value;
    return true;
  }
  void WriteChildrenToStream(uint32_t list, TCustomScanDataManager& dm) override {
    // Children are stored from item 1 on, so child k sits at children[k - 1] and item 0 is not a
    // child.
    for (uint32_t k = 1; k <= children.size(); ++k) {
      // The sublist is ensured before the child is written to that item.
      dm.EnsureSubList(list, k, true, 0);
      children[k - 1]->SetStorable(true);
      WriteToDataManager(children[k - 1].get(), dm, list, k);
    }
  }
  void ReadChildrenFromStream(uint32_t list, TCustomScanDataManager& dm) override {
    // Dropping the old children first makes a repeated read replace them instead of adding to
    // them.
    children.clear();
    const uint32_t n = dm.GetItemCount(list);
    // The count includes item 0: three children give n = 4 and the loop visits 1 to 3. An empty
    // list gives no passes.
    for (uint32_t i = 1; i < n; ++i) {
      auto child = std::make_unique<TTestNode>(this);
      child->SetStorable(true);
      ReadFromDataManager(child, &TTestNode::CreateFromStream, this, dm, list, i);
      // The read works on the holder itself and may leave it empty, so only a child that is still
      // there is kept.
      if (child) children.push_back(std::move(child));
    }
  }

  std::string name;
  bool flag = false;
  bool storable = false;
  std::vector<std::unique_ptr<TTestNode>> children;
};

}  // namespace enginetest
