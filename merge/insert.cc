#include "merge/insert.h"

#include <algorithm>
#include <cstring>

#include "merge/lines.h"

namespace korvane {

namespace {

// Blocks on the stack that a cycle check scans, rather than keep a flag for
// every block of the library.
constexpr size_t kShallow = 32;
// A block this short that inserts nothing is written line by line in one
// pass.
constexpr size_t kFlat = 4096;
// How many directives of a block ahead the texts they insert are fetched.
constexpr size_t kTextsAhead = 4;

}  // namespace

void ReportEachOnce::MissingInBlock(const char* line, std::string_view id) {
  if (missing_.insert(line).second) to_->MissingInBlock(line, id);
}

void ReportEachOnce::Cycle(const char* line, const std::vector<size_t>& chain,
                           const std::vector<const char*>& lines) {
  if (cycles_.insert(lines).second) to_->Cycle(line, chain, lines);
}

BlockWriter::BlockWriter(const BlockLibrary& library,
                         const ExpandSettings& settings, UsedBlocks* used,
                         Reports* reports)
    : library_(library), settings_(settings), used_(used), reports_(reports) {}

bool BlockWriter::Rewrites(size_t k) const {
  return settings_.indent || Nests(k);
}

BlockWriter::Result BlockWriter::Write(const FoundBlock& found,
                                       std::string_view blanks, Sink* out,
                                       uint64_t budget) {
  while (!stack_.empty()) Pop();
  out_ = out;
  writes_left_ = budget;
  const size_t k = found.position;
  const std::string_view text = found.text;
  if (!Nests(k) && text.size() <= kFlat && budget >= text.size() + 1) {
    // A short block that inserts nothing, as most are: its lines go out in
    // one pass, without a frame (the budget: two writes a line at most).
    if (used_ != nullptr) used_->Mark(k);
    return WriteLines(text, blanks) ? kDone : kFailed;
  }
  const auto [first, last] = DirectiveLines(k);
  Push(k, text, first, last, nullptr, blanks);
  return Run();
}

std::pair<size_t, size_t> BlockWriter::DirectiveLines(size_t k) const {
  if (library_.nested_begin.empty()) return {0, 0};
  return {library_.nested_begin[k], library_.nested_begin[k + 1]};
}

bool BlockWriter::Nests(size_t k) const {
  if (!settings_.nested) return false;
  const auto [first, last] = DirectiveLines(k);
  return first != last;
}

bool BlockWriter::WriteLines(std::string_view text, std::string_view blanks) {
  if (blanks.empty()) return Put(text);
  size_t lines = 0;
  const bool ok = out_->WriteIndented(text, blanks, &lines);
  // Two writes a line, a line's and its blanks', as the sink may keep them
  // apart.
  Spend(2 * uint64_t{lines});
  failed_ = failed_ || !ok;
  return ok;
}

BlockWriter::State BlockWriter::TakeState() {
  State state = {stack_, blanks_};
  while (!stack_.empty()) Pop();
  return state;
}

BlockWriter::Result BlockWriter::Resume(State state, Sink* out) {
  while (!stack_.empty()) Pop();
  out_ = out;
  writes_left_ = UINT64_MAX;
  stack_ = std::move(state.stack);
  blanks_ = std::move(state.blanks);
  if (!active_.empty()) {
    for (const Frame& frame : stack_) active_[frame.block] = 1;
  }
  return Run();
}

BlockWriter::Result BlockWriter::Run() {
  failed_ = false;
  while (!stack_.empty()) {
    if (writes_left_ == 0) return kOverBudget;
    if (!Step()) {
      while (!stack_.empty()) Pop();
      return kFailed;
    }
  }
  return kDone;
}

bool BlockWriter::Step() {
  Frame& frame = stack_.back();
  const std::string_view text = frame.text;
  if (frame.pos == text.size()) {
    Pop();
    return true;
  }
  const BlockLibrary::Nested* directive =
      settings_.nested && frame.directive < frame.directives_end
          ? &library_.nested[frame.directive]
          : nullptr;
  const size_t next = directive != nullptr ? directive->start : text.size();
  if (frame.pos < next) {
    const std::string_view plain = text.substr(frame.pos, next - frame.pos);
    if (!settings_.indent || frame.blanks_count == 0) {
      frame.pos = next;
      return Put(plain);
    }
    // A line at a time, each after the blanks unless it is only a line end.
    const size_t newline = plain.find('\n');
    const std::string_view line = newline == std::string_view::npos
                                      ? plain
                                      : plain.substr(0, newline + 1);
    frame.pos += line.size();
    return (OnlyALineEnd(line) || Blanks(frame.blanks_count)) && Put(line);
  }
  // Directive lines in a row that name blocks written as they stand, such
  // as the leaves of a tree of blocks, go in one step.
  const BlockLibrary::Nested* last =
      library_.nested.data() + frame.directives_end;
  while (directive != last && directive->start == frame.pos &&
         directive->target != BlockLibrary::kMissing &&
         !RewritesTarget(*directive) && writes_left_ > 0) {
    // The texts of the blocks a few directives on, which are anywhere in
    // the library, are fetched while these are written.
    if (static_cast<size_t>(last - directive) > kTextsAhead) {
      Prefetch(directive[kTextsAhead]);
    }
    if (used_ != nullptr) used_->Mark(directive->target);
    frame.pos = directive->end;
    ++frame.directive;
    if (!Put(directive->text)) return false;
    ++directive;
  }
  if (directive == last || directive->start != frame.pos || writes_left_ == 0) {
    return true;
  }
  frame.pos = directive->end;
  ++frame.directive;
  // Directive may push a frame, which moves this one: it is not used after.
  return Directive(
      text.substr(directive->start, directive->end - directive->start),
      *directive);
}

void BlockWriter::Prefetch(const BlockLibrary::Nested& directive) const {
  __builtin_prefetch(directive.text.data());
  if (directive.first != directive.last) {
    __builtin_prefetch(&library_.nested[directive.first]);
  }
}

bool BlockWriter::RewritesTarget(const BlockLibrary::Nested& directive) const {
  return settings_.indent || directive.first != directive.last;
}

bool BlockWriter::Directive(std::string_view line,
                            const BlockLibrary::Nested& directive) {
  const size_t target = directive.target;
  if (target == BlockLibrary::kMissing) {
    const std::string_view id = SecondToken(WithoutLineEnd(line));
    if (reports_ != nullptr) reports_->MissingInBlock(line.data(), id);
    return ErrorLine(line, id, kNotFound);
  }
  if (!RewritesTarget(directive)) {
    // Written as it stands, a block needs no frame, and is never on the
    // stack: it inserts nothing.
    if (used_ != nullptr) used_->Mark(target);
    return Put(directive.text);
  }
  if (Active(target)) {
    if (reports_ != nullptr) {
      size_t from = stack_.size() - 1;
      while (stack_[from].block != target) --from;
      std::vector<size_t> chain;
      std::vector<const char*> lines = {line.data()};
      for (size_t i = from; i < stack_.size(); ++i) {
        chain.push_back(stack_[i].block);
        if (i > from) lines.push_back(stack_[i].entry);
      }
      std::sort(lines.begin(), lines.end());
      reports_->Cycle(line.data(), chain, lines);
      // A chunk keeps what it is told until its turn to be written, and a
      // report of a cycle is as long as the cycle: what it holds counts as
      // writes, or a cycle deep in the blocks, met again and again, would
      // fill memory however small the budget.
      Spend(chain.size() + lines.size());
    }
    return ErrorLine(line, SecondToken(WithoutLineEnd(line)), kInsertsItself);
  }
  Push(target, directive.text, directive.first, directive.last, line.data(),
       settings_.indent ? LeadingBlanks(line) : "");
  return true;
}

bool BlockWriter::ErrorLine(std::string_view line, std::string_view id,
                            std::string_view what) {
  const std::string_view end = LineEnd(line);
  if (settings_.indent &&
      !(Blanks(stack_.back().blanks_count) && Put(LeadingBlanks(line)))) {
    return false;
  }
  return Put(kErrorLine) && Put(id) && Put(what) &&
         Put(end.empty() ? "\n" : end);
}

bool BlockWriter::Blanks(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!Put(blanks_[i])) return false;
  }
  return true;
}

