#include "app/diagnostics.h"

#include <unistd.h>

namespace korvane {

namespace {

std::string PlaceText(Place place) {
  return std::string(place.path) + ":" + std::to_string(place.line);
}

// The error for a missing ID. An ID that holds the marker comes from a
// directive that is not its line's first word, as in "// #####INSERT x".
std::string NotFound(std::string_view id) {
  std::string message = "ID '" + std::string(id) + "' not found";
  if (id.find("#####INSERT") != std::string_view::npos) {
    message += " (the directive must be the line's first word)";
  }
  return message;
}

}  // namespace

std::string Printable(std::string_view message) {
  std::string out;
  for (unsigned char c : message) {
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void Report(std::string_view message) {
  std::string line = Printable(message);
  line += '\n';
  FdSink sink(STDERR_FILENO, 0);
  sink.Write(line);
}

Diagnostics::Diagnostics(const Options& options)
    : options_(options), err_(STDERR_FILENO) {}

Diagnostics::~Diagnostics() { err_.Flush(); }

std::string Diagnostics::Prefix(std::string_view path, size_t line,
                                bool error) {
  if (error) strict_failed_ = true;
  return std::string(path) + ":" + std::to_string(line) +
         (error ? ": error: " : ": warning: ");
}

void Diagnostics::Tell(const std::string& message, bool at_once) {
  err_.Write(Printable(message));
  err_.Write("\n");
  if (at_once) err_.Flush();
}

void Diagnostics::Flaw(std::string_view path, const Warning& warning) {
  Tell(Prefix(path, warning.line, options_.strict) + warning.message);
}

void Diagnostics::Loaded(size_t blocks) {
  // Swapped paths (the library as the input) leave a reference of no block:
  // with --strict that fails rather than print the library.
  if (blocks == 0 && options_.strict) {
    Tell(Prefix(options_.reference, 1, true) + "no blocks");
  }
}

void Diagnostics::Missing(size_t line, std::string_view id) {
  Tell(Prefix(options_.input, line, true) + NotFound(id));
}

void Diagnostics::MissingInBlock(Place place, std::string_view id) {
  if (!options_.strict) return;
  Tell(Prefix(place.path, place.line, true) + NotFound(id));
}

void Diagnostics::Cycle(Place place, std::string_view id,
                        std::string_view chain) {
  Tell(Prefix(place.path, place.line, options_.strict) + "block '" +
       std::string(id) + "' inserts itself (" + std::string(chain) + ")");
}

void Diagnostics::Block(const BlockInfo& block) {
  std::string message =
      Prefix(block.place.path, block.place.line, options_.strict) + "block '" +
      std::string(block.id) + "' ";
  message += block.shadowed ? "is shadowed by " + PlaceText(block.found)
                            : "is never inserted";
  Tell(message, false);
}

}  // namespace korvane
