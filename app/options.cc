#include "app/options.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/output_file.h"
#include "app/texts.h"

namespace korvane {

namespace {

enum LongOnly {
  kStrict = 256,
  kCheck,
  kIndent,
  kNested,
  kList,
  kWarnUnused,
  kDiff,
  kIfChanged,
  kDepfile,
};

constexpr option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"library", required_argument, nullptr, 'L'},
    {"strict", no_argument, nullptr, kStrict},
    {"check", no_argument, nullptr, kCheck},
    {"indent", no_argument, nullptr, kIndent},
    {"nested", no_argument, nullptr, kNested},
    {"list", no_argument, nullptr, kList},
    {"warn-unused", no_argument, nullptr, kWarnUnused},
    {"diff", no_argument, nullptr, kDiff},
    {"if-changed", no_argument, nullptr, kIfChanged},
    {"depfile", required_argument, nullptr, kDepfile},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

bool TakesNoArgument(int option) {
  return std::any_of(std::begin(kLongOptions), std::end(kLongOptions),
                     [&](const struct option& o) {
                       return o.name != nullptr && o.val == option &&
                              o.has_arg == no_argument;
                     });
}

// The option as the user wrote it: "--name" without "=value", or "-x".
std::string Written(const char* arg, int short_option) {
  std::string_view text = arg;
  if (text.starts_with("--"))
    return std::string(text.substr(0, text.find('=')));
  return std::string("-") + static_cast<char>(short_option);
}

// The word that named the option whose argument getopt has just handed
// over: the one before the argument when that came as a word of its own
// ("--depfile FILE"), else the word that holds both ("--depfile=FILE").
const char* OptionWord(char** argv) {
  return optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
}

// Whether "--name" abbreviates more than one long option: getopt tells it
// from an unknown one no other way.
bool Ambiguous(std::string_view written) {
  const std::string_view name = written.substr(2);
  return std::count_if(std::begin(kLongOptions), std::end(kLongOptions),
                       [&](const struct option& o) {
                         return o.name != nullptr &&
                                std::string_view(o.name).starts_with(name);
                       }) > 1;
}

// The usage error for |arg|, which getopt did not accept; |option| is the
// option it took it for, 0 when none.
std::string Unrecognised(const char* arg, int option) {
  // getopt names a short option's fault by its letter, and a long one's by
  // 0, or by its value when it was given an argument that it takes not. A
  // short option's word need not be |arg|: optind moves past it only after
  // its last letter.
  const bool letter = option != 0 && !TakesNoArgument(option);
  const bool long_form = !letter && std::string_view(arg).starts_with("--");
  if (long_form && TakesNoArgument(option)) {
    return OptionError(Written(arg, option), kTakesNoArgument);
  }
  if (long_form && option == 0 && Ambiguous(Written(arg, 0))) {
    return OptionError(Written(arg, 0), kIsAmbiguous);
  }
  return UnknownOptionText(Written(letter ? "-" : arg, option));
}

// The field of |*options| that the flag |option| sets, or null for an
// option that is not a flag.
bool* FlagOf(int option, Options* options) {
  switch (option) {
    case kStrict:
      return &options->strict;
    case kCheck:
      return &options->check;
    case kIndent:
      return &options->indent;
    case kNested:
      return &options->nested;
    case kList:
      return &options->list;
    case kWarnUnused:
      return &options->warn_unused;
    case kDiff:
      return &options->diff;
    case kIfChanged:
      return &options->if_changed;
  }
  return nullptr;
}

bool IsStandardInput(const char* path) { return strcmp(path, "-") == 0; }

// Whether DEPFILE would land on FILE or on a file the merge reads: written
// last, it would replace the merge or a source with a make rule. A path
// "-" reads standard input, whose file DEPFILE may name too (/dev/stdin,
// or its own name): written directly there, the rule would land in it.
bool DepfileOverwrites(const Options& options) {
  auto read = [&](const char* path) {
    return path != nullptr &&
           SameFile(options.depfile,
                    IsStandardInput(path) ? "/dev/stdin" : path);
  };
  return SameFile(options.depfile, options.output) || read(options.input) ||
         read(options.reference) ||
         std::any_of(options.libraries.begin(), options.libraries.end(), read);
}

// The usage error in options that each parse, or "".
std::string_view Conflict(const Options& options) {
  if (options.input != nullptr && IsStandardInput(options.input) &&
      IsStandardInput(options.reference)) {
    return kStdinInputAndReference;
  }
  size_t stdin_paths =
      static_cast<size_t>(std::count_if(options.libraries.begin(),
                                        options.libraries.end(),
                                        IsStandardInput)) +
      IsStandardInput(options.reference) +
      (options.input != nullptr && IsStandardInput(options.input));
  if (stdin_paths > 1) {
    return kStdinForSeveralPaths;
  }
  if (options.list) {
    if (options.output != nullptr || options.depfile != nullptr ||
        options.if_changed) {
      return kListWritesNoFile;
    }
    if (options.check) return kListChecksNothing;
    if (options.warn_unused) {
      return kListInsertsNothing;
    }
  }
  if (options.check && options.output == nullptr) {
    return kCheckNeedsOutput;
  }
  if (options.diff && !options.check) return kDiffNeedsCheck;
  if (options.if_changed && options.output == nullptr) {
    return kIfChangedNeedsOutput;
  }
  if (options.depfile != nullptr) {
    if (options.output == nullptr) return kDepfileNeedsOutput;
    if (options.check) return kCheckWritesNoDepfile;
    if (DepfileOverwrites(options)) {
      return kDepfileOverwrites;
    }
  }
  return {};
}

// Sets |*st| to the file that |path| names. A name of one of korvane's own
// descriptors (/dev/stdin, /dev/fd/N) is written to that descriptor, which
// it reaches even where /proc is missing and the name leads to no file:
// that is asked of the descriptor itself.
bool StatNamed(const char* path, struct stat* st) {
  const std::optional<int> fd = NamedDescriptor(path);
  return fd ? fstat(*fd, st) == 0 : stat(path, st) == 0;
}

// Reads the options of |argv| into |*options| and its paths, in order, into
// |*paths|: kHelp, kVersion, kUsageError with |*err|, or kMerge for a
// command that its paths tell.
Command ReadArguments(int argc, char** argv, Options* options,
                      std::vector<const char*>* paths, std::string* err) {
  bool help = false;
  bool version = false;
  // The leading '-' hands over the paths in order as they come, so options
  // may follow them even with POSIXLY_CORRECT set; the ':' makes getopt
  // report problems to us instead of printing.
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, "-:o:L:hV", kLongOptions, nullptr)) !=
         -1) {
    switch (c) {
      case 1:
        paths->push_back(optarg);
        break;
      case 'o':
      case kDepfile:
        // An empty name would fail as an unwritable file, far from its cause.
        if (*optarg == 0) {
          *err = OptionError(Written(OptionWord(argv), c), kNeedsFileName);
          return Command::kUsageError;
        }
        (c == 'o' ? options->output : options->depfile) = optarg;
        break;
      case 'L':
        options->libraries.push_back(optarg);
        break;
      case 'h':
        help = true;
        break;
      case 'V':
        version = true;
        break;
      case ':':
        *err = OptionError(Written(argv[optind - 1], optopt), kNeedsArgument);
        return Command::kUsageError;
      default:
        if (bool* flag = FlagOf(c, options)) {
          *flag = true;
          break;
        }
        *err = Unrecognised(argv[optind - 1], optopt);
        return Command::kUsageError;
    }
  }
  if (help) return Command::kHelp;
  if (version) return Command::kVersion;
  // What follows "--" is all paths.
  paths->insert(paths->end(), argv + optind, argv + argc);
  return Command::kMerge;
}

}  // namespace

