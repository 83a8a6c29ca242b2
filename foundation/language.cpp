/*
 * Loads ini tables of texts for a chosen locale and answers lookups by section and id from them.
 * setliffoldername runs first: it finds the folder and calls setLocale twice, for English and then
 * for the locale picked from environment, configuration or command line. translate copies the raw
 * text out under a shared lock and fills in line breaks and product texts after the lock is
 * released. mutex_ guards the tables and the names describing them, gProductMutex guards the
 * product texts, and files are read and parsed outside both locks.
 */
#include "foundation/language.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "foundation/config.h"
#include "foundation/encini.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

// Only the pointer is atomic. SetLanguage does not delete the object it replaces, so the owner
// must keep that one alive while a thread may still use it.
std::atomic<TLanguage*> gLanguage{nullptr};
std::mutex gProductMutex;
TProductTexts gProduct;

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void replaceAll(std::string& t, const std::string& what, const std::string& with) {
  // An empty search text matches at every position, so the loop below would never end.
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not expanded again.
  for (size_t pos = t.find(what); pos != std::string::npos; pos = t.find(what, pos + with.size()))
    t.replace(pos, what.size(), with);
}

// Backslash-n is a line break; the product placeholders get their texts.
std::string finish(std::string t) {
  // Runs before the product texts go in, so a backslash-n inside a product text stays as it is.
  replaceAll(t, "\\n", "\n");
  // Spares texts without a placeholder the lock and the copy of five strings.
  if (t.find("%global") != std::string::npos) {
    const TProductTexts p = GetProductTexts();
    replaceAll(t, "%globalproductnameshort%", p.shortName);
    replaceAll(t, "%globalproductnamelong%", p.longName);
    replaceAll(t, "%globalcompanyname%", p.company);
    replaceAll(t, "%globalproducturl%", p.productUrl);
    replaceAll(t, "%globalsupportmail%", p.supportMail);
  }
  return t;
}

// The arguments after the program name, as the kernel holds them.
std::vector<std::string> processArguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    // The first entry is the program name and is dropped. Empty arguments are kept, so an option
    // and its value stay neighbours.
    if (!first) args.push_back(arg);
    first = false;
  }
  return args;
}

