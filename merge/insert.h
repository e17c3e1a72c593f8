// Writing a block in place of a directive: as it is, after the directive's
// blanks on each of its lines (--indent), and with the directives of its
// own text expanded in turn (--nested), depth first, without recursion.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "merge/block_library.h"
#include "merge/io.h"

namespace korvane {

/// How blocks are written: the options that change the output.
struct ExpandSettings {
  /// The spaces and tabs before a directive's first word go before every
  /// line it inserts but those that are only a line end, and before its
  /// not-found line.
  bool indent = false;
  /// Directive lines in an inserted block's text are expanded too.
  bool nested = false;
};

/// What an expansion tells besides its output, in output order.
class Reports {
 public:
  virtual ~Reports() = default;
  /// The directive on input line |line| names an ID that no block has.
  virtual void Missing(uint64_t line, std::string_view id) = 0;
  /// The directive line at |line|, in a block's text, names an ID that no
  /// block has.
  virtual void MissingInBlock(const char* line, std::string_view id) = 0;
  /// The directive line at |line|, in the text of chain.back(), would
  /// insert chain.front(), which is being inserted: each block of |chain|
  /// inserts the next. |lines| are the directive lines that make up the
  /// cycle, in address order.
  virtual void Cycle(const char* line, const std::vector<size_t>& chain,
                     const std::vector<const char*>& lines) = 0;
};

/// One bit a block, set once a directive inserts it. Each thread that
/// expands marks a set of its own, which would otherwise bounce between the
/// cores' caches at every mark; the sets are added together afterwards.
class UsedBlocks {
 public:
  /// A set for |blocks| blocks, none of them marked.
  explicit UsedBlocks(size_t blocks) : words_((blocks + 63) / 64) {}
  /// Marks block k as used.
  void Mark(size_t k) { words_[k / 64] |= uint64_t{1} << (k % 64); }
  /// Whether block k is marked.
  bool used(size_t k) const { return (words_[k / 64] >> (k % 64) & 1) != 0; }
  /// Calls f(k) for each block k below |blocks| that is not marked, in
  /// order.
  template <typename F>
  void ForEachUnused(size_t blocks, F f) const {
    for (size_t w = 0; w < words_.size() && w * 64 < blocks; ++w) {
      for (uint64_t left = ~words_[w]; left != 0; left &= left - 1) {
        const size_t k = w * 64 + static_cast<size_t>(std::countr_zero(left));
        if (k >= blocks) return;
        f(k);
      }
    }
  }
  /// Marks the blocks that |other| marks, too; a set made for fewer blocks
  /// (none, for a worker that never started) marks none beyond them.
  void Add(const UsedBlocks& other) {
    const size_t n = std::min(words_.size(), other.words_.size());
    for (size_t i = 0; i < n; ++i) words_[i] |= other.words_[i];
  }

 private:
  std::vector<uint64_t> words_;
};

/// Passes on what an expansion tells to |to|, but each directive line in a
/// block that names a missing ID, and each cycle, only the first time.
class ReportEachOnce : public Reports {
 public:
  explicit ReportEachOnce(Reports* to) : to_(to) {}
  void Missing(uint64_t line, std::string_view id) override {
    to_->Missing(line, id);
  }
  void MissingInBlock(const char* line, std::string_view id) override;
  void Cycle(const char* line, const std::vector<size_t>& chain,
             const std::vector<const char*>& lines) override;

 private:
  Reports* to_;
  std::set<const char*> missing_;
  std::set<std::vector<const char*>> cycles_;
};

/// Writes blocks in place of directives with the settings' options. Keeps
/// the blocks being inserted on a stack of its own, so a chain of blocks of
/// any length takes no call stack, and memory stays bounded however much it
/// writes.
class BlockWriter {
 public:
  BlockWriter(const BlockLibrary& library, const ExpandSettings& settings,
              UsedBlocks* used, Reports* reports);

  /// How Write ended.
  enum Result {
    kDone,
    kFailed,      ///< |out| failed
    kOverBudget,  ///< it stopped after |budget| writes, part way
  };

