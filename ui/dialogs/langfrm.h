// The language window: the languages of the language files that were found,
// by their English names; choosing one switches the program's language at
// once.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace vantrel {

class TLanguageForm : public QDialog {
  Q_OBJECT

 public:
  explicit TLanguageForm(QWidget* parent = nullptr);

  QLabel* Image1;
  QLabel* Label1;
  QComboBox* ComboBox1;
  QPushButton* Button1;

  // The locale code of each entry, in the list's order.
  const std::vector<std::string>& entryLocales() const { return locales_; }

 private:
  void FormCreate();
  void ComboBox1Change(int index);

  std::vector<std::string> locales_;
};

}  // namespace vantrel
