// The program's printf-style formatter. Every text built from a format goes
// through Format: a directive that does not match its argument, an unknown
// directive or a missing argument raises EFormatError instead of reading
// memory that is not there. Texts from media, language files or the
// configuration are passed as arguments ("%s"), never as the format.
#pragma once

#include <fmt/printf.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel {

class EFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(format, args...);
  } catch (const fmt::format_error& e) {
    throw EFormatError(e.what());
  }
}

}  // namespace vantrel
