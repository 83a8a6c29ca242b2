#include "fs/zfs/zfsanalyser.h"

namespace vantrel {

TZFSAnalyser::TZFSAnalyser(TRecovery* engine) : TCommonAnalyser("TZFSAnalyser", engine) { fileSystemKind = fsZFS; }

TZFSAnalyser::~TZFSAnalyser() = default;

void TZFSAnalyser::ScanBegin() {}
void TZFSAnalyser::scan() {}
void TZFSAnalyser::ScanEnd() {}

}  // namespace vantrel