  /// Where a block's writing stands: the blocks being inserted, innermost
  /// last, and how far each is written.
  struct State {
    struct Frame {
      size_t block;
      std::string_view text;  // the block's
      size_t pos;             // in |text|: where its next line starts
      size_t directive;  // its next directive line, in the library's nested
      size_t directives_end;  // and where the block's directive lines end
      size_t blanks_count;    // of |blanks|, which go before its lines
      const char* entry;      // the directive line that inserted it, or null
    };
    std::vector<Frame> stack;
    // The blanks of the directives on the stack that have any, outermost
    // first. Views into the input and the blocks' texts, so none is ever
    // copied.
    std::vector<std::string_view> blanks;
  };

  /// Writes block |found| to |out| in place of a directive whose blanks are
  /// |blanks|, making at most |budget| writes. Everything written is a view
  /// into a block's text, into |blanks| or into a literal, so a sink may
  /// keep the views for as long as those live. After kOverBudget, TakeState
  /// tells where it stopped. Writes are counted in 64 bits: one block may
  /// expand to more than 2^32 of them, which a 32-bit size_t would wrap. A
  /// cycle's report counts as many writes as it holds blocks and lines.
  Result Write(const FoundBlock& found, std::string_view blanks, Sink* out,
               uint64_t budget = UINT64_MAX);
  /// Where the last Write stopped when it ran out of its budget.
  State TakeState();
  /// Goes on writing from |state|, which a BlockWriter over the same library
  /// with the same settings stopped at, with no budget.
  Result Resume(State state, Sink* out);
  /// What is left of the budget of the last Write.
  uint64_t writes_left() const { return writes_left_; }

  /// True when block |k| is written other than as it stands: under
  /// --indent always, under --nested when its text holds a directive (which
  /// the library must have found: FindNestedDirectives).
  bool Rewrites(size_t k) const;

 private:
  using Frame = State::Frame;

  // Writes frames until the stack is empty or writing stops.
  Result Run();
  // True when block |k|'s text holds directives to expand.
  bool Nests(size_t k) const;
  // Where block |k|'s directive lines are: nested[first] up to nested[last],
  // none before FindNestedDirectives has run.
  std::pair<size_t, size_t> DirectiveLines(size_t k) const;
  // Writes |text| line by line, each after |blanks| unless it is only a line
  // end.
  bool WriteLines(std::string_view text, std::string_view blanks);
  // Writes a little more of the top frame's block: the plain text up to its
  // next directive line (a line of it, when indenting), or that line's
  // replacement. Each step leaves the frames telling exactly how far the
  // writing got, so that it can stop between any two. False when writing
  // fails.
  bool Step();
  // Writes what stands in place of the directive line |line| of the top
  // frame's block, found as |directive|.
  bool Directive(std::string_view line, const BlockLibrary::Nested& directive);
  // Rewrites(directive.target), from what the directive holds.
  bool RewritesTarget(const BlockLibrary::Nested& directive) const;
  // Hints that what |directive| inserts is about to be written.
  void Prefetch(const BlockLibrary::Nested& directive) const;
  // Writes the not-found or the cycle line in place of |line|.
  bool ErrorLine(std::string_view line, std::string_view id,
                 std::string_view what);
  bool Blanks(size_t count);
  // Puts block |k| on the stack, to be written from its |text|; its
  // directive lines are nested[first] up to nested[last].
  void Push(size_t k, std::string_view text, size_t first, size_t last,
            const char* entry, std::string_view blanks);
  void Pop();
  // True when block |k| is being inserted.
  bool Active(size_t k) const;
  bool Put(std::string_view data);
  // Counts |writes| against the budget, down to none left.
  void Spend(uint64_t writes);

  const BlockLibrary& library_;
  const ExpandSettings& settings_;
  UsedBlocks* used_;
  Reports* reports_;
  std::vector<Frame> stack_;
  std::vector<std::string_view> blanks_;  // see State::blanks
  // A flag a block, set while it is on the stack, once the stack is deep.
  std::vector<uint8_t> active_;
  Sink* out_ = nullptr;
  uint64_t writes_left_ = 0;
  bool failed_ = false;
};

}  // namespace korvane
