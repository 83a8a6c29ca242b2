// Helpers of the tests of the models, the folder report and the item search:
// an engine with a recording listener over a result tree that the test builds
// from in-memory items (files with a size, time and ID; folders that may read
// their children only when first asked).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "engine/volumes.h"
#include "enginetestutil.h"
#include "volumetestutil.h"

namespace resulttree {

using namespace vantrel;
using voltest::TTestItem;
using voltest::TTestVolume;

// Children a lazy folder makes when it is first read.
struct TChildPlan {
  std::string name;
  bool folder = false;
  int64_t size = 0;
};

class ResultTreeTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    volume = std::make_unique<TTestVolume>(nullptr);
    root = std::make_unique<TTestItem>("root", true, volume.get());
    engine = std::make_unique<TRecovery>();
    engine->setListener(&listener);
    engine->setRootItem(root.get());
  }
  void TearDown() override {
    // The engine lets go of the tree first; the tree is the test's.
    engine->setListener(nullptr);
    engine.reset();
    root.reset();
    volume.reset();
    EngineTest::TearDown();
  }

  static TTestItem* addFolder(TVolumeItem* parent, const std::string& name) {
    auto item = std::make_unique<TTestItem>(name, true, parent->volume);
    TTestItem* raw = item.get();
    parent->addChild(std::move(item));
    return raw;
  }
  static TTestItem* addFile(TVolumeItem* parent, const std::string& name, int64_t size = 0, int32_t mtime = 0,
                            int64_t id = 0) {
    auto item = std::make_unique<TTestItem>(name, false, parent->volume);
    item->fixedSize = size;
    item->mtime = mtime;
    item->id = id;
    TTestItem* raw = item.get();
    parent->addChild(std::move(item));
    return raw;
  }
  // A folder whose children appear only when it is read (addChildren).
  static TTestItem* addLazyFolder(TVolumeItem* parent, const std::string& name, std::vector<TChildPlan> plan) {
    TTestItem* folder = addFolder(parent, name);
    folder->loader = [plan](TTestItem& self) {
      for (const TChildPlan& p : plan) {
        auto child = std::make_unique<TTestItem>(p.name, p.folder, self.volume);
        child->fixedSize = p.size;
        self.addChild(std::move(child));
      }
    };
    return folder;
  }

  static std::vector<std::string> names(TVolumeItem* folder) {
    std::vector<std::string> out;
    if (!folder) return out;
    for (uint32_t i = 0; i < folder->children.count(); ++i) out.push_back(folder->children.get(i)->Name);
    return out;
  }

  enginetest::LogCapture log;
  enginetest::RecordingListener listener;
  std::unique_ptr<TTestVolume> volume;
  std::unique_ptr<TTestItem> root;
  std::unique_ptr<TRecovery> engine;
};

}  // namespace resulttree
