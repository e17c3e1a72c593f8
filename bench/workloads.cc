// Writes the benchmark workloads into a folder: korvane_workloads DIR.
// Everything is generated from a fixed seed, so every run measures the same
// bytes. See bench/run for what each workload measures.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1 << 20;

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
  void Put(const std::string& s) {
    if (fwrite(s.data(), 1, s.size(), f_) != s.size()) {
      perror("write");
      exit(1);
    }
  }

 private:
  FILE* f_;
};

std::string BlockId(uint64_t k) { return "block" + std::to_string(k); }

// |blocks| blocks of |lines| lines each.
void WriteLibrary(const std::string& path, uint64_t blocks, int lines,
                  Random* random) {
  File f(path);
  f.Put("Blocks for the benchmark.\n");
  for (uint64_t k = 0; k < blocks; ++k) {
    f.Put("#####BEGIN " + BlockId(k) + "\n");
    for (int i = 0; i < lines; ++i) f.Put(ProseLine(random));
    f.Put("#####END\n");
  }
}

void Plain(const std::string& dir, Random* random) {
  // 64 KiB of prose repeated: generation stays quick, the bytes stay varied.
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += ProseLine(random);
  File f(dir + "/plain.in");
  for (uint64_t size = 0; size < 512 * kMiB; size += chunk.size()) f.Put(chunk);
  File(dir + "/empty.ref");
}

void Directives(const std::string& dir, Random* random) {
  const uint64_t blocks = 100'000;
  WriteLibrary(dir + "/directives.ref", blocks, 3, random);
  File f(dir + "/directives.in");
  for (uint64_t line = 0; line < 4'000'000; ++line) {
    if (random->Below(5) != 0) {
      f.Put(ProseLine(random));
    } else if (random->Below(100) == 0) {
      f.Put("#####INSERT missing" + std::to_string(line) + "\n");
    } else {
      f.Put("#####INSERT " + BlockId(random->Below(blocks)) + "\n");
    }
  }
}

void LibraryScale(const std::string& dir, uint64_t blocks,
                  const std::string& name, Random* random) {
  WriteLibrary(dir + "/" + name + ".ref", blocks, 1, random);
  File f(dir + "/" + name + ".in");
  for (uint64_t line = 0; line < 2'000'000; ++line) {
    f.Put("#####INSERT " + BlockId(random->Below(blocks)) + "\n");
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
  {
    File f(dir + "/longline.in");
    for (int i = 0; i < 200; ++i) f.Put(chunk);
    f.Put("\n#####INSERT block0\n");
  }
  WriteLibrary(dir + "/longline.ref", 1, 3, random);
}

void Tiny(const std::string& dir, Random* random) {
  File(dir + "/tiny.in").Put("Hello,\n#####INSERT block1\nBye.\n");
  WriteLibrary(dir + "/tiny.ref", 3, 1, random);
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
  Directives(dir, &random);
  LibraryScale(dir, 1'000, "scale1k", &random);
  LibraryScale(dir, 1'000'000, "scale1m", &random);
  LongLine(dir, &random);
  Tiny(dir, &random);
  return 0;
}
