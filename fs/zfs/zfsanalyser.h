// The ZFS reader's part in a lost-file scan.
#pragma once

#include "engine/analyser.h"

namespace vantrel {

class TZFSAnalyser : public TCommonAnalyser {
 public:
  explicit TZFSAnalyser(TRecovery* engine);
  ~TZFSAnalyser() override;

  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  int32_t GetPreferredAnalyseSize() override { return 512; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }
};

}  // namespace vantrel