bool SameFile(const char* a, const char* b) {
  struct stat sa, sb;
  if (StatNamed(a, &sa) && StatNamed(b, &sb)) {
    return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  }
  if (strcmp(a, b) == 0) return true;
  auto resolved = [](const char* path, std::error_code* error) {
    // Absolute first: a relative path none of whose folders is named, such
    // as "out", would otherwise stay as it is.
    const std::filesystem::path absolute =
        std::filesystem::absolute(path, *error);
    if (*error) return absolute;
    return std::filesystem::weakly_canonical(absolute, *error);
  };
  std::error_code ea, eb;
  const std::filesystem::path pa = resolved(a, &ea);
  const std::filesystem::path pb = resolved(b, &eb);
  return !ea && !eb && pa == pb;
}

Command ParseOptions(int argc, char** argv, Options* options,
                     std::string* err) {
  std::vector<const char*> paths;
  const Command read = ReadArguments(argc, argv, options, &paths, err);
  if (read != Command::kMerge) return read;
  if (paths.size() != (options->list ? 1 : 2)) return Command::kUsageError;
  options->input = options->list ? nullptr : paths[0];
  options->reference = paths.back();
  *err = Conflict(*options);
  if (!err->empty()) return Command::kUsageError;
  return options->list ? Command::kList : Command::kMerge;
}

}  // namespace korvane
