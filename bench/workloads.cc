// Writes the benchmark workloads into a folder: korvane_workloads DIR.
// Everything is generated from a fixed seed, so every run measures the same
// bytes. See bench/run for what each workload measures.
//
// Next to each template NAME.in it writes NAME.expected, what korvane must
// write for it. The generator knows every block it made, so it can tell
// without korvane's help, and bench/run checks each merge against that file
// before it times anything: a fast wrong merge must never pass as a result.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr std::string_view kInsert = "#####INSERT ";

// A small, fixed pseudo-random generator (xorshift64*): the same on every
// machine, unlike the standard distributions.
class Random {
 public:
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ull;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

const char* const kWords[] = {
    "the",   "quick", "brown",  "fox",   "jumps",   "over", "lazy",
    "dog",   "lorem", "ipsum",  "dolor", "sit",     "amet", "value=42;",
    "x[i]",  "=",     "y;",     "//",    "comment", "#",    "##",
    "title", "and",   "merge",  "block", "text",    "line", "of",
    "prose", "with",  "digits", "12345", "(x)",     "{y}",  "#include"};

// A line of 3 to 16 words.
std::string ProseLine(Random* random) {
  std::string line;
  int words = 3 + static_cast<int>(random->Below(14));
  for (int i = 0; i < words; ++i) {
    if (i > 0) line += ' ';
    line += kWords[random->Below(sizeof kWords / sizeof kWords[0])];
  }
  line += '\n';
  return line;
}

// Buffers writes to one file.
class File {
 public:
  explicit File(const std::string& path) : f_(fopen(path.c_str(), "wb")) {
    if (f_ == nullptr) {
      perror(path.c_str());
      exit(1);
    }
  }
  ~File() {
    if (fclose(f_) != 0) {
      perror("close");
      exit(1);
    }
  }
  void Put(std::string_view s) {
    if (fwrite(s.data(), 1, s.size(), f_) != s.size()) {
      perror("write");
      exit(1);
    }
  }

 private:
  FILE* f_;
};

std::string BlockId(uint64_t k) { return "block" + std::to_string(k); }

// The texts of a library's blocks: block k has the ID BlockId(k).
using Blocks = std::vector<std::string>;

// |count| blocks of |lines| lines of prose each.
Blocks ProseBlocks(uint64_t count, int lines, Random* random) {
  Blocks blocks(count);
  for (std::string& text : blocks) {
    for (int i = 0; i < lines; ++i) text += ProseLine(random);
  }
  return blocks;
}

// Blocks [first, last) of |blocks|, in order.
void WriteLibrary(const std::string& path, const Blocks& blocks, uint64_t first,
                  uint64_t last) {
  File f(path);
  f.Put("Blocks for the benchmark.\n");
  for (uint64_t k = first; k < last; ++k) {
    f.Put("#####BEGIN " + BlockId(k) + "\n");
    f.Put(blocks[k]);
    f.Put("#####END\n");
  }
}

void WriteLibrary(const std::string& path, const Blocks& blocks) {
  WriteLibrary(path, blocks, 0, blocks.size());
}

// How korvane is run on a template: with --indent, with --nested.
struct Options {
  bool indent = false;
  bool nested = false;
};

// Appends to |out| what korvane writes for a directive naming |id| whose
// line starts with |indent|. The generator only makes IDs that are either
// BlockId(k) of a block or name none ("missing..."), and block texts whose
// directive lines are exactly kInsert and an ID.
void AppendInsert(const Blocks& blocks, const std::string& id,
                  const std::string& indent, Options options,
                  std::string* out) {
  const std::string prefix = options.indent ? indent : "";
  uint64_t k = 0;
  if (id.starts_with("block")) k = std::stoull(id.substr(5));
  if (!id.starts_with("block") || k >= blocks.size()) {
    *out += prefix + "#####ERROR: ID " + id + " not found.\n";
    return;
  }
  std::string_view text = blocks[k];
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n') + 1);
    text.remove_prefix(line.size());
    if (options.nested && line.starts_with(kInsert)) {
      line.remove_prefix(kInsert.size());
      line.remove_suffix(1);
      AppendInsert(blocks, std::string(line), prefix, options, out);
    } else {
      // A line that is only a line end gets no indent.
      if (line != "\n") *out += prefix;
      *out += line;
    }
  }
}

// Writes a template, NAME.in, and what korvane writes for it with
// |options| and |blocks|, NAME.expected, side by side.
class Template {
 public:
  Template(const std::string& dir, const std::string& name,
           const Blocks& blocks, Options options = {})
      : blocks_(blocks),
        options_(options),
        in_(dir + "/" + name + ".in"),
        expected_(dir + "/" + name + ".expected") {}

  // Text without directives, copied as it is.
  void Text(const std::string& text) {
    in_.Put(text);
    expected_.Put(text);
  }

  void Directive(const std::string& id, const std::string& indent = "") {
    in_.Put(indent);
    in_.Put(kInsert);
    in_.Put(id + "\n");
    std::string merged;
    AppendInsert(blocks_, id, indent, options_, &merged);
    expected_.Put(merged);
  }

