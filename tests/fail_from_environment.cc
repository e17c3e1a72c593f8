// Arms the failing allocator at start-up from the environment, for the
// korvane_failing binary that the end-to-end allocation tests run:
// KORVANE_FAIL_AT=N fails the Nth allocation counted from here on (unset or
// 0: none), KORVANE_FAIL_FROM_THEN_ON=1 every one after it too, and
// KORVANE_COUNT_FILE=PATH is given, at exit, how many there were.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/failing_allocator.h"

namespace korvane::failing {
namespace {

class FromEnvironment {
 public:
  FromEnvironment() {
    const char* at = getenv("KORVANE_FAIL_AT");
    const char* then_on = getenv("KORVANE_FAIL_FROM_THEN_ON");
    StartCounting(Counted::kAll, at != nullptr ? strtoull(at, nullptr, 10) : 0,
                  then_on != nullptr && then_on[0] == '1' ? Fails::kFromThenOn
                                                          : Fails::kOne);
  }
  ~FromEnvironment() {
    const unsigned long long count = StopCounting();
    const char* path = getenv("KORVANE_COUNT_FILE");
    if (path == nullptr) return;
    char text[32];
    const int size = snprintf(text, sizeof text, "%llu\n", count);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, text, static_cast<size_t>(size)) != size) unlink(path);
    close(fd);
  }
};

// Made before main, ended after it returns.
FromEnvironment from_environment;

}  // namespace
}  // namespace korvane::failing
