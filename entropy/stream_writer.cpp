#include "entropy/stream_writer.h"

namespace rvk {

void WriteImageData(ChunkWriter&, EncoderCoders&, const SampleStreams&, const StreamSettings&,
                    const std::function<void(uint32_t percent)>&) {}

}  // namespace rvk
