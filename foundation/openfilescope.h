// A file a save has just written and still holds open, for the calls that
// set its times and attributes afterwards (SetFileDateWIN, SetFileDateUnix,
// SetFileAttrWIN, SetFileACLUnix): while the scope lives, those calls on
// exactly its path go through the open handle instead of looking the path up
// again. Per thread; scopes nest (the inner one holds). A scope may also
// know the file's permission bits (a file it has just made itself), which
// spares the attribute calls a look at them.
#pragma once

#include <string>

namespace vantrel {

class TOpenFileScope {
 public:
  // mode: the file's permission bits when known for certain, else -1.
  TOpenFileScope(const std::string& path, int handle, int mode = -1);
  ~TOpenFileScope();
  TOpenFileScope(const TOpenFileScope&) = delete;
  TOpenFileScope& operator=(const TOpenFileScope&) = delete;

  // The handle of the file the scope of this thread holds for path; -1 for none.
  static int handleFor(const std::string& path);
  // The scope of this thread for path (nullptr for none).
  static TOpenFileScope* scopeFor(const std::string& path);

  int handle() const { return handle_; }
  // The permission bits, -1 when not known; kept up to date by whoever changes them.
  int mode() const { return mode_; }
  void setMode(int mode) { mode_ = mode; }

 private:
  const std::string* path_;
  int handle_;
  int mode_;
  TOpenFileScope* outer_;
};

}  // namespace vantrel
