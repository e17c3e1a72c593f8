// A plain, line-at-a-time merge, written for clarity rather than speed: the
// reference that the real engine is compared with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::model {

/// A reference warning as the model sees it.
struct ModelWarning {
  size_t line;
  std::string message;
  bool operator==(const ModelWarning&) const = default;
};

/// A directive whose ID no block has.
struct ModelMiss {
  size_t line;
  std::string id;
  bool operator==(const ModelMiss&) const = default;
};

/// What a merge gives.
struct ModelResult {
  std::string output;
  std::vector<ModelWarning> warnings;  ///< about the reference
  std::vector<ModelMiss> misses;       ///< in input order
};

/// The merge of |input| with the blocks of |reference|.
ModelResult Merge(std::string_view input, std::string_view reference);

}  // namespace korvane::model
