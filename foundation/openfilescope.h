// A file a save has just written and still holds open, for the calls that
// set its times and attributes afterwards (SetFileDateWIN, SetFileDateUnix,
// SetFileAttrWIN, SetFileACLUnix): while the scope lives, those calls on
// exactly its path go through the open handle instead of looking the path up
// again. Per thread; scopes nest (the inner one holds).
#pragma once

#include <string>

namespace vantrel {

class TOpenFileScope {
 public:
  TOpenFileScope(const std::string& path, int handle);
  ~TOpenFileScope();
  TOpenFileScope(const TOpenFileScope&) = delete;
  TOpenFileScope& operator=(const TOpenFileScope&) = delete;

  // The handle of the file the scope of this thread holds for path; -1 for none.
  static int handleFor(const std::string& path);

 private:
  const std::string* path_;
  int handle_;
  TOpenFileScope* outer_;
};

}  // namespace vantrel
