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

/// The merged text of |input| with the blocks of |reference|; the warnings
/// about the reference go to |*warnings|.
std::string Merge(std::string_view input, std::string_view reference,
                  std::vector<ModelWarning>* warnings);

}  // namespace korvane::model
