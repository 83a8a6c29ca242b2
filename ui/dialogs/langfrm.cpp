/*
 * Lists the available languages in a small dialog and switches the program to the one the user
 * picks. The constructor lays out the controls, lets FormCreate fill the list and only then
 * connects the change signal. Entry i of the combo box and locales_[i] stand for the same
 * language, and ComboBox1Change relies on that to turn an index into a locale code.
 */
#include "ui/dialogs/langfrm.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "foundation/language.h"
#include "foundation/logger.h"
#include "ui/common/pictures.h"

namespace vantrel {

TLanguageForm::TLanguageForm(QWidget* parent) : QDialog(parent) {
  setObjectName("LanguageForm");
  // The window where a language is chosen speaks English whatever the current language is.
  setWindowTitle("Language selection");
  setFixedSize(293, 193);
  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(8, 16, 62, 109);
  Image1->setAlignment(Qt::AlignCenter);
  Label1 = new QLabel("Choose your language:", this);
  Label1->setObjectName("Label1");
  Label1->move(88, 48);
  Label1->adjustSize();
  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName("ComboBox1");
  ComboBox1->setGeometry(88, 72, 196, ComboBox1->sizeHint().height());
  ComboBox1->setEditable(false);
  Button1 = new QPushButton("OK", this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(96, 144, 99, 25);
  Button1->setDefault(true);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
  FormCreate();
  // Connected after FormCreate because the first entry added to an empty combo box becomes current
  // at once, which would switch the language to it.
  connect(ComboBox1, &QComboBox::currentIndexChanged, this, [this](int index) { ComboBox1Change(index); });
}

void TLanguageForm::FormCreate() {
  try {
    LoadPNG4(Image1, "ico_lang");
    TLanguage* language = GetLanguage();
    if (!language) return;
    locales_ = language->locales();
    for (const std::string& code : locales_) ComboBox1->addItem(qs(TLanguage::getLanguageName(code)));
    // A name that is not in the list gives index -1, which leaves the combo box without a
    // selection.
    ComboBox1->setCurrentIndex(ComboBox1->findText(qs(TLanguage::getLanguageName(language->currentLocale())),
                                                   Qt::MatchExactly | Qt::MatchCaseSensitive));
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TLanguageForm.FormCreate: Exception %s", std::string(e.what()));
  }
}

void TLanguageForm::ComboBox1Change(int index) {
  // Clearing the selection reports -1, which must not become an index into locales_.
  if (index < 0 || index >= static_cast<int>(locales_.size())) return;
  if (TLanguage* language = GetLanguage()) language->setLocale(locales_[static_cast<size_t>(index)]);
}

}  // namespace vantrel
