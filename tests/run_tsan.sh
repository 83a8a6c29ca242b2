#!/bin/bash
# The tests that start threads, under ThreadSanitizer: scans with the
# read-ahead, resumed, cancelled and paused scans, the item search, the save,
# the wipe, the image, the progress window's reports, the program ending
# during a job, and the thumbnail maker. The tree is configured with
# -DVANTREL_SANITIZE=thread into its own folder (build-tsan-threads/, or
# $VANTREL_TSAN_DIR), apart from build/; only the four test programs are
# built. Qt is the distribution's and not instrumented: tests/tsan.supp lists
# its own hand-overs. Ends non-zero when a test fails or a report was made.
# Usage: tests/run_tsan.sh [extra gtest filter, e.g. 'ScanTest.*']
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=${VANTREL_TSAN_DIR:-$src/build-tsan-threads}
cmake -S "$src" -B "$out" -G Ninja -DVANTREL_SANITIZE=thread -DVANTREL_BENCH=OFF >/dev/null
# Build steps run tools of the tree (the pictures drawn with Qt): their
# reports are Qt's own and do not concern the tests.
TSAN_OPTIONS="report_bugs=0" cmake --build "$out" -j "${VANTREL_TSAN_JOBS:-4}" \
  --target tests_engine tests_rawscan tests_ui tests_ui_thumbs
export QT_QPA_PLATFORM=offscreen
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 history_size=7 suppressions=$src/tests/tsan.supp"
engine='Events.*:ItemSearch*:ScanReadAhead*:Resume*:ScanTest.*:SaveTest.*:Engine*:HeadlessEngine.*:FolderReport.*'
engine+=':DiskImageTest.*:Models.*:DiskDiagsTest.*:FileWipeTest.*:ItemTest.*:ScanStore.*:AnalyserState.*'
rawscan='RawResume.*:FATClusterProbe.*:RawCarve.*:RawFat32Carve.*:Disks/SampleCarve.*:PictureCarve.*:BulkCarve.*'
rawscan+=':RawAnalyser.*'
ui='Events.*:MainActions.*:ProgressForm.*:ProgramEnd.*:Invoker.*:EndToEnd.*:ResumePage.*:ResultSave.*:ResumeWired.*'
ui+=':SearchTypedBeforeAJob.*:OtherActions.*:RealWizard.*:ViewerOverFreedResults.*:DiagsOnVolumes.*:CarvedFiles.*'
ui+=':Kinds/FinishedMessages.*:Cases/OverwriteAnswers.*:EventsLog.*:MainForm.*:LogLineQueue.*:Cases/LogLineQueueClose.*'
status=0
run() {
  local program=$1 filter=$2 log
  [ -z "${3:-}" ] || filter=$3
  log=$out/tsan-$(basename "$program").log
  echo "== $program ($log)"
  if ! "$out/tests/$program" --gtest_filter="$filter" >"$log" 2>&1; then status=1; fi
  grep -E '^\[  (PASSED|FAILED) ' "$log" || true
  local reports
  reports=$(grep -c 'WARNING: ThreadSanitizer' "$log" || true)
  echo "   ThreadSanitizer reports: $reports"
  [ "$reports" = 0 ] || { grep 'SUMMARY: ThreadSanitizer' "$log" | sort | uniq -c; status=1; }
}
run engine/tests_engine "$engine" "${1:-}"
run rawscan/tests_rawscan "$rawscan" "${1:-}"
run ui/tests_ui "$ui" "${1:-}"
run ui_thumbs/tests_ui_thumbs '*' "${1:-}"
exit $status
