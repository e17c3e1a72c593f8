// End-to-end tests of the options that compose libraries: --indent,
// --nested, -L, --list, --warn-unused, and --strict's check for a library
// without blocks.

#include <gtest/gtest.h>

#include <string>

#include "tests/run_korvane.h"

namespace korvane::testing {
namespace {

// Block a inserts b, which inserts a again in other letter case: a cycle.
constexpr char kChain[] =
    "#####BEGIN a\n"
    "a1\n"
    "  #####INSERT b\n"
    "#####END\n"
    "#####BEGIN b\n"
    "b1\n"
    "\t#####INSERT A\n"
    "#####INSERT nope\n"
    "#####END\n";
constexpr char kLibrary[] =
    "#####BEGIN A\nshadowed\n#####END\n#####BEGIN c\nC\n#####END\n";

// Each row is one run: arguments and texts, then the output, messages and status expected. The
// braced names stand for paths, in expected messages as well as in arguments. Message numbers
// count lines from 1, so {ref}:7 with kChain is its INSERT A line, and editing kChain moves them.
// C++ wants designators in the order in which Case declares its fields; a field left out keeps its
// default. In the row where blanks add up, the input gives one blank, block a two more and block b
// a tab, so the cycle error stands behind three blanks and a tab.
const Case kCases[] = {
    {.name = "--indent: the directive's blanks before each inserted line",
     .args = {"--indent", "{in}", "{ref}"},
     .input = "x:\n  \t#####INSERT a\ny\n",
     .reference = "#####BEGIN a\nk: v\n\n  deeper\nlast\n#####END\n",
     .out = "x:\n  \tk: v\n\n  \t  deeper\n  \tlast\ny\n"},
    {.name = "--indent: the not-found line too, with the directive's CR LF",
     .args = {"{in}", "{ref}", "--indent"},
     .input = "    #####INSERT gone\r\n",
     .reference = "",
     .out = "    #####ERROR: ID gone not found.\r\n"},
    {.name = "without --indent nothing changes",
     .args = {"{in}", "{ref}"},
     .input = "  #####INSERT a\n",
     .reference = "#####BEGIN a\nk: v\n#####END\n",
     .out = "k: v\n"},
    {.name = "--nested: directives in blocks, depth first; a cycle is cut",
     .args = {"--nested", "{in}", "{ref}"},
     .input = "#####INSERT a\n#####INSERT B\n",
     .reference = kChain,
     .out = "a1\nb1\n#####ERROR: ID A inserts itself.\n"
            "#####ERROR: ID nope not found.\n"
            "b1\na1\n#####ERROR: ID b inserts itself.\n"
            "#####ERROR: ID nope not found.\n",
     // Entered from b, the cycle is made of the same two lines: told once.
     .err = "{ref}:7: warning: block 'a' inserts itself (a -> b -> a)\n"},
    {.name = "--nested --indent: the blanks add up",
     .args = {"--nested", "--indent", "{in}", "{ref}"},
     .input = " #####INSERT a\n",
     .reference = kChain,
     .out = " a1\n   b1\n   \t#####ERROR: ID A inserts itself.\n"
            "   #####ERROR: ID nope not found.\n",
     .err = "{ref}:7: warning: block 'a' inserts itself (a -> b -> a)\n"},
    {.name = "--nested --strict: cycles and missing IDs in blocks are errors",
     .args = {"--strict", "--nested", "{in}", "{ref}"},
     .input = "#####INSERT a\n#####INSERT a\n#####INSERT x\n",
     .reference = kChain,
     .out = "a1\nb1\n#####ERROR: ID A inserts itself.\n"
            "#####ERROR: ID nope not found.\n"
            "a1\nb1\n#####ERROR: ID A inserts itself.\n"
            "#####ERROR: ID nope not found.\n"
            "#####ERROR: ID x not found.\n",
     .err = "{ref}:7: error: block 'a' inserts itself (a -> b -> a)\n"
            "{ref}:8: error: ID 'nope' not found\n"
            "{in}:3: error: ID 'x' not found\n",
     .status = 4},
    {.name = "--nested --strict -o: FILE is left as it was",
     .args = {"--strict", "--nested", "-o", "{out}", "{in}", "{ref}"},
     .input = "#####INSERT b\n",
     .reference = kChain,
     .file = "old\n",
     .err = "{ref}:3: error: block 'b' inserts itself (b -> a -> b)\n"
            "{ref}:8: error: ID 'nope' not found\n",
     .status = 4,
     .file_after = "old\n"},
    {.name = "-L: the reference first, then each library in turn",
     .args = {"-L", "{dir}/lib1", "{in}", "{ref}", "--library={dir}/lib2"},
     .input = "#####INSERT a\n#####INSERT c\n#####INSERT d\n",
     .reference = "#####BEGIN a\nA\n#####END\n",
     .files = {{"lib1", kLibrary}, {"lib2", "#####BEGIN d\nD\n#####END\n"}},
     .out = "A\nC\nD\n"},
    {.name = "-L: each file's warnings name it",
     .args = {"-L", "{dir}/lib1", "{in}", "{ref}"},
     .input = "#####INSERT c\n",
     .reference = "#####END\n",
     .files = {{"lib1", "#####END\n#####BEGIN c\nC\n"}},
     .out = "C\n",
     .err = "{ref}:1: warning: END line outside any block is ignored\n"
            "{dir}/lib1:1: warning: END line outside any block is ignored\n"
            "{dir}/lib1:2: warning: block 'c' has no END line; it ends at the "
            "end of the file\n"},
    {.name = "-L: a file named twice is read once",
     .args = {"-L", "{dir}/lib1", "--warn-unused", "{in}", "{ref}", "-L",
              "{dir}/./lib1", "-L", "{ref}"},
     .input = "#####INSERT a\n#####INSERT c\n",
     .reference = "#####BEGIN a\nA\n#####END\n#####END\n",
     .files = {{"lib1", kLibrary}},
     .out = "A\nC\n",
     .err = "{ref}:4: warning: END line outside any block is ignored\n"
            "{dir}/lib1:1: warning: block 'A' is shadowed by {ref}:1\n"},
    {.name = "--list: a file named twice is listed once",
     .args = {"--list", "{ref}", "-L", "{dir}/lib1", "-L", "{dir}/lib1", "-L",
              "{ref}"},
     .reference = "#####BEGIN a\nA\n#####END\n",
     .files = {{"lib1", kLibrary}},
     .out = "{ref}:1: a\n{dir}/lib1:1: A (shadowed by {ref}:1)\n"
            "{dir}/lib1:4: c\n"},
    {.name = "-L: the file that standard input reads from further on is not "
             "the same text",
     .args = {"{in}", "-", "-L", "{dir}/stdin"},
     .input = "#####INSERT a\n#####INSERT b\n",
     .stdin_text = "#####BEGIN a\nA\n#####END\n#####BEGIN b\nB\n#####END\n",
     .out = "A\nB\n",
     // The shell's read takes a byte at a time: korvane's standard input
     // starts at block b.
     .spawn =
         {.wrapper = {"/bin/sh", "-c",
                      "read -r l; read -r l; read -r l; exec \"$0\" \"$@\""}}},
    {.name = "-L -: a library from standard input",
     .args = {"{in}", "{ref}", "-L", "-"},
     .input = "#####INSERT c\n",
     .reference = "",
     .stdin_text = kLibrary,
     .out = "C\n"},
    {.name = "-L - with - as the reference as well",
     .args = {"{in}", "-", "-L", "-"},
     .out = kUsage,
     .err = "korvane: standard input ('-') can be only one of the paths\n",
     .status = 2},
    {.name = "-L - with - as the input as well",
     .args = {"-", "{ref}", "-L", "-"},
     .out = kUsage,
     .err = "korvane: standard input ('-') can be only one of the paths\n",
     .status = 2},
    {.name = "-L a library that cannot be opened",
     .args = {"-L", "{dir}/missing", "{in}", "{ref}"},
     .input = "#####INSERT a\n",
     .reference = "#####BEGIN a\nA\n#####END\n",
     .err = "Cannot open reference file.\n",
     .status = 3},
    {.name = "-L a library that cannot be read",
     .args = {"-L", "{dir}", "{in}", "{ref}"},
     .input = "x\n",
     .reference = "",
     .err = "Cannot read reference file.\n",
     .status = 3},
    {.name = "-L without its argument",
     .args = {"{in}", "{ref}", "-L"},
     .out = kUsage,
     .err = "korvane: option '-L' needs an argument\n",
     .status = 2},
    {.name = "--list: each block, and what shadows a shadowed one",
     .args = {"--list", "{ref}", "-L", "{dir}/lib1"},
     .reference = "#####BEGIN a\nA\n#####END\n#####BEGIN\n#####END\n",
     .files = {{"lib1", kLibrary}},
     .out = "{ref}:1: a\n{ref}:4: \n{dir}/lib1:1: A (shadowed by {ref}:1)\n"
            "{dir}/lib1:4: c\n"},
    {.name = "--list: warnings still go to standard error",
     .args = {"--list", "{ref}"},
     .reference = "#####END\n#####BEGIN a\n",
     .out = "{ref}:2: a\n",
     .err = "{ref}:1: warning: END line outside any block is ignored\n"
            "{ref}:2: warning: block 'a' has no END line; it ends at the end "
            "of the file\n"},
    {.name = "--list --strict: the list in full, and status 4 for a flaw",
     .args = {"--strict", "--list", "{ref}"},
     .reference = "#####END\n#####BEGIN a\n#####END\n",
     .out = "{ref}:2: a\n",
     .err = "{ref}:1: error: END line outside any block is ignored\n",
     .status = 4},
    {.name = "--list with two paths",
     .args = {"--list", "{in}", "{ref}"},
     .out = kUsage,
     .status = 2},
    {.name = "--list with -o",
     .args = {"--list", "-o", "{out}", "{ref}"},
     .out = kUsage,
     .err = "korvane: --list writes no FILE: drop -o, --depfile and "
            "--if-changed\n",
     .status = 2},
    // Each of these would otherwise be refused for a missing -o, which
    // --list refuses too: the message must name what --list cannot take.
    {.name = "--list with --if-changed",
     .args = {"--list", "--if-changed", "{ref}"},
     .out = kUsage,
     .err = "korvane: --list writes no FILE: drop -o, --depfile and "
            "--if-changed\n",
     .status = 2},
    {.name = "--list with --check",
     .args = {"--list", "--check", "{ref}"},
     .out = kUsage,
     .err = "korvane: --list checks nothing: drop --check\n",
     .status = 2},
    {.name = "--list with --warn-unused",
     .args = {"--list", "--warn-unused", "{ref}"},
     .out = kUsage,
     .err = "korvane: --list inserts nothing: drop --warn-unused\n",
     .status = 2},
    {.name = "--list of a reference that cannot be opened",
     .args = {"--list", "{dir}/missing"},
     .err = "Cannot open reference file.\n",
     .status = 3},
    {.name = "--warn-unused: blocks never inserted, and shadowed ones",
     .args = {"--warn-unused", "-L", "{dir}/lib1", "{in}", "{ref}"},
     .input = "#####INSERT a\n",
     .reference = kChain,
     .files = {{"lib1", kLibrary}},
     .out = "a1\n  #####INSERT b\n",
     .err = "{ref}:5: warning: block 'b' is never inserted\n"
            "{dir}/lib1:1: warning: block 'A' is shadowed by {ref}:1\n"
            "{dir}/lib1:4: warning: block 'c' is never inserted\n"},
    {.name = "--warn-unused --nested: blocks inserted by blocks are used",
     .args = {"--warn-unused", "--nested", "{in}", "{ref}"},
     .input = "#####INSERT a\n",
     .reference = kChain,
     .out = "a1\nb1\n#####ERROR: ID A inserts itself.\n"
            "#####ERROR: ID nope not found.\n",
     .err = "{ref}:7: warning: block 'a' inserts itself (a -> b -> a)\n"},
    {.name = "--warn-unused --nested: blocks that a block inserts as they "
             "stand are used",
     .args = {"--warn-unused", "--nested", "{in}", "{ref}"},
     .input = "#####INSERT page\n",
     .reference = "#####BEGIN page\n#####INSERT head\n#####INSERT foot\n"
                  "#####END\n#####BEGIN head\nH\n#####END\n"
                  "#####BEGIN foot\nF\n#####END\n",
     .out = "H\nF\n"},
    {.name = "--warn-unused --strict: errors, status 4",
     .args = {"--warn-unused", "--strict", "{in}", "{ref}"},
     .input = "x\n",
     .reference = "#####BEGIN a\nA\n#####END\n",
     .out = "x\n",
     .err = "{ref}:1: error: block 'a' is never inserted\n",
     .status = 4},
    {.name = "--strict: a reference of no block fails, as swapped paths give",
     .args = {"--strict", "{in}", "{ref}"},
     .input = "#####BEGIN a\nA\n#####END\n",
     .reference = "#####INSERT a\n",
     .out = "#####BEGIN a\nA\n#####END\n",
     .err = "{ref}:1: error: no blocks\n",
     .status = 4},
    {.name = "--strict: a library's blocks count",
     .args = {"--strict", "{in}", "{ref}", "-L", "{dir}/lib1"},
     .input = "#####INSERT c\n",
     .reference = "",
     .files = {{"lib1", kLibrary}},
     .out = "C\n"},
    {.name = "no blocks without --strict is no error",
     .args = {"{in}", "{ref}"},
     .input = "text\n",
     .reference = "",
     .out = "text\n"},
};

// The rows share one gtest test, so a filter on test names runs all of them or none. Status 2 goes
// with the usage text as output, 3 with a reference or library that cannot be opened or read, and
// 4 with a flaw under --strict. A row of status 4 still expects the whole output, except the one
// with -o: there the file has to keep its old content.
TEST(Compose, Cases) {
  // Rows run in table order. A fatal gtest assertion returns just from the function it stands in,
  // so one inside RunCase does not end this loop and the later rows still run. A row should
  // therefore not count on what an earlier one left behind.
  for (const Case& c : kCases) RunCase(c);
}

}  // namespace
}  // namespace korvane::testing
