// Helpers of the options dialog's tests: an engine with the raw scan's MIME
// types, sparse image disks as sources, and the dialog itself.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QCheckBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <filesystem>
#include <memory>
#include <string>

#include "disk/rawfiledisk.h"
#include "engine/recovery.h"
#include "rawscan/mimematcher.h"
#include "rawscan/rawanalyser.h"
#include "tests/ui/uitestsupport.h"
#include "ui/dialogs/optionsform.h"
#include "ui/options/spinedit64.h"

namespace vantrel::uitest {

class OptionsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    engine = std::make_unique<TRecovery>();
    engine->FRawAnalyser = std::make_unique<TRawAnalyser>(engine.get());
    form = std::make_unique<TOptionsForm>();
    form->setRecoveryEngine(engine.get());
    form->setMimeTypes(&raw().mimeTypes());
  }
  void TearDown() override {
    // The dialog's work on healthy settings and disks logs no warning or error.
    if (quietLog) {
      EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0) << log.dump();
    }
    form.reset();
    if (engine) engine->setDisk(nullptr);
    engine.reset();
    disk.reset();
    UiTest::TearDown();
  }

  TRawAnalyser& raw() { return *static_cast<TRawAnalyser*>(engine->FRawAnalyser.get()); }

  // A sparse image file of that size as the engine's source disk.
  TDisk* useSparseDisk(int64_t size) {
    const std::string image = root + "/sparse.img";
    { std::ofstream(image, std::ios::binary); }
    std::filesystem::resize_file(image, static_cast<uintmax_t>(size));
    disk = std::make_unique<TRawFileDisk>(image, 512);
    engine->setDisk(disk.get());
    return disk.get();
  }

  // The control's state as text: a box "true"/"false", a choice its index,
  // a number its value, an edit its text.
  std::string controlValue(const std::string& name) {
    if (name == "customFilter") return form->customFilter;
    QWidget* w = form->findChild<QWidget*>(qs(name));
    if (!w) return "<no control " + name + ">";
    if (auto* c = qobject_cast<QCheckBox*>(w)) return c->isChecked() ? "true" : "false";
    if (auto* c = qobject_cast<QComboBox*>(w)) return std::to_string(c->currentIndex());
    if (auto* c = qobject_cast<TOffsetSpinEdit*>(w)) return std::to_string(c->value());
    if (auto* c = qobject_cast<QSpinBox*>(w)) return std::to_string(c->value());
    if (auto* c = qobject_cast<QSlider*>(w)) return std::to_string(c->value());
    if (auto* c = qobject_cast<QLineEdit*>(w)) return ss(c->text());
    return "<unknown kind of " + name + ">";
  }

  bool quietLog = true;
  std::unique_ptr<TRecovery> engine;
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<TOptionsForm> form;
};

}  // namespace vantrel::uitest