 private:
  const Blocks& blocks_;
  Options options_;
  File in_;
  File expected_;
};

// Leading blanks of many kinds, so that --indent meets more than one.
std::string Indent(Random* random) {
  static const char* const kIndents[] = {" ",    "  ",   "    ",   "\t",
                                         "\t\t", "  \t", "\t    ", "        "};
  return kIndents[random->Below(sizeof kIndents / sizeof kIndents[0])];
}

// 4,000,000 lines, one in five of them a directive naming a block, and one
// in a hundred of those a missing one. Under --indent each directive line is
// indented.
void DirectiveTemplate(Template* t, uint64_t blocks, Options options,
                       Random* random) {
  for (uint64_t line = 0; line < 4'000'000; ++line) {
    if (random->Below(5) != 0) {
      t->Text(ProseLine(random));
      continue;
    }
    const std::string id = random->Below(100) == 0
                               ? "missing" + std::to_string(line)
                               : BlockId(random->Below(blocks));
    t->Directive(id, options.indent ? Indent(random) : "");
  }
}

void Plain(const std::string& dir, Random* random) {
  // 64 KiB of prose repeated: generation stays quick, the bytes stay varied.
  // The expected output is plain.in itself.
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += ProseLine(random);
  File f(dir + "/plain.in");
  for (uint64_t size = 0; size < 512 * kMiB; size += chunk.size()) f.Put(chunk);
  File(dir + "/empty.ref");
}

// Returns the blocks, which the --indent workload shares.
Blocks Directives(const std::string& dir, Random* random) {
  Blocks blocks = ProseBlocks(100'000, 3, random);
  WriteLibrary(dir + "/directives.ref", blocks);
  Template t(dir, "directives", blocks);
  DirectiveTemplate(&t, blocks.size(), {}, random);
  return blocks;
}

// The directives workload's blocks, named by directive lines that start with
// spaces and tabs, merged with --indent.
void Indented(const std::string& dir, const Blocks& blocks, Random* random) {
  Options options{.indent = true};
  Template t(dir, "indent", blocks, options);
  DirectiveTemplate(&t, blocks.size(), options, random);
}

// 100,000 blocks, every other one of which also inserts one or two others
// under --nested. A block only names blocks with a higher number, so there
// is no cycle, and chains reach several blocks deep.
void Nested(const std::string& dir, Random* random) {
  Blocks blocks = ProseBlocks(100'000, 3, random);
  for (uint64_t k = 0; k + 1 < blocks.size(); k += 2) {
    const uint64_t names = 1 + random->Below(2);
    for (uint64_t i = 0; i < names; ++i) {
      const uint64_t other = k + 1 + random->Below(blocks.size() - k - 1);
      blocks[k] += std::string(kInsert) + BlockId(other) + "\n";
    }
  }
  WriteLibrary(dir + "/nested.ref", blocks);
  Options options{.nested = true};
  Template t(dir, "nested", blocks, options);
  DirectiveTemplate(&t, blocks.size(), options, random);
}

// |parts| > 1 also writes the library split, at block boundaries, into
// NAME.part1.ref and on, for -L: the merge stays the same.
void LibraryScale(const std::string& dir, uint64_t count,
                  const std::string& name, int parts, Random* random) {
  Blocks blocks = ProseBlocks(count, 1, random);
  WriteLibrary(dir + "/" + name + ".ref", blocks);
  for (int part = 0; parts > 1 && part < parts; ++part) {
    WriteLibrary(dir + "/" + name + ".part" + std::to_string(part + 1) + ".ref",
                 blocks, count * part / parts, count * (part + 1) / parts);
  }
  Template t(dir, name, blocks);
  for (uint64_t line = 0; line < 2'000'000; ++line) {
    t.Directive(BlockId(random->Below(count)));
  }
}

void LongLine(const std::string& dir, Random* random) {
  std::string chunk;
  while (chunk.size() < kMiB) {
    std::string words = ProseLine(random);
    words.back() = ' ';
    chunk += words;
  }
  chunk.resize(kMiB);
  Blocks blocks = ProseBlocks(1, 3, random);
  WriteLibrary(dir + "/longline.ref", blocks);
  Template t(dir, "longline", blocks);
  for (int i = 0; i < 200; ++i) t.Text(chunk);
  t.Text("\n");
  t.Directive("block0");
}

void Tiny(const std::string& dir, Random* random) {
  Blocks blocks = ProseBlocks(3, 1, random);
  WriteLibrary(dir + "/tiny.ref", blocks);
  Template t(dir, "tiny", blocks);
  t.Text("Hello,\n");
  t.Directive("block1");
  t.Text("Bye.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: korvane_workloads DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  Random random;
  Plain(dir, &random);
  Blocks directives = Directives(dir, &random);
  LibraryScale(dir, 1'000, "scale1k", 1, &random);
  LibraryScale(dir, 1'000'000, "scale1m", 4, &random);
  LongLine(dir, &random);
  Tiny(dir, &random);
  // The newer workloads come last, so that the ones above keep their bytes
  // and their figures stay comparable with earlier runs.
  Indented(dir, directives, &random);
  Nested(dir, &random);
  return 0;
}
