// Line and token helpers shared by the reference reader and the expansion.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvane {

/// What makes a line a directive, wherever in the line it stands.
inline constexpr std::string_view kInsertMarker = "#####INSERT";

/// The line that stands in place of a directive whose block cannot be
/// written: kErrorLine, the ID, kNotFound or kInsertsItself, and the
/// directive's line end.
inline constexpr std::string_view kErrorLine = "#####ERROR: ID ";
inline constexpr std::string_view kNotFound = " not found.";
inline constexpr std::string_view kInsertsItself = " inserts itself.";

/// The line end that closes |line|: "\r\n", "\n", or "" for a last line
/// without a line feed.
std::string_view LineEnd(std::string_view line);

/// |line| without its line end.
std::string_view WithoutLineEnd(std::string_view line);

/// True when the line that |text| starts with is nothing but a line end,
/// "\n" or "\r\n": --indent puts no blanks before such a line.
inline bool OnlyALineEnd(std::string_view text) {
  return text.starts_with('\n') || text.starts_with("\r\n");
}

/// The spaces and tabs that |line| starts with.
std::string_view LeadingBlanks(std::string_view line);

/// The second token of |content|, or "" when it has fewer than two. Tokens
/// are maximal runs of bytes other than space, tab and line feed. The first
/// |in_first| bytes, when the caller knows them to be the start of the first
/// token, are not looked at again.
std::string_view SecondToken(std::string_view content, size_t in_first = 0);

/// A directive line's ID and where the line's line feed is.
struct IdAndLineFeed {
  std::string_view id;
  const char* newline;  ///< nullptr when the bytes looked at hold none
};

/// For a line whose first token starts with kInsertMarker at |marker|, with
/// [marker, end) what is known of it: the ID that SecondToken finds in the
/// line without its line end, and the line's first line feed, found in one
/// pass, since most directive lines end right after their ID.
IdAndLineFeed IdAfterMarker(const char* marker, const char* end);

}  // namespace korvane
