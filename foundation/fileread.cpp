/*
 * Fills a buffer by looping over pread, since one call may return fewer bytes than asked.
 */
#include "foundation/fileread.h"

#include <unistd.h>

#include <cerrno>

namespace vantrel {

bool PreadWhole(int fd, void* buffer, int64_t length, int64_t offset, int64_t* got) {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  bool whole = true;
  while (done < length) {
    const ssize_t n = ::pread(fd, p + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
    if (n > 0) {
      done += n;
    } else if (n == 0 || errno != EINTR) {
      // End of file or a real error; EINTR leaves done unchanged, so the loop repeats the same
      // read.
      whole = false;
      break;
    }
  }
  if (got) *got = done;
  return whole;
}

}  // namespace vantrel
