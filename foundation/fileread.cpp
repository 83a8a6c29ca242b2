#include "foundation/fileread.h"

#include <unistd.h>

#include <cerrno>

namespace vantrel {

bool PreadWhole(int fd, void* buffer, int64_t length, int64_t offset) {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, p + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
    if (got > 0) {
      done += got;
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace vantrel
