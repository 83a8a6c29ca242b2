// A test of the real main window over the real engine, made as the program
// makes it (its other windows beside it), with the given readers registered
// and the raw scan; everything is undone at the end.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "rawscan/rawanalyser.h"
#include "ui/main/appforms.h"
#include "ui/main/mainform.h"
#include "uitestsupport.h"

namespace vantrel::uitest {

template <class Form>
class MainWindowTest : public UiTest {
 protected:
  using Readers = std::vector<std::pair<TReaderModule, std::function<void()>>>;
  explicit MainWindowTest(Readers readers) : readers_(std::move(readers)) {}

  void SetUp() override {
    UiTest::SetUp();
    InitItemStatusNames();
    for (const auto& [module, registration] : readers_) SetReaderRegistration(module, registration);
    raw::registerFS();
    window = std::make_unique<Form>();
    CreateOtherForms(window.get());
    window->show();
    window->FormActivate();
    engine = window->recovery();
  }
  void TearDown() override {
    FreeOtherForms();
    window.reset();
    for (const auto& reader : readers_) SetReaderRegistration(reader.first, {});
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
    UiTest::TearDown();
  }

  std::unique_ptr<Form> window;
  TRecovery* engine = nullptr;

 private:
  Readers readers_;
};

}  // namespace vantrel::uitest
