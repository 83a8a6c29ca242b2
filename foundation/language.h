// Translation of every visible text: identifiers looked up in the language
// file of the current locale ("<locale>.lif", ini text, section "main"), with
// English as default and fallback.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/baseobject.h"
#include "foundation/format.h"

namespace vantrel {

class TEncryptedIniFile;

// The product texts that fill the placeholders "%globalproductnameshort%",
// "%globalproductnamelong%", "%globalcompanyname%", "%globalproducturl%" and
// "%globalsupportmail%". Each holds its own name until the configuration fills it.
struct TProductTexts {
  std::string shortName = "globalProductNameShort";
  std::string longName = "globalProductNameLong";
  std::string company = "globalCompanyName";
  std::string productUrl = "globalProductURL";
  std::string supportMail = "globalSupportMail";
};
TProductTexts GetProductTexts();
void SetProductTexts(const TProductTexts& texts);
// Reads the five texts from the process-wide configuration ("appname"/"short",
// "appname"/"long", "about"/"company", "web"/"producturl", "web"/"support"),
// each with its current value as default.
void ReadProductTextsFromConfig();

// An argument of translateFmt as its numbered placeholders ("{0}") show it:
// integers in decimal, floating-point numbers with two decimals, texts as they are.
struct TTranslateArg {
  std::string text;
  template <typename T>
  static TTranslateArg of(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return {value ? "1" : "0"};
    } else if constexpr (std::is_integral_v<T>) {
      return {std::to_string(value)};
    } else if constexpr (std::is_floating_point_v<T>) {
      return {Format("%.2f", static_cast<double>(value))};
    } else {
      static_assert(std::is_convertible_v<const T&, std::string_view>,
                    "translateFmt takes integers, floating-point numbers and texts");
      return {std::string(std::string_view(value))};
    }
  }
};

class TLanguage : public TBaseObject {
 public:
  TLanguage();
  ~TLanguage() override;

  // Finds the language folder (where "<folderName>/en.lif" is found by the
  // resource lookup), loads English, then the preferred locale: the
  // environment's (LC_ALL, LC_MESSAGES, LANG), the configuration's ("lang"/
  // "locale"), or "-lang <locale>" of the command line, the last winning.
  // Without args the process's own command line is read.
  void setliffoldername(const std::string& folderName);
  void setliffoldername(const std::string& folderName, const std::vector<std::string>& args);
  // Loads "<base>/<folder>/<locale>.lif" and makes it current; false (ERROR
  // logged, the current language kept) when it is missing or unreadable.
  bool setLocale(const std::string& locale);

  // The text of id; "\n" in it becomes a line break and the product
  // placeholders are filled. A text the current language lacks comes from
  // English; one missing in both logs a WARNING and is the id itself.
  std::string translate(const std::string& section, const std::string& id);

  // translate, then the arguments: into the numbered placeholders "{0}",
  // "{1}", ... when the text has any, otherwise through the type-checked
  // Format. A translated format that does not fit the arguments logs a WARNING
  // and falls back to the English text; when that fails too, the unformatted text.
  template <typename... Args>
  std::string translateFmt(const std::string& section, const std::string& id, const Args&... args) {
    std::string t = translate(section, id);
    if (fillNumbered(t, {TTranslateArg::of(args)...})) return t;
    std::string_view failure;
    std::string what;
    try {
      return Format(t, args...);
    } catch (const EFormatError&) {
      failure = "format";
    } catch (const std::exception& e) {
      failure = "other";
      what = e.what();
    }
    logTranslateFailure(id, failure == "format", what);
    const std::string english = englishText(section, id);
    if (!english.empty() && english != t) {
      try {
        return Format(english, args...);
      } catch (const std::exception&) {
      }
    }
    return t;
  }

  std::vector<std::string> locateLanguageFileLocales(const std::string& folder);
  std::string getPreferredLocale(const std::vector<std::string>& locales);
  // "de" -> "German"; an unlisted code is returned as given.
  static std::string getLanguageName(const std::string& code);

  std::string currentLocale() const;
  // The locales whose language files setliffoldername found, in their order.
  std::vector<std::string> locales() const;
  std::string currentFile() const;
  std::string baseFolder() const;
  bool forced() const;

 private:
  // Replaces "{i}" by args[i] in one pass; true when any was there.
  static bool fillNumbered(std::string& t, const std::vector<TTranslateArg>& args);
  void logTranslateFailure(const std::string& id, bool badFormat, const std::string& what);
  // The English text of id after line-break and placeholder processing, or "".
  std::string englishText(const std::string& section, const std::string& id);

  mutable std::shared_mutex mutex_;
  std::string baseFolder_;
  std::string folderName_;
  std::string currentFile_;
  std::string currentLocale_;
  std::unique_ptr<TEncryptedIniFile> table_;
  // English, kept for texts the current language lacks.
  std::unique_ptr<TEncryptedIniFile> english_;
  std::vector<std::string> locales_;
  bool forced_ = false;
};

// The process-wide translation object; null until start-up creates it.
TLanguage* GetLanguage();
void SetLanguage(TLanguage* language);

// Through the process-wide object, section "main"; the id itself when there is none.
std::string translate(const std::string& id);
template <typename... Args>
std::string translateFmt(const std::string& id, const Args&... args) {
  TLanguage* l = GetLanguage();
  return l ? l->translateFmt("main", id, args...) : id;
}

}  // namespace vantrel
