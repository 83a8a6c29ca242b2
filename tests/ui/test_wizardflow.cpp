// The wizard's page graph without a window: every move of Continue and Back
// for the scenarios, disk tools and settings that choose between pages, the
// action the form takes on the way, the skipped pages and the step numbers.
#include <gtest/gtest.h>

#include <ostream>

#include "ui/wizard/wizardflow.h"

using namespace vantrel;

namespace {

using P = TWizardPage;
using S = TScenario;
using T = TDiskTool;
using A = TWizardAction;

// One row of the table: a state, the button pressed in it, and the page and action expected in
// return. The rows fill it by position, so a new or moved field means touching every row.
struct FlowCase {
  const char* name;
  TWizardState state;
  bool back;
  // P::none means that the page stays. The action is still checked then: a disk tool started from
  // the check page expects P::none together with A::startDiskTool.
  P next;
  A action;
};

// Sets these three fields only. The flags for the save page, the copy and the explorer mode keep
// the defaults of TWizardState, and the plain rows count on that.
TWizardState at(P page, S scenario = S::Browse, T tool = T::none) {
  TWizardState s;
  s.page = page;
  s.scenario = scenario;
  s.tool = tool;
  return s;
}
// The tool and the copyDisk flag are separate inputs. With the tool alone, Continue on the tools
// page asks for the destination; with the flag set as well, the source page serves as that
// destination and leads to Check instead of Scenario.
TWizardState copying(P page) {
  TWizardState s = at(page, S::DiskTools, T::CopyDisk);
  s.copyDisk = true;
  return s;
}
// Takes a finished state by value, so it wraps the other builders. The flag puts SelectSaveVol
// between SelectVolume and Scenario in both directions.
TWizardState withSavePage(TWizardState s) {
  s.savePageUsed = true;
  return s;
}
// The scenario stays Resume while resumed holds the kind of the stored scan. That kind picks the
// page after Check: LostVolumes leads to SelectVolume, DeletedFiles and LostFiles to Recover.
TWizardState resuming(P page, S resumed) {
  TWizardState s = at(page, S::Resume);
  s.resumed = resumed;
  return s;
}
// In this mode the source page and the results are neighbours: Continue skips Scenario and Check,
// and Back returns straight to the source.
TWizardState explorer(TWizardState s) {
  s.diskExplorerMode = true;
  return s;
}

TEST(WizardFlow, ContinueAndBackFollowTheGraph) {
  // Going back from the scenarios, clearDiskTool belongs to the step that reaches the source page.
  // Without a save page that is the step from Scenario; with one, Scenario gives no action and
  // SelectSaveVol gives it.
  const FlowCase cases[] = {
      {"welcome", at(P::Welcome), false, P::SelectVolume, A::none},
      {"source to scenarios", at(P::SelectVolume), false, P::Scenario, A::applySavePath},
      {"source to save page", withSavePage(at(P::SelectVolume)), false, P::SelectSaveVol, A::none},
      {"source to results in explorer mode", explorer(at(P::SelectVolume)), false, P::Recover,
       A::applySavePathExplorer},
      {"copy destination to check", copying(P::SelectVolume), false, P::Check, A::none},
      {"save page to scenarios", withSavePage(at(P::SelectSaveVol)), false, P::Scenario, A::acceptSaveFolder},
      {"explore opens the volume", at(P::Scenario, S::Browse), false, P::Recover, A::none},
      {"wipe opens the volume", at(P::Scenario, S::Wipe), false, P::Recover, A::none},
      {"deleted files are checked first", at(P::Scenario, S::DeletedFiles), false, P::Check, A::none},
      {"resume is checked first", at(P::Scenario, S::Resume), false, P::Check, A::none},
      {"disk tools page", at(P::Scenario, S::DiskTools), false, P::DiskTools, A::none},
      {"check starts the scan", at(P::Check, S::DeletedFiles), false, P::Recover, A::none},
      {"lost volumes on the source page", at(P::Check, S::LostVolumes), false, P::SelectVolume, A::none},
      {"resumed lost volumes on the source page", resuming(P::Check, S::LostVolumes), false, P::SelectVolume,
       A::none},
      {"resumed deleted files on the results", resuming(P::Check, S::DeletedFiles), false, P::Recover, A::none},
      {"resumed lost files on the results", resuming(P::Check, S::LostFiles), false, P::Recover, A::none},
      {"disk diagnostics page", at(P::Check, S::DiskDiags), false, P::DiskDiags, A::none},
      {"a disk tool starts and the page stays", at(P::Check, S::DiskTools, T::WipeDisk), false, P::none,
       A::startDiskTool},
      {"copy asks for its destination", at(P::DiskTools, S::DiskTools, T::CopyDisk), false, P::SelectVolume, A::none},
      {"other tools go to check", at(P::DiskTools, S::DiskTools, T::CreateImage), false, P::Check, A::none},
      {"resume sessions", at(P::ResumeSessions), false, P::Check, A::selectResumeScenario},
      {"results have no continue", at(P::Recover, S::DeletedFiles), false, P::none, A::none},

      {"back on welcome stays", at(P::Welcome), true, P::none, A::none},
      {"source back to welcome", at(P::SelectVolume), true, P::Welcome, A::none},
      {"copy destination back to tools", copying(P::SelectVolume), true, P::DiskTools, A::none},
      {"save page back", withSavePage(at(P::SelectSaveVol)), true, P::SelectVolume, A::clearDiskTool},
      {"scenarios back to source", at(P::Scenario), true, P::SelectVolume, A::clearDiskTool},
      {"scenarios back to save page", withSavePage(at(P::Scenario)), true, P::SelectSaveVol, A::none},
      {"check back to scenarios", at(P::Check, S::DeletedFiles), true, P::Scenario, A::none},
      {"tool check back to tools", at(P::Check, S::DiskTools, T::ViewDisk), true, P::DiskTools, A::none},
      {"copy check back to destination", copying(P::Check), true, P::SelectVolume, A::none},
      {"results back to check", at(P::Recover, S::DeletedFiles), true, P::Check, A::none},
      {"explorer results back to source", explorer(at(P::Recover)), true, P::SelectVolume, A::none},
      {"diagnostics stop on back", at(P::DiskDiags, S::DiskDiags), true, P::Check, A::stopDiskDiags},
      {"tools back to scenarios", at(P::DiskTools, S::DiskTools), true, P::Scenario, A::none},
      {"resume sessions back", at(P::ResumeSessions), true, P::SelectVolume, A::none},
  };
  for (const FlowCase& c : cases) {
    const TWizardMove m = c.back ? WizardBackMove(c.state) : WizardContinueMove(c.state);
    // Page and action are checked apart and without stopping, so one run names every row that
    // differs.
    EXPECT_EQ(m.next, c.next) << c.name;
    EXPECT_EQ(m.action, c.action) << c.name;
  }
}

TEST(WizardFlow, StepNumbersAndSkippedPages) {
  const struct {
    P page;
    S kind;
    // True when the source page is the copy's destination: SelectVolume is then step 4 instead of
    // 1, and Check moves from 4 to 5.
    bool copy;
    // A basis of 1 moves later pages up by one, as Scenario goes from 2 to 3, but the source page
    // is still step 1. Welcome has no number and gives -1.
    int32_t basis, step;
  } cases[] = {
      {P::Welcome, S::Browse, false, 0, -1},         {P::SelectVolume, S::Browse, false, 1, 1},
      {P::SelectVolume, S::DiskTools, true, 0, 4},   {P::SelectSaveVol, S::Browse, false, 1, 2},
      {P::Scenario, S::Browse, false, 0, 2},         {P::Scenario, S::Browse, false, 1, 3},
      {P::Check, S::DeletedFiles, false, 0, 3},      {P::Check, S::DiskTools, false, 0, 4},
      {P::Check, S::DiskTools, true, 0, 5},          {P::Recover, S::DeletedFiles, false, 0, 4},
      {P::Recover, S::Browse, false, 0, 3},          {P::Recover, S::Wipe, false, 1, 4},
      {P::DiskDiags, S::DiskDiags, false, 0, 4},     {P::DiskTools, S::DiskTools, false, 0, 3},
      {P::ResumeSessions, S::Resume, false, 1, 1},
  };
  // Check with DiskTools and basis 0 occurs twice; the expected step, 4 or 5, tells a failure of
  // one from the other.
  for (const auto& c : cases)
    EXPECT_EQ(WizardStepNumber(c.page, c.kind, c.copy, c.basis), c.step)
        << static_cast<int>(c.page) << " kind " << static_cast<int>(c.kind) << " basis " << c.basis;

  // The second argument concerns the scenario page and the third the check page; neither skips the
  // other's page, and the results stay even with both set.
  EXPECT_TRUE(WizardSkipsPage(P::Scenario, true, false));
  EXPECT_FALSE(WizardSkipsPage(P::Scenario, false, true));
  EXPECT_TRUE(WizardSkipsPage(P::Check, false, true));
  EXPECT_FALSE(WizardSkipsPage(P::Recover, true, true));

  // Tags from the tiles: a number outside the tiles is no scenario or tool.
  EXPECT_EQ(ScenarioOfTag(6), S::DiskTools);
  // The fallback is Browse, a real scenario, so a caller can't tell a bad tag from that choice.
  // Tools have T::none for this.
  EXPECT_EQ(ScenarioOfTag(8), S::Browse);
  EXPECT_EQ(ScenarioOfTag(-1), S::Browse);
  EXPECT_EQ(DiskToolOfTag(2), T::CopyDisk);
  EXPECT_EQ(DiskToolOfTag(7), T::none);
  // The two are compared as numbers, so renumbering either side fails here.
  EXPECT_EQ(static_cast<int>(S::Resume), static_cast<int>(scanResume));
}

}  // namespace
