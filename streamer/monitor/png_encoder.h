#pragma once
// EncodePng: an 8-bit grey image as a PNG file, in memory, through libpng.
// Fast compression: previews are made on request, twice a second.
#include <string>

#include "base/error.h"
#include "streamer/monitor/grey_image.h"

namespace monitor {

base::Result<std::string> EncodePng(const GreyImage& image);

}  // namespace monitor