void BlockWriter::Push(size_t k, std::string_view text, size_t first,
                       size_t last, const char* entry,
                       std::string_view blanks) {
  if (used_ != nullptr) used_->Mark(k);
  if (!blanks.empty()) blanks_.push_back(blanks);
  stack_.push_back({k, text, 0, first, last, blanks_.size(), entry});
  // What its first directives insert.
  for (size_t i = first; i < std::min(first + kTextsAhead, last); ++i) {
    Prefetch(library_.nested[i]);
  }
  if (!active_.empty()) {
    active_[k] = 1;
  } else if (stack_.size() > kShallow) {
    // Deep enough that scanning the stack would cost more than a flag a
    // block.
    active_.assign(library_.ids.size(), 0);
    for (const Frame& frame : stack_) active_[frame.block] = 1;
  }
}

bool BlockWriter::Active(size_t k) const {
  if (!active_.empty()) return active_[k] != 0;
  for (const Frame& frame : stack_) {
    if (frame.block == k) return true;
  }
  return false;
}

void BlockWriter::Pop() {
  if (!active_.empty()) active_[stack_.back().block] = 0;
  const size_t outer =
      stack_.size() > 1 ? stack_[stack_.size() - 2].blanks_count : 0;
  blanks_.resize(outer);
  stack_.pop_back();
}

void BlockWriter::Spend(uint64_t writes) {
  writes_left_ -= std::min(writes_left_, writes);
}

bool BlockWriter::Put(std::string_view data) {
  if (data.empty()) return true;
  // The budget is looked at between steps; a step may go a little past it.
  if (writes_left_ > 0) --writes_left_;
  if (!out_->Write(data)) {
    failed_ = true;
    return false;
  }
  return true;
}

}  // namespace korvane
