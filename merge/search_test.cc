#include "merge/search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// Checks Find against std::string::find at every start and length, so that
// the vector loops and the tail are all covered.
TEST(SearchTest, AgreesWithStringFind) {
  const std::string needle = "#####INSERT";
  const std::string texts[] = {
      "",
      "#####INSERT",
      "####INSERT #####INSER #####INSERT",
      std::string(40, '#') + "INSERT" + std::string(40, '#'),
      std::string(37, 'x') + "#####INSERT" + std::string(3, 'y'),
      "T#####INSERT#####INSERTT",
      std::string(100, 'T') + "##" + "#####INSERT",
      std::string("#####\0INSERT #####INSERT", 24),
      // Long enough for the widest loop, with matches near its edges.
      std::string(61, 'a') + "#####INSERT" + std::string(70, '#') +
          "#####INSERT",
      std::string(150, '#') + "T" + std::string(5, 'x') + "#####INSERT",
      // Near misses, whose first and last bytes match but one between them
      // does not, in reach of each loop.
      "#x###INSERT ####xINSERT #####xNSERT #####INSExT #####INSERx",
      std::string(70, 'a') + "#####INSExT" + std::string(40, 'b') +
          "#####INSERT" + std::string(40, 'c') + "#####INSEST",
  };
  for (const std::string& text : texts) {
    for (size_t start = 0; start <= text.size(); ++start) {
      for (size_t len = 0; start + len <= text.size(); ++len) {
        std::string_view window(text.data() + start, len);
        size_t want = window.find(needle);
        // Both loops: the one this CPU runs, and the one without AVX2.
        for (const char* got :
             {Find(window.data(), window.size(), needle),
              FindWithSse2(window.data(), window.size(), needle)}) {
          size_t got_pos = got ? static_cast<size_t>(got - window.data())
                               : std::string_view::npos;
          ASSERT_EQ(got_pos, want)
              << "text: " << text << " start " << start << " len " << len;
        }
      }
    }
  }
  const char text[] = "ab\n####c\n#####d";
  EXPECT_EQ(Find(text, sizeof text - 1, "\n#####"), text + 8);
  EXPECT_EQ(Find(text, 12, "\n#####"), nullptr);
}

// Split among threads, a long text gives the first match still, wherever it
// lies against the parts' edges.
TEST(SearchTest, InParallelFindsTheFirstMatch) {
  const std::string needle = "#####INSERT";
  const size_t size = 12 << 20;
  const size_t part = size / 3;
  struct {
    std::vector<size_t> at;  // where needles go
    size_t first;            // expected, or npos
  } cases[] = {
      {{}, std::string::npos},
      {{0}, 0},
      {{part - 5}, part - 5},  // across the first edge
      {{part - 11, part + 20}, part - 11},
      {{part}, part},
      {{2 * part + 3, part + 100}, part + 100},
      {{size - needle.size()}, size - needle.size()},
  };
  for (const auto& c : cases) {
    std::string text(size, 'x');
    for (size_t at : c.at) text.replace(at, needle.size(), needle);
    for (size_t threads : {1, 2, 3, 8}) {
      const char* hit =
          FindInParallel(text.data(), text.size(), needle, threads);
      size_t got =
          hit ? static_cast<size_t>(hit - text.data()) : std::string::npos;
      EXPECT_EQ(got, c.first) << "threads " << threads;
    }
  }
}

TEST(SearchTest, InParallelFindsTheLastByte) {
  const size_t size = 12 << 20;
  const size_t part = size / 3;
  struct {
    std::vector<size_t> at;  // where line feeds go
    size_t last;             // expected, or npos
  } cases[] = {
      {{}, std::string::npos},
      {{0}, 0},
      {{part - 1}, part - 1},
      {{part, 5}, part},
      {{2 * part - 1, 7}, 2 * part - 1},
      {{size - 1, 0}, size - 1},
  };
  for (const auto& c : cases) {
    std::string text(size, 'x');
    for (size_t at : c.at) text[at] = '\n';
    for (size_t threads : {1, 2, 3, 8}) {
      const char* hit =
          FindLastInParallel(text.data(), text.size(), '\n', threads);
      size_t got =
          hit ? static_cast<size_t>(hit - text.data()) : std::string::npos;
      EXPECT_EQ(got, c.last) << "threads " << threads;
    }
  }
}

}  // namespace
}  // namespace korvane
