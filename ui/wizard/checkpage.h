// The Check page: the summary before a scan or a tool starts: the medium, the
// volume, the scenario, the file systems searched and the save folder, each
// with its picture. The window gathers what it shows (TCheckSummary).
#pragma once

#include <optional>
#include <string>

#include <QPixmap>

#include "ui/wizard/wizardsheet.h"

namespace vantrel {

struct TCheckSummary {
  // The pictures are left as shown before when unset.
  std::optional<QPixmap> mediumPicture;
  std::string medium;
  std::optional<QPixmap> volumePicture;
  // Kept as shown before when unset.
  std::optional<std::string> volume;
  std::optional<QPixmap> scenarioPicture;
  std::string scenario;
  // "" hides the file-system line.
  std::string fileSystems;
  bool showSavePath = false;
  // Shown only when set.
  std::optional<std::string> savePath;
};

class TCheckPage : public TWizardSheet {
 public:
  explicit TCheckPage(QStackedWidget* stack);

  // The captions and pictures, and a picture and a value beside each caption (once).
  void initContents();
  void show(const TCheckSummary& summary);

 private:
  bool fValuesMade = false;
};

}  // namespace vantrel