// A locale names a file inside the language folder and nothing else.
bool isPlainLocale(const std::string& locale) {
  if (locale.empty() || locale.size() > 64 || locale == "." || locale == "..") return false;
  // The explicit length 3 makes the zero byte part of the searched set; as a plain C string it
  // would end the set. "de" passes, "../de" fails on its slash.
  return locale.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The file's bytes without a UTF-8 byte-order mark. Not LoadTextFileUTF8:
// that one swallows every failure (an unreadable file would load as an empty
// language), has no size limit and would block on a pipe.
std::string readLanguageFile(const std::string& fileName) {
  // A folder, device or pipe is no language file (and opening a pipe would block).
  struct stat st{};
  if (::stat(SysPath(fileName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw EStreamError(Format("\"%s\" is no regular file", fileName));
  TFileStreamUNC stream(fileName, fmOpenRead);
  const int64_t size = stream.size();
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (size > TEncryptedIniFile::MaxFileSize)
    throw EStreamError(Format("%s is %d bytes, too big for a language file", fileName, size));
  std::string content(static_cast<size_t>(size), '\0');
  if (size > 0) stream.readBuffer(content.data(), size);
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
  return content;
}

}  // namespace

// ---------------------------------------------------------------- product texts

TProductTexts GetProductTexts() {
  std::lock_guard lock(gProductMutex);
  return gProduct;
}

void SetProductTexts(const TProductTexts& texts) {
  std::lock_guard lock(gProductMutex);
  gProduct = texts;
}

// Changes a copy and stores all five texts in one step, so no reader gets a half-updated set. The
// mutex is not recursive and is taken inside the getter and the setter, so it must not be held
// here.
void ReadProductTextsFromConfig() {
  TProductTexts p = GetProductTexts();
  p.shortName = ConfigReadValue("appname", "short", p.shortName);
  p.longName = ConfigReadValue("appname", "long", p.longName);
  p.company = ConfigReadValue("about", "company", p.company);
  p.productUrl = ConfigReadValue("web", "producturl", p.productUrl);
  p.supportMail = ConfigReadValue("web", "support", p.supportMail);
  SetProductTexts(p);
}

// ---------------------------------------------------------------- TLanguage

TLanguage::TLanguage() : TBaseObject("TLanguage") {}
// Defined here because deleting the tables needs the complete TEncryptedIniFile, which the header
// only declares.
TLanguage::~TLanguage() = default;

void TLanguage::setliffoldername(const std::string& folderName) { setliffoldername(folderName, processArguments()); }

void TLanguage::setliffoldername(const std::string& folderName, const std::vector<std::string>& args) {
  {
    // Drops the tables of an earlier call, so no text of another folder serves as fallback. Until
    // a load succeeds, translate returns plain ids.
    std::unique_lock lock(mutex_);
    table_.reset();
    english_.reset();
    currentLocale_.clear();
    forced_ = false;
    folderName_ = folderName;
  }
  const std::string p = GetResourceFilePath("en", "lif", folderName);
  std::string base;
  std::error_code ec;
  if (!p.empty()) {
    // "/opt/app/lif/en.lif" gives "/opt/app/lif/..", normalized to "/opt/app/"; the loop below
    // strips the last slash.
    base = std::filesystem::absolute(std::filesystem::path(p).parent_path() / "..", ec).lexically_normal().string();
  } else {
    // Without an English file the parent of the working directory is the base: "/opt/app/bin"
    // gives "/opt/app".
    base = std::filesystem::current_path(ec).parent_path().string();
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  {
    // Locked only for the assignment: setLocale takes the same non-recursive mutex, so holding it
    // across that call would deadlock.
    std::unique_lock lock(mutex_);
    baseFolder_ = base;
  }
  LogFmt(TLogLevel::INFO, "TLanguage.setliffoldername: default lang init with locale %s", std::string("\"en\""));
  // English comes first so that it is kept as fallback and stays current if the locale chosen
  // below cannot be loaded.
  setLocale("en");

  const std::vector<std::string> locales = locateLanguageFileLocales(base + "/" + folderName);
  std::string choice = getPreferredLocale(locales);
  const std::string saved = ConfigReadValue("lang", "locale", "");
  if (!saved.empty()) {
    LogFmt(TLogLevel::INFO, "TLanguage.setliffoldername: configured locale: %s", saved);
    choice = saved;
  }
  bool forced = false;
  // Stops one short of the end, so a trailing "-lang" without a value is ignored. With several,
  // the last one wins.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-lang") {
      choice = args[i + 1];
      forced = true;
    }
  }
  {
    std::unique_lock lock(mutex_);
    forced_ = forced;
    locales_ = locales;
  }
  LogFmt(TLogLevel::INFO, "TLanguage.setliffoldername: trying lang init with new locale: %s", choice);
  setLocale(choice);
}

std::vector<std::string> TLanguage::locales() const {
  std::shared_lock lock(mutex_);
  return locales_;
}

// Builds the new table aside and swaps it in under the exclusive lock, so concurrent lookups see
// either the old language or the new one.
bool TLanguage::setLocale(const std::string& locale) {
  std::string file;
  std::string active;
  {
    std::shared_lock lock(mutex_);
    file = baseFolder_ + "/" + folderName_ + "/" + locale + ".lif";
    active = currentLocale_;
  }
  if (!isPlainLocale(locale)) {
    LogFmt(TLogLevel::ERROR, "TLanguage.setLocale: \"%s\" is no locale name. Locale=%s", locale, active);
    return false;
  }
  {
    std::unique_lock lock(mutex_);
    // Set before the file is looked for, so this names the last file tried, while currentLocale_
    // names the last one loaded.
    currentFile_ = file;
  }
  if (!FileExistsUNC(file)) {
    LogFmt(TLogLevel::ERROR, "TLanguage.setLocale: %s not found. Locale=%s", file, active);
    return false;
  }
  LogFmt(TLogLevel::INFO, "TLanguage.setLocale: locale file found: %s", locale);
  LogFmt(TLogLevel::INFO, "TLanguage.setLocale: filename=%s", file);
  try {
    auto table = std::make_unique<TEncryptedIniFile>();
    const int junk = table->setText(readLanguageFile(file));
    if (junk > 0)
      LogFmt(TLogLevel::WARNING, "TLanguage.setLocale: %d lines of %s are no ini text and were skipped", junk, file);
    {
      std::unique_lock lock(mutex_);
      // The copy must precede the move below, which leaves table null. Loading another locale
      // leaves the English fallback untouched.
      if (locale == "en") english_ = std::make_unique<TEncryptedIniFile>(*table);
      table_ = std::move(table);
      currentLocale_ = locale;
    }
    LogFmt(TLogLevel::INFO, "TLanguage.setLocale: success");
    return true;
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TLanguage.setLocale: cannot read %s: %s. Locale=%s", file, std::string(e.what()), active);
    return false;
  }
}

std::string TLanguage::translate(const std::string& section, const std::string& id) {
  try {
    std::string t;
    {
      std::shared_lock lock(mutex_);
      // With no language loaded the id goes back untouched and without a warning.
      if (!table_) return id;
      // The empty default makes an empty entry count as missing, so it falls back to English too.
      t = table_->readString(section, id, "");
      if (t.empty() && english_) t = english_->readString(section, id, "");
    }
    if (t.empty()) {
      LogFmt(TLogLevel::WARNING, "translate: not defined section=%s, key=%s", section, id);
      t = id;
    }
    return finish(t);
  } catch (const std::exception&) {
    return id;
  }
}

// Unlike translate, neither warns nor substitutes the id: an empty result tells translateFmt that
// there is no English text to try.
std::string TLanguage::englishText(const std::string& section, const std::string& id) {
  std::string t;
  {
    std::shared_lock lock(mutex_);
    if (english_) t = english_->readString(section, id, "");
  }
  return t.empty() ? t : finish(t);
}

// "{1} of {0}" with "a" and "b" becomes "b of a". Inserted arguments are not scanned again, so an
// argument reading "{0}" stays literal. On false t is unchanged and translateFmt goes on to
// Format.
bool TLanguage::fillNumbered(std::string& t, const std::vector<TTranslateArg>& args) {
  if (args.empty() || t.find('{') == std::string::npos) return false;
  std::string out;
  bool any = false;
  size_t pos = 0;
  while (pos < t.size()) {
    const size_t open = t.find('{', pos);
    if (open == std::string::npos) break;
    out.append(t, pos, open - pos);
    size_t close = open + 1;
    while (close < t.size() && close - open <= 9 && t[close] >= '0' && t[close] <= '9') ++close;
    // Needs at least one digit, so "{}" stays text. The scan above takes at most nine digits,
    // which keeps std::stoul from overflowing; a tenth leaves no brace at close.
    if (close > open + 1 && close < t.size() && t[close] == '}') {
      const size_t index = std::stoul(t.substr(open + 1, close - open - 1));
      if (index < args.size()) {
        out += args[index].text;
        any = true;
        pos = close + 1;
        continue;
      }
    }
    // Copies just the brace and goes on right behind it, so "{{0}" still gets its argument after a
    // literal brace. An index without an argument stays visible the same way.
    out += '{';
    pos = open + 1;
  }
  out.append(t, pos, std::string::npos);
  if (any) t = out;
  return any;
}

void TLanguage::logTranslateFailure(const std::string& id, bool badFormat, const std::string& what) {
  if (badFormat)
    LogFmt(TLogLevel::WARNING, "Badly formatted translation string -- \"%s\"!", id);
  else
    LogFmt(TLogLevel::WARNING, "Unhandled exception while translating -- \"%s\"!", what);
}

std::vector<std::string> TLanguage::locateLanguageFileLocales(const std::string& folder) {
  std::vector<std::string> locales;
  std::vector<std::string> files;
  // Every entry but folders; the extension is compared without letter case.
  FindFiles(files, folder, "*", false);
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (const std::string& path : files) {
    const std::string name = path.substr(prefix.size());
    // The size test also drops a file named just ".lif", which would give an empty locale.
    if (name.size() <= 4 || lowerAscii(name.substr(name.size() - 4)) != ".lif") continue;
    if (!FileExistsUNC(path)) continue;
    locales.push_back(name.substr(0, name.size() - 4));
  }
  std::sort(locales.begin(), locales.end());
  for (const std::string& l : locales) LogFmt(TLogLevel::INFO, "TLanguage.locateLanguageFileLocales: found:%s", l);
  return locales;
}

std::string TLanguage::getPreferredLocale(const std::vector<std::string>& locales) {
  // The environment's message locale, as the C library ranks the variables.
  std::string env;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      env = v;
      break;
    }
  }
  // "de_DE.UTF-8" becomes "de_DE", and the language below "de". Without a dot or at sign the whole
  // value stays.
  env = env.substr(0, env.find_first_of(".@"));
  if (env == "C" || env == "POSIX") env.clear();
  const std::string langCountry = env;
  const std::string lang = env.substr(0, env.find('_'));
  LogFmt(TLogLevel::INFO, "TLanguage.getPreferredLocale: lang=%s", langCountry);
  LogFmt(TLogLevel::INFO, "TLanguage.getPreferredLocale: fallbacklang=%s", lang);
  // The full name is tried against all files before the bare language: "pt_BR" with only "en" and
  // "pt" present gives "pt".
  for (const std::string& want : {lowerAscii(langCountry), lowerAscii(lang)}) {
    if (want.empty()) continue;
    for (const std::string& l : locales)
      if (lowerAscii(l) == want) return want;
  }
  return "en";
}

