#include "app/options.h"

#include <getopt.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace korvane {

namespace {

enum LongOnly { kStrict = 256, kCheck };

constexpr option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"strict", no_argument, nullptr, kStrict},
    {"check", no_argument, nullptr, kCheck},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it: "--name" without "=value", or "-x".
std::string Written(const char* arg, int short_option) {
  std::string_view text = arg;
  if (text.starts_with("--"))
    return std::string(text.substr(0, text.find('=')));
  return std::string("-") + static_cast<char>(short_option);
}

}  // namespace

Command ParseOptions(int argc, char** argv, Options* options,
                     std::string* err) {
  bool help = false;
  bool version = false;
  std::vector<const char*> paths;
  // The leading '-' hands over the paths in order as they come, so options
  // may follow them even with POSIXLY_CORRECT set; the ':' makes getopt
  // report problems to us instead of printing.
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, "-:o:hV", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 1:
        paths.push_back(optarg);
        break;
      case 'o':
        options->output = optarg;
        break;
      case kStrict:
        options->strict = true;
        break;
      case kCheck:
        options->check = true;
        break;
      case 'h':
        help = true;
        break;
      case 'V':
        version = true;
        break;
      case ':':
        *err = "korvane: option '" + Written(argv[optind - 1], optopt) +
               "' needs an argument";
        return Command::kUsageError;
      default: {
        const char* arg = argv[optind - 1];
        bool long_form = std::string_view(arg).starts_with("--");
        bool known = optopt == 'h' || optopt == 'V' || optopt == kStrict ||
                     optopt == kCheck;
        if (long_form && known) {
          *err = "korvane: option '" + Written(arg, optopt) +
                 "' takes no argument";
        } else {
          *err = "korvane: unknown option '" + Written(arg, optopt) + "'";
        }
        return Command::kUsageError;
      }
    }
  }
  if (help) return Command::kHelp;
  if (version) return Command::kVersion;
  // What follows "--" is all paths.
  paths.insert(paths.end(), argv + optind, argv + argc);
  if (paths.size() != 2) return Command::kUsageError;
  options->input = paths[0];
  options->reference = paths[1];
  if (strcmp(options->input, "-") == 0 &&
      strcmp(options->reference, "-") == 0) {
    *err =
        "korvane: standard input ('-') can be the input or the reference, "
        "not both";
    return Command::kUsageError;
  }
  if (options->check && options->output == nullptr) {
    *err = "korvane: --check needs -o FILE, the file to check";
    return Command::kUsageError;
  }
  return Command::kMerge;
}

}  // namespace korvane
