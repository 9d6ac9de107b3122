// Frame decoder: any payload decodes or fails cleanly, and what decodes
// encodes to bytes that decode and encode to the same bytes again.
#include "../src/wire.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  VynFrame frame;
  std::string error;
  if (!vynDecodePayload(data, size, 7, &frame, &error)) return 0;
  std::string bytes;
  vynEncodeFrame(frame, &bytes);
  VynFrame again;
  if (!vynDecodePayload(reinterpret_cast<const uint8_t *>(bytes.data()) + 4, bytes.size() - 4, 7, &again,
                        &error))
    abort();
  std::string second;
  vynEncodeFrame(again, &second);
  if (second != bytes) abort();
  return 0;
}
