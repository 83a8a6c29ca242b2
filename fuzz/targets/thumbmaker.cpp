// The thumbnail maker: the input is the data of a found file. It is searched
// for embedded previews and decoded whole under each format (JPEG through
// libjpeg-turbo, the others through Qt's image readers), as the thumbnail
// browser does for every item it shows. Videos are not run through ffmpeg here.
#include <cstddef>
#include <cstdint>

#include "foundation/stream.h"
#include "fuzz/fuzzsupport.h"
#include "ui/thumbs/thumbmaker.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  TMemoryStream stream;
  stream.writeBuffer(data, static_cast<int64_t>(size));
  stream.seek(0, TSeekOrigin::soBeginning);
  const QImage thumb = createThumbnail("recovered.bin", stream, QSize(260, 260), true, "");
  if (!thumb.isNull() && (thumb.width() > 260 || thumb.height() > 260)) fuzz::fail(__FILE__, __LINE__, "box", "");
  for (int32_t hint = pfJpeg; hint <= pfPng; ++hint) {
    stream.seek(0, TSeekOrigin::soBeginning);
    const QImage picture = decodePictureByHint(hint, "", stream);
    if (!picture.isNull() && (picture.width() < kSmallestPicture || picture.height() < kSmallestPicture))
      fuzz::fail(__FILE__, __LINE__, "small", "");
  }
  return 0;
}
