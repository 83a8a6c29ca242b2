// The File system column shows the translation of "class_" + an item's class
// name and falls back to the bare class name: every reader's item and volume
// class needs its text in the shipped language file, or users read
// "TISOVolumeItem".
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/common/shippedtexts.h"

namespace {

TEST(FileSystemNames, EveryReadersClassesHaveAText) {
  const std::set<std::string> keys = vantrel::testing::shippedTextKeys("class_");
  ASSERT_FALSE(keys.empty()) << "resources/lang/en.lif not read";
  // One reader a line: each reader adds its own line.
  for (const char* cls : {
           "TFATVolumeItem", "TFATVolume",
           "TExFATVolumeItem", "TExFATVolume",
           "TNTFSVolumeItem", "TNTFSVolume",
           "Text4VolumeItem", "Text4Volume",
           "TISOVolumeItem", "TISOVolume",
           "TXFSVolumeItem", "TXFSVolume",
           "TRFSVolumeItem", "TRFSVolume",
           "TReFSVolumeItem", "TReFSVolume",
           "THFSVolumeItem", "THFSVolume",
           "TJFSVolumeItem", "TJFSVolume",
           "TUFSVolumeItem", "TUFSVolume",
           "TZFSVolumeItem", "TZFSVolume",
           "TRawVolumeItem",
           // A volume the system mounted, as the wipe of live files lists it.
           "TOSVolumeItem", "TOSVolume"})
    EXPECT_TRUE(keys.count(std::string("class_") + cls)) << cls;
}

}  // namespace
