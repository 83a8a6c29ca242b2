// The thumbnail maker: turns a found file's data, read through a seekable
// stream, into a small picture for the thumbnail browser. It looks for a
// preview embedded in the data first (the small JPEG a camera puts into its
// pictures, pictures inside documents), decodes whole pictures by the name's
// extension, and has ffmpeg take the first frame of a video.
//
// Everything here is plain functions on QImage (never QPixmap), so any thread
// may call them; one call at a time per stream, since they seek it. The data
// is outside input: every decoder is bounded (scaled JPEG decoding, a memory
// limit on the image readers, huge declared sizes refused).
#pragma once

#include <QImage>
#include <QSize>

#include <cstdint>
#include <string>

namespace vantrel {

class TStream;

// Format codes, used as hints and as results.
enum TPictureFormat : int32_t { pfNone = 0, pfJpeg = 1, pfTiff = 2, pfGif = 3, pfBmp = 4, pfPng = 5 };

// Limits of the preview search and the decoders.
constexpr int64_t kPreviewSearchRange = 20 * 1024 * 1024;
constexpr int64_t kPreviewSearchBuffer = 64 * 1024;
constexpr int32_t kPreviewMaxFailures = 3;
constexpr int32_t kSmallestPicture = 10;
constexpr int64_t kSmallestPreviewStream = 512;
// Pictures that declare more pixels than this are refused before decoding.
constexpr int64_t kMaxDeclaredPixels = 200LL * 1000 * 1000;
// The video bytes handed to ffmpeg, its output and its time.
constexpr int64_t kVideoBytesCap = 32 * 1024 * 1024;
constexpr int64_t kVideoFrameCap = 16 * 1024 * 1024;
constexpr int32_t kVideoTimeoutMs = 10000;

// The size of a w x h picture fitted into maxW x maxH keeping its aspect;
// never enlarged, never below 1 x 1.
QSize fitSize(int w, int h, int maxW, int maxH);

// The picture of the stream as a thumbnail of at most box; a null image when
// the data cannot be shown as a picture. A non-empty MIME type decides
// whether it is a video; otherwise the name's extension does.
QImage createThumbnail(const std::string& fileName, TStream& stream, QSize box, bool previewFirst,
                       const std::string& mimeType);

// Decodes the stream from its current position as one picture of the hint's
// format (pfNone: by the name's extension). box is the size the caller will
// fit the picture into: a JPEG is decoded at the smallest scale that still
// covers it. A picture below 10 x 10 is dropped (null image).
QImage decodePictureByHint(int32_t hint, const std::string& fileName, TStream& stream,
                           QSize box = QSize(260, 260));

// Searches the first 20 MiB for pictures embedded in the data and decodes the
// first that works into picture. Answers the format code of the last
// candidate tried (0 when the search met none).
int32_t findEmbeddedPreview(const std::string& fileName, TStream& stream, QImage& picture,
                            QSize box = QSize(260, 260));

// The first frame of a video through ffmpeg; null when there is no ffmpeg or
// it gives no picture. The item's first bytes (capped) go to a private
// temporary file; ffmpeg gets an argument vector, its error output is
// discarded, its output capped and it is killed after a time-out.
QImage grabVideoFrame(const std::string& fileName, TStream& stream, const std::string& mimeType);

// Where ffmpeg is looked for: "tools/ffmpeg" beside the program, then PATH.
// Tests point it elsewhere (an empty path: found as usual; "-": none).
std::string FindFrameGrabber();
void SetFrameGrabberPath(const std::string& path);
// The time ffmpeg is given (tests shorten it); 0 restores the default.
void SetFrameGrabberTimeout(int milliseconds);

}  // namespace vantrel
