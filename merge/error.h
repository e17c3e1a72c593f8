// What can make a merge fail. The engine returns one of these; the front end
// picks the message and the exit status.
#pragma once

namespace korvane {

enum class Error {
  kNone,                 ///< nothing failed
  kReferenceUnopenable,  ///< the reference (or a library) cannot be opened
  kReferenceUnreadable,  ///< reading it failed, or memory ran out holding it
  kInputUnopenable,      ///< the input file cannot be opened
  /// Reading the input failed, memory ran out expanding it, or a regular
  /// input ended before the size it had when it was opened.
  kInputUnreadable,
  kInputIsOutput,  ///< the output would land on the unread input
  /// The input is a pipe or another stream that a library was read from,
  /// whole: reading it again would give nothing.
  kInputReadAsLibrary,
  kOutputUnwritable,  ///< writing the output failed
  kReaderGone,        ///< the reader of the output pipe went away
};

}  // namespace korvane
