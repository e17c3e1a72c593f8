/*
 * Checks the merge engine against a simple model on one fuzz input. The bytes are split into
 * options, library texts and an input; the model merges them once, and its result is what
 * everything else is measured by. The library is compared first, read whole and then in stretches
 * by several threads, because the later comparisons index its blocks by the model's numbering.
 * Then each runner expands the input with that same library, and its output, reports and used
 * blocks are compared. The first difference ends the check and is described in *diff, which is
 * left alone when all agree.
 */
#include "tests/differential.h"

#include <memory>
#include <vector>

#include "merge/library.h"
#include "tests/model.h"
#include "tests/runners.h"

namespace korvane {

namespace {

// Ends the libraries and starts the input. Both line breaks belong to the separator, so a library
// whose last line should keep its own line break needs an empty line before the marker.
constexpr std::string_view kSeparator = "\n@@@@\n";
// Looked for just in the part before the first kSeparator; in the input it is ordinary text.
constexpr std::string_view kLibrarySeparator = "\n@@L@@\n";
constexpr std::string_view kOptions = "#!";

// Makes any bytes readable on one line: a backslash or quote gets a backslash before it, and bytes
// outside printable ASCII become two hex digits, so a line feed shows as \x0a.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, since a plain char may be negative from 0x80 up, and c >> 4 would then index before
  // kHex.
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

// The parts of a fuzz input.
struct Parts {
  model::ModelOptions options;
  // Views into the fuzz data, which must outlive them. Split puts in at least one, perhaps empty,
  // so front() is valid.
  std::vector<std::string_view> libraries;  // the reference first
  std::string_view input;
};

// Accepts any bytes, so no fuzz input is refused. For example, a first line #!in turns on both
// options, the text up to the separator becomes the libraries, and the rest is the input.
Parts Split(std::string_view data) {
  Parts parts;
  if (data.starts_with(kOptions)) {
    const size_t end = data.find('\n');
    const std::string_view letters = data.substr(0, end);
    // The whole line can be searched, as the #! prefix holds neither letter. Other letters are
    // ignored.
    parts.options.indent = letters.find('i') != std::string_view::npos;
    parts.options.nested = letters.find('n') != std::string_view::npos;
    // Without a line break the options line is all there is. That case is taken apart because npos
    // + 1 wraps to 0 and would remove nothing.
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
  }
  std::string_view libraries;
  // Without a separator everything is input, and the loop below yields one empty reference.
  parts.input = data;
  if (size_t split = data.find(kSeparator); split != std::string_view::npos) {
    libraries = data.substr(0, split);
    parts.input = data.substr(split + kSeparator.size());
  }
  // Pushes before it tests for the end, so n separators give n + 1 libraries. On the last pass
  // split is npos, and substr takes all that remains.
  for (;;) {
    const size_t split = libraries.find(kLibrarySeparator);
    parts.libraries.push_back(libraries.substr(0, split));
    if (split == std::string_view::npos) break;
    libraries.remove_prefix(split + kLibrarySeparator.size());
  }
  return parts;
}

// Converts to the model's type so that whole vectors compare with ==. Their order is kept, so
// warnings in another order count as a difference.
std::vector<model::ModelWarning> WarningsOf(const Library& library) {
  std::vector<model::ModelWarning> warnings;
  for (const Warning& w : library.warnings()) {
    warnings.push_back({w.line, w.message, w.file});
  }
  return warnings;
}

// Records what the engine reports, as the model tells it.
class Recorder : public Reports {
 public:
  explicit Recorder(const Library& library) : library_(library) {}
  void Missing(uint64_t line, std::string_view id) override {
    misses.push_back({line, std::string(id)});
  }
  // The engine passes a position in a library's text; Locate turns it into the file and line that
  // the model uses.
  void MissingInBlock(const char* line, std::string_view id) override {
    const Library::Place place = library_.Locate(line);
    reports.push_back({model::ModelBlockReport::kMissing, place.file,
                       place.line, std::string(id), ""});
  }
  void Cycle(const char* line, const std::vector<size_t>& chain,
             const std::vector<const char*>&) override {
    // The report carries the ID of the chain's first block, while ChainOf spells out the whole
    // loop.
    const std::string_view id = library_.blocks().ids[chain.front()];
    const Library::Place place = library_.Locate(line);
    reports.push_back({model::ModelBlockReport::kCycle, place.file, place.line,
                       std::string(id), library_.ChainOf(chain)});
  }

