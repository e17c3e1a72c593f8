// The helpers that tests of the built binary synchronise on.

#include "tests/run_korvane.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace korvane::testing {
namespace {

// A pipe is full once its writer's next write would wait, whatever bytes
// it holds: writes of pieces of a page each leave every page in use and
// the pipe full with fewer bytes than its capacity.
TEST(RunKorvane, WaitUntilFullSeesAPipeFullOfShortWrites) {
  const struct {
    const char* name;
    size_t piece;
  } cases[] = {
      {"pages", 4096},
      {"three quarters of a page", 3000},
      {"a page and a little", 4097},
      {"a byte", 1},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0) << c.name;
    const std::string piece(c.piece, 'p');
    while (write(fds[1], piece.data(), piece.size()) > 0) {
    }
    EXPECT_TRUE(WaitUntilFull(fds[0])) << c.name;
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
}  // namespace korvane::testing
