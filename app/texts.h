// What the user layer tells the user, in one place: the string table's
// texts, looked up by number, and the rest as constants or, for a message
// built around a name or an ID, as functions. The lines the merge itself
// writes into its output, and the warnings about a library's lines, are
// the engine's (merge/lines.h, merge/reference.cc).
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
/// |problem| tells of (kNeedsArgument).
std::string OptionError(std::string_view written, std::string_view problem);

// What OptionError tells of an option.

/// A long option that takes no argument was given one ("--strict=x").
extern const std::string_view kTakesNoArgument;
/// A long option's abbreviation fits more than one ("--li").
extern const std::string_view kIsAmbiguous;
/// -o or --depfile was given an empty name.
extern const std::string_view kNeedsFileName;
/// An option that takes an argument came last.
extern const std::string_view kNeedsArgument;

/// The usage error for an option that korvane does not have, as written.
std::string UnknownOptionText(std::string_view written);

// Usage errors of options and paths that do not go together.

/// "-" given as both the input and the reference.
extern const std::string_view kStdinInputAndReference;
/// "-" given for more than one path.
extern const std::string_view kStdinForSeveralPaths;
/// --list with -o, --depfile or --if-changed.
extern const std::string_view kListWritesNoFile;
/// --list with --check.
extern const std::string_view kListChecksNothing;
/// --list with --warn-unused.
extern const std::string_view kListInsertsNothing;
/// --check without -o.
extern const std::string_view kCheckNeedsOutput;
/// --diff without --check.
extern const std::string_view kDiffNeedsCheck;
/// --if-changed without -o.
extern const std::string_view kIfChangedNeedsOutput;
/// --depfile without -o.
extern const std::string_view kDepfileNeedsOutput;
/// --depfile with --check.
extern const std::string_view kCheckWritesNoDepfile;
/// A DEPFILE that is FILE or a path read.
extern const std::string_view kDepfileOverwrites;

// What --check and --diff tell.

/// --check could not read FILE, |file|.
std::string CheckedUnreadableText(std::string_view file);
/// --check found FILE, |file|, a FIFO or a device, which holds no text to
/// compare with.
std::string NotRegularFileText(std::string_view file);
/// --check found FILE, |file|, not to hold the merge.
std::string OutOfDateText(std::string_view file);
/// diff could not be started.
extern const std::string_view kDiffUnstartable;
/// diff ended in trouble, or its output could not be passed on.
extern const std::string_view kDiffFailed;
/// The name that the diff gives the merge of FILE, |file|, in its "+++"
/// line.
std::string MergedLabelText(std::string_view file);

// Why a run failed, told before ErrorText's line.

/// The output would land on the unread bytes of the input, |input|.
std::string InputIsOutputText(std::string_view input);
/// The input, |input|, is a stream that a library was read from whole.
std::string InputReadAsLibraryText(std::string_view input);

/// --depfile could not write DEPFILE, |depfile|.
std::string DepfileUnwritableText(std::string_view depfile);

// --list's line for a shadowed block: "PATH:LINE: ID", then these two
// around the PATH:LINE of the block that hides it.

/// Opens the note of the block that hides this one.
extern const std::string_view kListShadowedBy;
/// Closes it.
extern const std::string_view kListShadowedByEnd;

// The messages of a run on standard error, each "PATH:LINE", a mark, and
// what it tells.

/// Follows "PATH:LINE" in a warning.
extern const std::string_view kWarningMark;
/// Follows "PATH:LINE" in an error (--strict).
extern const std::string_view kErrorMark;
/// --strict: the reference and the libraries hold no block.
extern const std::string_view kNoBlocks;
/// A directive names the ID |id|, which no block has; with |not_first_word|
/// the ID holds the marker, so the directive was not its line's first word.
std::string MissingIdText(std::string_view id, bool not_first_word);
/// --nested: the block |id| inserts itself, through |chain| ("a -> b -> a").
std::string InsertsItselfText(std::string_view id, std::string_view chain);

// --warn-unused's lines, written in place: kBlockNamed, the ID, then
// kShadowedBy and "PATH:LINE" of the block that hides it, or kNeverInserted.

/// Comes before the ID.
extern const std::string_view kBlockNamed;
/// Follows the ID of a block that an earlier one of its ID hides.
extern const std::string_view kShadowedBy;
/// Follows the ID of a block that no directive inserted.
extern const std::string_view kNeverInserted;

}  // namespace korvane
