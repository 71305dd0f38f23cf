#pragma once
// EncodePng: an 8-bit grey image as a PNG file, in memory, through libpng.
// Stored deflate blocks, unfiltered: a preview costs the camera's computer
// about 0.6 ms per megapixel, at about one byte per pixel.
#include <string>

#include "base/error.h"
#include "streamer/monitor/grey_image.h"

namespace monitor {

base::Result<std::string> EncodePng(const GreyImage& image);

}  // namespace monitor
