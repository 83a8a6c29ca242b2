/*
 * Answers where the wizard goes next by searching one table of transitions, each with a page, an
 * event, a condition, a target and an action. The functions only read the state they are given:
 * the caller carries out the returned action, changes the page and updates the state before it
 * asks again. Conditions look at the state alone, so the same state gives the same move. Page
 * skipping and step numbers are computed separately and must be kept in step with the table by
 * hand.
 */
#include "ui/wizard/wizardflow.h"

namespace vantrel {

// A resumed lost-volume search lists its volumes on the volume page as a fresh one does.
bool WizardSearchesLostVolumes(const TWizardState& s) {
  return s.scenario == TScenario::LostVolumes ||
         (s.scenario == TScenario::Resume && s.resumed == TScenario::LostVolumes);
}

namespace {

enum class TWizardEvent { Continue, Back };

using TCondition = bool (*)(const TWizardState&);

bool always(const TWizardState&) { return true; }
bool copyDisk(const TWizardState& s) { return s.copyDisk; }
bool savePage(const TWizardState& s) { return s.savePageUsed; }
bool explorer(const TWizardState& s) { return s.diskExplorerMode; }
// These two scenarios go from the scenario page straight to Recover, without the check page;
// WizardStepNumber counts one step less for them.
bool opensVolume(const TWizardState& s) { return s.scenario == TScenario::Browse || s.scenario == TScenario::Wipe; }
bool diskTools(const TWizardState& s) { return s.scenario == TScenario::DiskTools; }
// Needs both tests, because Back from the check page leads to the volume page only when a copy's
// destination was chosen there.
bool diskToolsCopy(const TWizardState& s) { return diskTools(s) && s.copyDisk; }
bool diskDiags(const TWizardState& s) { return s.scenario == TScenario::DiskDiags; }
// Looks at the chosen tool, not at the copyDisk flag: on the tools page the tool alone sends the
// user to the volume page, while the flag steers the moves made from there.
bool copyTool(const TWizardState& s) { return s.tool == TDiskTool::CopyDisk; }

// Rows of the same page and event are ordered from special to general, with an "always" row last
// where a fallback is wanted; a row placed after that one would never be reached.
struct TWizardTransition {
  TWizardPage from;
  TWizardEvent event;
  TCondition when;
  TWizardPage to;  // none: the page stays
  TWizardAction action;
};

using P = TWizardPage;
using A = TWizardAction;
constexpr TWizardEvent C = TWizardEvent::Continue;
constexpr TWizardEvent B = TWizardEvent::Back;

// The first row of the page and event whose condition holds decides.
const TWizardTransition kTransitions[] = {
    {P::Welcome, C, always, P::SelectVolume, A::none},
    // The destination of a disk copy is chosen on the volume page, then checked.
    {P::SelectVolume, C, copyDisk, P::Check, A::none},
    {P::SelectVolume, C, savePage, P::SelectSaveVol, A::none},
    {P::SelectVolume, C, explorer, P::Recover, A::applySavePathExplorer},
    {P::SelectVolume, C, always, P::Scenario, A::applySavePath},
    {P::SelectSaveVol, C, always, P::Scenario, A::acceptSaveFolder},
    {P::Scenario, C, opensVolume, P::Recover, A::none},
    {P::Scenario, C, diskTools, P::DiskTools, A::none},
    {P::Scenario, C, always, P::Check, A::none},
    {P::Check, C, diskTools, P::none, A::startDiskTool},
    // The lost-volume search runs on the volume page and lists what it finds there.
    {P::Check, C, WizardSearchesLostVolumes, P::SelectVolume, A::none},
    {P::Check, C, diskDiags, P::DiskDiags, A::none},
    {P::Check, C, always, P::Recover, A::none},
    {P::DiskTools, C, copyTool, P::SelectVolume, A::none},
    {P::DiskTools, C, always, P::Check, A::none},
    {P::ResumeSessions, C, always, P::Check, A::selectResumeScenario},

    {P::SelectVolume, B, copyDisk, P::DiskTools, A::none},
    {P::SelectVolume, B, always, P::Welcome, A::none},
    {P::SelectSaveVol, B, always, P::SelectVolume, A::clearDiskTool},
    {P::Scenario, B, savePage, P::SelectSaveVol, A::none},
    {P::Scenario, B, always, P::SelectVolume, A::clearDiskTool},
    {P::Check, B, diskToolsCopy, P::SelectVolume, A::none},
    {P::Check, B, diskTools, P::DiskTools, A::none},
    {P::Check, B, always, P::Scenario, A::none},
    {P::Recover, B, explorer, P::SelectVolume, A::none},
    {P::Recover, B, always, P::Check, A::none},
    {P::DiskDiags, B, always, P::Check, A::stopDiskDiags},
    {P::DiskTools, B, always, P::Scenario, A::none},
    {P::ResumeSessions, B, always, P::SelectVolume, A::none},
};

// With copyDisk and savePageUsed both set, Continue on SelectVolume gives Check, since the
// copyDisk row stands before the savePage row.
TWizardMove move(const TWizardState& state, TWizardEvent event) {
  for (const TWizardTransition& t : kTransitions)
    if (t.from == state.page && t.event == event && t.when(state)) return {t.to, t.action};
  // No row matched, as for Back on Welcome or Continue on Recover: the result is page none with
  // action none. Starting a disk tool also returns page none, so a caller must look at the action
  // too.
  return {};
}

}  // namespace

// Tags 0 to 7 are cast directly; -1 or 8 gives Browse.
TScenario ScenarioOfTag(int32_t tag) {
  return tag >= 0 && tag < kScenarioCount ? static_cast<TScenario>(tag) : TScenario::Browse;
}

// The upper bound is the last enumerator, so a tool added after RefreshDisk (6) is refused until
// the bound moves with it; today 7 gives none.
TDiskTool DiskToolOfTag(int32_t tag) {
  return tag >= 0 && tag <= static_cast<int32_t>(TDiskTool::RefreshDisk) ? static_cast<TDiskTool>(tag)
                                                                           : TDiskTool::none;
}

TWizardMove WizardContinueMove(const TWizardState& state) { return move(state, TWizardEvent::Continue); }

TWizardMove WizardBackMove(const TWizardState& state) { return move(state, TWizardEvent::Back); }

bool WizardSkipsPage(TWizardPage page, bool skipScenario, bool skipCheck) {
  return (page == TWizardPage::Scenario && skipScenario) || (page == TWizardPage::Check && skipCheck);
}

// With basis 0 a disk copy counts volume 1, scenario 2, tools 3, destination 4, check 5. With
// basis 1 the save page takes step 2 and the later ones become 3, 4, 5 and 6.
int32_t WizardStepNumber(TWizardPage page, TScenario scanKind, bool copyDisk, int32_t basis) {
  const int32_t b = basis;
  switch (page) {
    case TWizardPage::SelectVolume: return copyDisk ? b + 4 : 1;
    case TWizardPage::SelectSaveVol: return 2;
    case TWizardPage::Scenario: return b + 2;
    // copyDisk is tested first because a copy passes the volume page a second time, one step more
    // than the other disk tools.
    case TWizardPage::Check: return copyDisk ? b + 5 : scanKind == TScenario::DiskTools ? b + 4 : b + 3;
    case TWizardPage::Recover:
      return scanKind != TScenario::Browse && scanKind != TScenario::Wipe ? b + 4 : b + 3;
    case TWizardPage::DiskDiags: return b + 4;
    case TWizardPage::DiskTools: return b + 3;
    case TWizardPage::ResumeSessions: return 1;
    case TWizardPage::Welcome:
    case TWizardPage::none: break;
  }
  return -1;
}

}  // namespace vantrel
