// DecodePemBlocks, certFromPEM and privateKeyFromPEM on any text.
//
// Properties: no crash or leak; errors are non-empty and name the step
// that failed; certFromPEM and privateKeyFromPEM look at the first block
// that DecodePemBlocks finds, and at nothing else; a certificate uses its
// whole block and reads back from its PEM form, and so does a key.
#include <cstdint>
#include <string>

#include "pem_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::vector<zozurid::sdk::PemBlock> blocks =
      zozurid::sdk::DecodePemBlocks(input);
  zozurid::fuzz::CheckPem(input, blocks.empty() ? nullptr : &blocks[0]);
  return 0;
}
