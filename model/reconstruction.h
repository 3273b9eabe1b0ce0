#pragma once
// The decoder's inverse of the model selection: pulls the stream bytes in
// lattice order and writes the final samples straight into the image rows.
#include <cstdint>
#include <functional>
#include <ostream>

#include "entropy/stream_decoder.h"
#include "image/bitmap_image.h"

namespace rvk {

// Decodes the whole image (24 bits per pixel, already sized) from `stream`,
// which stands right after the first block header. Each final sample goes back
// through StoreOutput. `progress` receives 0 at the start; the timing lines go
// to `console`. Failures are the
// stream decoder's exceptions; the samples decoded so far stay in the image.
void ReconstructImage(BitmapImage& image, StreamDecoder& stream, const std::function<void(uint32_t)>& progress,
                      std::ostream& console);

}  // namespace rvk
