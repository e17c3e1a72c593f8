// The process's application object and its start-up check.
#pragma once

#include <string_view>

namespace korvane {

/// Lives as long as the process: main creates it before anything else.
class Application {
 public:
  /// Checks that standard output and standard error are open descriptors:
  /// were one closed, the first file opened would take its number and
  /// receive the merged text or the messages. Keeps a closed standard
  /// input's number taken for the same reason. Turns a fault on the mapped
  /// input, which a file cut short while mapped causes, into a read error.
  bool Init();

  /// Entry |id| of the program's string table.
  std::string_view LoadString(unsigned id) const;
};

}  // namespace korvane