  std::vector<model::ModelMiss> misses;
  // Both kinds share one list, so their order relative to each other is compared too.
  std::vector<model::ModelBlockReport> reports;

 private:
  const Library& library_;
};

std::string Describe(const std::vector<model::ModelMiss>& misses,
                     const std::vector<model::ModelBlockReport>& reports) {
  std::string out;
  // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) about a
  // literal added to a temporary string.
  for (const model::ModelMiss& m : misses) {
    out += ' ';
    out += std::to_string(m.line);
    out += ':';
    out += Quote(m.id);
  }
  for (const model::ModelBlockReport& r : reports) {
    out += " [";
    out += std::to_string(r.file);
    out += ':';
    out += std::to_string(r.line);
    out += ' ';
    out += Quote(r.id);
    out += ' ';
    out += r.chain;
    out += ']';
  }
  return out;
}

// The blocks' places and shadows agree with the model's, found one by one
// and by threads that take a few blocks each.
bool SameBlocks(const Library& library, const model::ModelResult& expected,
                std::string* diff) {
  const std::vector<uint8_t> shadowed = library.Shadowed(3, 2);
  // Sized by the model, so the caller must already have checked that the library has as many
  // blocks.
  std::vector<size_t> every(expected.blocks.size());
  for (size_t k = 0; k < every.size(); ++k) every[k] = k;
  const std::vector<Library::Place> places = library.Origins(every, 3, 2);
  for (size_t k = 0; k < expected.blocks.size(); ++k) {
    const model::ModelBlock& want = expected.blocks[k];
    // In the model, a block that nothing shadows names itself in shadowed_by.
    const bool want_shadowed = want.shadowed_by != k;
    // The single lookup and the batch must both agree with the model. For a shadowed block,
    // looking up its own ID must lead to the block that wins: with a in the reference and A in a
    // library, block 1 has to resolve to block 0.
    for (const Library::Place place : {library.Origin(k), places[k]}) {
      if (place.file != want.file || place.line != want.line ||
          (shadowed[k] != 0) != want_shadowed ||
          (want_shadowed &&
           FindBlock(library.blocks(), library.blocks().ids[k]) !=
               want.shadowed_by)) {
        *diff = "block " + std::to_string(k) + " (" + Quote(want.id) +
                ") is at " + std::to_string(place.file) + ":" +
                std::to_string(place.line) + ", model " +
                std::to_string(want.file) + ":" + std::to_string(want.line);
        return false;
      }
    }
  }
  return true;
}

// Whether |library|, read from |parts| whole, holds the warnings and blocks
// of |expected|, and reads the same in stretches by several threads.
bool LibraryMatches(const Parts& parts, const Library& library,
                    const model::ModelResult& expected, size_t threads,
                    std::string* diff) {
  // The count has to be compared before SameBlocks, which indexes both sides block by block.
  if (WarningsOf(library) != expected.warnings ||
      library.blocks().ids.size() != expected.blocks.size()) {
    *diff = "warnings or blocks differ for reference " +
            Quote(parts.libraries.front());
    return false;
  }
  if (!SameBlocks(library, expected, diff)) return false;
  // The result must not depend on where the texts are cut, so each size gets a fresh Library.
  for (size_t min_region : {size_t{1}, size_t{16}}) {
    Library parallel;
    parallel.LoadTexts(parts.libraries,
                       {.threads = threads, .min_region = min_region});
    if (parallel.blocks().ids != library.blocks().ids ||
        parallel.blocks().texts != library.blocks().texts ||
        WarningsOf(parallel) != expected.warnings) {
      *diff = "reference read in stretches of " + std::to_string(min_region) +
              " differs for " + Quote(parts.libraries.front());
      return false;
    }
  }
  return true;
}

// Whether |runner| expands the input of |parts| with |library| as the model
// did, |expected|: what it writes, the IDs it finds missing, what it
// reports and the blocks it uses; and, when |plain_too|, what it writes in
// a plain run, as without --strict and --warn-unused, which tells nothing
// and marks nothing.
bool RunnerMatches(const Runner& runner, bool plain_too, const Parts& parts,
                   const Library& library, const ExpandSettings& settings,
                   const model::ModelResult& expected, std::string* diff) {
  // With no reports and no used set given, the engine may take other paths, yet the output must be
  // the same.
  if (plain_too) {
    const Expansion plain = {.library = &library.blocks(),
                             .settings = settings};
    StringSink out;
    Error error = Error::kNone;
    if (!runner.run(parts.input, plain, &out, &error) ||
        out.text != expected.output) {
      *diff = "the engine (" + runner.name +
              ", telling nothing) differs for reference " +
              Quote(parts.libraries.front()) + " and input " +
              Quote(parts.input) + "\n  engine " + Quote(out.text) +
              "\n  model  " + Quote(expected.output);
      return false;
    }
  }
  Recorder recorder(library);
  // Stands between engine and recorder to drop repeats, as the model's lists hold each block
  // report once.
  ReportEachOnce reports(&recorder);
  // Made anew for each runner, so that marks left by one cannot hide what another fails to mark.
  UsedBlocks used(library.blocks().ids.size());
  const Expansion expansion = {.library = &library.blocks(),
                               .settings = settings,
                               .reports = &reports,
                               .report_missing = true,
                               .used = &used};
  StringSink out;
  Error error = Error::kNone;
  const bool ok = runner.run(parts.input, expansion, &out, &error);
  // Once false it stays false, so one block with a differing mark is enough.
  bool same_use = true;
  for (size_t k = 0; k < expected.blocks.size(); ++k) {
    same_use = same_use && used.used(k) == expected.blocks[k].used;
  }
  if (!ok || out.text != expected.output ||
      recorder.misses != expected.misses ||
      recorder.reports != expected.reports || !same_use) {
    *diff =
        "the engine (" + runner.name + ") differs for reference " +
        Quote(parts.libraries.front()) + " and input " + Quote(parts.input) +
        (ok ? ""
            : ": it failed, error " + std::to_string(static_cast<int>(error))) +
        (same_use ? "" : ", in the blocks it used") + "\n  engine " +
        Quote(out.text) + Describe(recorder.misses, recorder.reports) +
        "\n  model  " + Quote(expected.output) +
        Describe(expected.misses, expected.reports);
    return false;
  }
  return true;
}

}  // namespace

bool MatchesModel(std::string_view data, std::string* diff) {
  // Picks the runners by the size of the data and uses three threads for the library work.
  return MatchesModel(data, EveryPath(Coverage::kQuick, data.size()), 3, diff);
}

bool MatchesModel(std::string_view data, const std::vector<Runner>& runners,
                  size_t threads, std::string* diff) {
  const Parts parts = Split(data);
  const model::ModelResult expected =
      model::Merge(parts.input, parts.libraries, parts.options);
  Library library;
  library.LoadTexts(parts.libraries);
  // Done before any runner starts, since they all share this library and get it as const.
  if (parts.options.nested) library.FindNestedDirectives(threads);
  if (!LibraryMatches(parts, library, expected, threads, diff)) return false;
  const ExpandSettings settings = {.indent = parts.options.indent,
                                   .nested = parts.options.nested};
  for (size_t r = 0; r < runners.size(); ++r) {
    // Every other runner tries a plain run too.
    if (!RunnerMatches(runners[r], r % 2 == 1, parts, library, settings,
                       expected, diff)) {
      return false;
    }
  }
  return true;
}

}  // namespace korvane
