// libFuzzer target: the engine must agree with the model on every input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string diff;
  if (!korvane::MatchesModel(
          std::string_view(reinterpret_cast<const char*>(data), size), &diff)) {
    fprintf(stderr, "%s\n", diff.c_str());
    abort();
  }
  return 0;
}
