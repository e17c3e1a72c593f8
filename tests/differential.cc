#include "tests/differential.h"

#include <vector>

#include "merge/library.h"
#include "tests/model.h"
#include "tests/runners.h"

namespace korvane {

namespace {

constexpr std::string_view kSeparator = "\n@@@@\n";

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "\"";
}

std::string Describe(const std::vector<model::ModelMiss>& misses) {
  std::string out;
  for (const model::ModelMiss& m : misses) {
    // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) about a
    // literal added to a temporary string.
    out += ' ';
    out += std::to_string(m.line);
    out += ':';
    out += Quote(m.id);
  }
  return out;
}

std::vector<model::ModelWarning> WarningsOf(const Library& library) {
  std::vector<model::ModelWarning> warnings;
  for (const Warning& w : library.warnings()) {
    warnings.push_back({w.line, w.message});
  }
  return warnings;
}

}  // namespace

bool MatchesModel(std::string_view data, std::string* diff) {
  std::string_view reference, input = data;
  if (size_t split = data.find(kSeparator); split != std::string_view::npos) {
    reference = data.substr(0, split);
    input = data.substr(split + kSeparator.size());
  }
  const model::ModelResult expected = model::Merge(input, reference);

  Library library;
  library.LoadTexts({reference});
  if (WarningsOf(library) != expected.warnings) {
    *diff = "warnings differ for reference " + Quote(reference);
    return false;
  }
  // Read in stretches by several threads, the library is the same.
  for (size_t min_region : {size_t{1}, size_t{16}}) {
    Library parallel;
    parallel.LoadTexts({reference}, {.threads = 3, .min_region = min_region});
    if (parallel.blocks().ids != library.blocks().ids ||
        parallel.blocks().texts != library.blocks().texts ||
        WarningsOf(parallel) != expected.warnings) {
      *diff = "reference read in stretches of " + std::to_string(min_region) +
              " differs for " + Quote(reference);
      return false;
    }
  }

  for (const Runner& runner : EveryPath(Coverage::kQuick, data.size())) {
    std::vector<model::ModelMiss> misses;
    const Expansion expansion = {
        .library = &library.blocks(),
        .missing = [&](size_t line, std::string_view id) {
          misses.push_back({line, std::string(id)});
        }};
    StringSink out;
    Error error = Error::kNone;
    const bool ok = runner.run(input, expansion, &out, &error);
    if (!ok || out.text != expected.output || misses != expected.misses) {
      *diff = "the engine (" + runner.name + ") differs for reference " +
              Quote(reference) + " and input " + Quote(input) +
              (ok ? ""
                  : ": it failed, error " +
                        std::to_string(static_cast<int>(error))) +
              "\n  engine " + Quote(out.text) + Describe(misses) +
              "\n  model  " + Quote(expected.output) +
              Describe(expected.misses);
      return false;
    }
  }
  return true;
}

}  // namespace korvane
