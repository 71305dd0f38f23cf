#include "streamer/monitor/png_encoder.h"

#include <csetjmp>
#include <cstring>

#include <png.h>
#include <zlib.h>

#include "base/errorf.h"
#include "streamer/monitor/texts.h"

namespace monitor {

namespace {

// What libpng's callbacks reach. Plain data only: libpng leaves by longjmp,
// which must not skip a destructor.
struct Sink {
  std::string* out;
  bool outOfMemory;
  char message[128];
};

void Write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    sink->outOfMemory = true;
  }
  if (sink->outOfMemory) png_error(png, text::kPngOutOfMemory.data());  // outside the handler: it longjmps
}

void Flush(png_structp) {}

void OnError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::strncpy(sink->message, message ? message : text::kPngUnknown.data(), sizeof sink->message - 1);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Returns false on a libpng error, with sink->message set. No object with a
// destructor lives in this frame.
bool Encode(const GreyImage& image, Sink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, OnError, OnWarning);
  if (!png) {
    std::strcpy(sink->message, text::kNoPngWriter.data());
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::strcpy(sink->message, text::kNoPngHeader.data());
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, Write, Flush);
  // Stored, unfiltered: a megapixel preview costs the camera's computer
  // about 0.6 ms instead of 8.7 for Huffman coding, at three times the size.
  png_set_compression_level(png, Z_NO_COMPRESSION);
  png_set_compression_buffer_size(png, 64 * 1024);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, image.pixels.data() + size_t{y} * image.width);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<std::string> EncodePng(const GreyImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != size_t{image.width} * image.height)
    return base::Fail(base::Errorf(text::kEmptyImage, image.width, image.height));
  std::string out;
  out.reserve(image.pixels.size() + image.pixels.size() / 64 + 1024);  // stored blocks and chunks
  Sink sink{&out, false, {}};
  if (!Encode(image, &sink)) return base::Fail(base::Errorf(text::kPngFailed, sink.message));
  return out;
}

}  // namespace monitor
