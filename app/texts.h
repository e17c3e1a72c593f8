// The program's texts: the fixed ones, looked up by number, and the wording
// that messages built from several parts share.
#pragma once

#include <string>
#include <string_view>

#include "merge/error.h"

namespace korvane {

/// Entry numbers of the string table.
enum TextId : unsigned {
  kUsageText = 1,
  kHelpText = 2,
  kInitFailedText,
  kReferenceUnopenableText,
  kReferenceUnreadableText,
  kInputUnopenableText,
  kInputUnreadableText,
  kOutputUnwritableText,
  kVersionText,
};

/// The text of entry |id| of the string table, or "" for an unknown entry.
std::string_view LoadText(unsigned id);

/// The message that reports |error|, or "" for one that is reported by
/// saying nothing (a reader that went away).
std::string_view ErrorText(Error error);

/// The usage error for the option |written| as the user wrote it, which
/// |problem| tells of ("needs an argument").
std::string OptionError(std::string_view written, std::string_view problem);

}  // namespace korvane
