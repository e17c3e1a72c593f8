/*
 * Supplies the wording of korvane's help, version, error and listing output. Fixed texts are
 * string views onto literals: some are found by number in a table, through LoadText, and others
 * are constants that callers use directly or join to text of their own. Messages that carry a
 * path, an option or an ID are built as new strings, which own their bytes and do not depend on
 * the arguments afterwards. ErrorText turns a run's Error into a table text, with an empty view
 * meaning that there is nothing to report.
 */
#include "app/texts.h"

namespace korvane {

namespace {

struct Entry {
  unsigned id;
  std::string_view text;
};

// Rows are found by id, so their order is free, but of two rows with one id only the first would
// be returned. KORVANE_VERSION has to expand to a string literal, since it is joined to its
// neighbours at compile time. The help and version texts end in a newline of their own; the error
// texts do not, and OnBusError writes one after the text it prints.
constexpr Entry kTable[] = {
    {kUsageText, "Usage: Korvane input reference > output"},
    {kHelpText,
     "Copies INPUT to standard output with every line that contains\n"
     "'#####INSERT ID' replaced by the block ID of REFERENCE; any one path "
     "may\n"
     "be - for standard input. With --list: korvane --list REFERENCE.\n"
     "\n"
     "  -o, --output=FILE   write to FILE, replaced only when the run "
     "succeeds\n"
     "  -L, --library=FILE  look blocks up in FILE too, after REFERENCE and "
     "any\n"
     "                      FILE before it\n"
     "      --indent        put a directive's leading blanks before each line\n"
     "                      it inserts\n"
     "      --nested        expand the directives of inserted blocks too\n"
     "      --strict        fail with status 4 on a missing ID, on every\n"
     "                      warning and on libraries of no block, reported\n"
     "                      as errors\n"
     "      --check         with -o: write nothing; status 0 when FILE is up\n"
     "                      to date, 5 when it is not\n"
     "      --diff          with --check: show how FILE differs (diff -u)\n"
     "      --if-changed    with -o: leave FILE as it is when it holds the\n"
     "                      merge already\n"
     "      --depfile=DEPFILE  with -o: write make's dependencies of FILE\n"
     "      --list          list the blocks of REFERENCE and the libraries\n"
     "      --warn-unused   warn of blocks that no directive inserts, and of\n"
     "                      blocks that an earlier one of the same ID hides\n"
     "  -h, --help          show this help\n"
     "  -V, --version       show the version\n"
     "\n"
     "Exit status: 0 merged, 1 cannot start, 2 usage error, 3 a file cannot "
     "be\n"
     "opened, read or written, 4 strict failure, 5 FILE out of date.\n"
     "\n"
     "The manual, korvane(1), has the details: man korvane.\n"},
    {kInitFailedText, "Fatal Error: MFC initialization failed"},
    {kReferenceUnopenableText, "Cannot open reference file."},
    {kReferenceUnreadableText, "Cannot read reference file."},
    {kInputUnopenableText, "Cannot open input file."},
    {kInputUnreadableText, "Cannot read input file."},
    {kOutputUnwritableText, "Cannot write output."},
    {kVersionText, "korvane " KORVANE_VERSION "\nLicense: MIT\n"},
};

}  // namespace

// An id with no row gives an empty view, not a failure.
std::string_view LoadText(unsigned id) {
  for (const Entry& entry : kTable) {
    if (entry.id == id) return entry.text;
  }
  return {};
}

// Failed prints this text after any more specific line: for kInputIsOutput with input a.txt,
// "korvane: a.txt: input file is output file" comes first, then "Cannot write output." The view
// must stay valid for the whole process, because HandleBusErrors keeps one for its signal handler,
// which can build nothing.
std::string_view ErrorText(Error error) {
  switch (error) {
    case Error::kReferenceUnopenable:
      return LoadText(kReferenceUnopenableText);
    case Error::kReferenceUnreadable:
      return LoadText(kReferenceUnreadableText);
    case Error::kInputUnopenable:
      return LoadText(kInputUnopenableText);
    case Error::kInputUnreadable:
    case Error::kInputReadAsLibrary:
      return LoadText(kInputUnreadableText);
    case Error::kInputIsOutput:
    case Error::kOutputUnwritable:
      return LoadText(kOutputUnwritableText);
    // These leave the switch for the empty view, on which Failed stays silent but still returns
    // the failure status.
    case Error::kNone:
    case Error::kReaderGone:
      break;
  }
  return {};
}

// The problem completes the sentence: "--diff" with kTakesNoArgument gives "korvane: option
// '--diff' takes no argument".
std::string OptionError(std::string_view written, std::string_view problem) {
  return "korvane: option '" + std::string(written) + "' " +
         std::string(problem);
}

const std::string_view kTakesNoArgument = "takes no argument";
const std::string_view kIsAmbiguous = "is ambiguous";
const std::string_view kNeedsFileName = "needs a file name";
const std::string_view kNeedsArgument = "needs an argument";

std::string UnknownOptionText(std::string_view written) {
  return "korvane: unknown option '" + std::string(written) + "'";
}

const std::string_view kStdinInputAndReference =
    "korvane: standard input ('-') can be the input or the reference, not "
    "both";
const std::string_view kStdinForSeveralPaths =
    "korvane: standard input ('-') can be only one of the paths";
const std::string_view kListWritesNoFile =
    "korvane: --list writes no FILE: drop -o, --depfile and --if-changed";
const std::string_view kListChecksNothing =
    "korvane: --list checks nothing: drop --check";
const std::string_view kListInsertsNothing =
    "korvane: --list inserts nothing: drop --warn-unused";
const std::string_view kCheckNeedsOutput =
    "korvane: --check needs -o FILE, the file to check";
const std::string_view kDiffNeedsCheck = "korvane: --diff needs --check";
const std::string_view kIfChangedNeedsOutput =
    "korvane: --if-changed needs -o FILE";
const std::string_view kDepfileNeedsOutput = "korvane: --depfile needs -o FILE";
const std::string_view kCheckWritesNoDepfile =
    "korvane: --check writes nothing: drop --depfile";
const std::string_view kDepfileOverwrites =
    "korvane: --depfile needs a file of its own, not FILE or a path read";

std::string CheckedUnreadableText(std::string_view file) {
  return "Cannot read " + std::string(file) + ".";
}

std::string NotRegularFileText(std::string_view file) {
  return "korvane: " + std::string(file) + ": not a regular file";
}

std::string OutOfDateText(std::string_view file) {
  return std::string(file) + " is out of date";
}

const std::string_view kDiffUnstartable =
    "korvane: cannot run diff (from diffutils) for --diff";
const std::string_view kDiffFailed = "korvane: diff failed for --diff";

std::string MergedLabelText(std::string_view file) {
  return std::string(file) + " (merged)";
}

std::string InputIsOutputText(std::string_view input) {
  return "korvane: " + std::string(input) + ": input file is output file";
}

std::string InputReadAsLibraryText(std::string_view input) {
  return "korvane: " + std::string(input) +
         ": a stream that a library was read from already";
}

std::string DepfileUnwritableText(std::string_view depfile) {
  return "Cannot write " + std::string(depfile) + ".";
}

// Lister writes these around the place of the block that hides another, as in "b.txt:12: id
// (shadowed by a.txt:3)". They are separate pieces so that the line never has to be assembled in
// memory.
const std::string_view kListShadowedBy = " (shadowed by ";
const std::string_view kListShadowedByEnd = ")";

const std::string_view kWarningMark = ": warning: ";
const std::string_view kErrorMark = ": error: ";
const std::string_view kNoBlocks = "no blocks";

// For the ID x this gives "ID 'x' not found", and the hint in parentheses follows only when the
// flag is set.
std::string MissingIdText(std::string_view id, bool not_first_word) {
  std::string message = "ID '" + std::string(id) + "' not found";
  if (not_first_word)
    message += " (the directive must be the line's first word)";
  return message;
}

// kBlockNamed ends with the opening quote, so the literal after the ID has to start with the
// closing one.
std::string InsertsItselfText(std::string_view id, std::string_view chain) {
  return std::string(kBlockNamed) + std::string(id) + "' inserts itself (" +
         std::string(chain) + ")";
}

// The quotes are split between these pieces: kBlockNamed, the ID x and kNeverInserted join into
// "block 'x' is never inserted".
const std::string_view kBlockNamed = "block '";
const std::string_view kShadowedBy = "' is shadowed by ";
const std::string_view kNeverInserted = "' is never inserted";

}  // namespace korvane