std::string TLanguage::getLanguageName(const std::string& code) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"ar", "Arabic"},     {"de", "German"},           {"el", "Greek"},           {"en", "English"},
      {"es", "Spanish"},    {"fr", "French"},           {"it", "Italian"},         {"iw", "Hebrew"},
      {"ja", "Japanese"},   {"ko", "Korean"},           {"nl", "Dutch"},           {"pt", "Portuguese"},
      {"ru", "Russian"},    {"tr", "Turkish"},          {"zh_cn", "Chinese (China)"}, {"zh_tw", "Chinese (Taiwan)"},
      {"cz", "Czech"},      {"da", "Danish"},           {"fi", "Finnish"},         {"hu", "Hungarian"},
      {"no", "Norwegian"},  {"pl", "Polish"},           {"sv", "Swedish"},
  };
  // The table's keys must be lower case, since the code is lowered before the comparison: "zh_TW"
  // finds "zh_tw".
  const std::string c = lowerAscii(code);
  for (const auto& [k, name] : kNames)
    if (c == k) return name;
  return code;
}

std::string TLanguage::currentLocale() const {
  std::shared_lock lock(mutex_);
  return currentLocale_;
}
std::string TLanguage::currentFile() const {
  std::shared_lock lock(mutex_);
  return currentFile_;
}
std::string TLanguage::baseFolder() const {
  std::shared_lock lock(mutex_);
  return baseFolder_;
}
// Tells that "-lang" was given, even if loading its locale failed.
bool TLanguage::forced() const {
  std::shared_lock lock(mutex_);
  return forced_;
}

// Acquire pairs with the release in SetLanguage: a thread that sees the pointer also sees the
// object as it was set up before the store.
TLanguage* GetLanguage() { return gLanguage.load(std::memory_order_acquire); }
void SetLanguage(TLanguage* language) { gLanguage.store(language, std::memory_order_release); }

std::string translate(const std::string& id) {
  TLanguage* l = GetLanguage();
  return l ? l->translate("main", id) : id;
}

}  // namespace vantrel
