// SPDX-License-Identifier: MIT
// Frame decoder: any payload decodes or fails cleanly, and what decodes
// encodes to bytes that decode and encode to the same bytes again. The
// decoded symbols are collectable, as a server's are, and a collection
// runs while the frame holds them: each must stay (a use after free
// otherwise), whatever the value's shape.
#include "../src/wire.h"

#include <cstdint>
#include <cstdlib>

namespace {

VynValue gHeld = nullptr;
void markHeld() { vynMarkValue(gHeld); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (vynSetSymbolRoots(markHeld), true);
  (void)ready;
  VynFrame frame;
  std::string error;
  VynSymbolShare share;
  share.left = SIZE_MAX;
  bool decoded = vynDecodePayload(data, size, 7, &frame, &error, &share);
  gHeld = frame.value;
  vynCollectSymbols();
  gHeld = nullptr;
  if (!decoded) return 0;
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
