#include "app/depfile.h"

namespace korvane {

namespace {

// True for a byte at which ninja ends a name, escaped or not (a backslash
// before it stays in the name): a control byte, a quote, '&', '*', '?',
// '<', '>', '^' and '`'. Make reads them as they stand, so a name with one
// would lose a prerequisite to ninja, which would read two names instead.
bool NinjaEndsNameAt(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f ||
         std::string_view("\"&'*<>?^`").find(c) != std::string_view::npos;
}

// True when no escape carries the first or the last byte of |path| to both
// make and ninja; |target| for the name before the colon.
bool EndsRefused(std::string_view path, bool target) {
  // Ninja reads "\:" before a space or a line's end as it stands (a drive
  // letter's colon), and no other escape helps: a prerequisite ending in ':'
  // would come back from it as one ending in '\', or as a target.
  if (!target && path.ends_with(':')) return true;
  // Make expands a name's leading '~' to a home folder, and '[' as a
  // wildcard, in targets and prerequisites alike: "a[1].txt" is read as
  // "a1.txt" where that file exists. Ninja reads "\[" and "\~" as they
  // stand, so no escape carries either to both. ('*' and '?' are wildcards
  // too, but ninja ends a name at them: refused below.)
  if (path.starts_with('~')) return true;
  // Ninja drops the spaces that a name starts or ends with, escaped or not.
  return path.starts_with(' ') || path.ends_with(' ');
}

// Appends |path| as make and ninja read a name in a rule; |target| for the
// name before the colon. False when no escape carries it to both.
bool AppendEscaped(std::string_view path, bool target, std::string* out) {
  if (EndsRefused(path, target)) return false;
  size_t backslashes = 0;  // right before the byte at hand
  for (char c : path) {
    if (NinjaEndsNameAt(c)) return false;
    switch (c) {
      case '\n':
      // Ninja ends a name at a tab and at '|' whatever escapes them; make
      // reads an unescaped '|' as the start of order-only prerequisites.
      case '\t':
      case '|':
      // Make takes the rest of a rule's line after ';' as its recipe, escaped
      // or not: a library's name must never become a command.
      case ';':
      case '[':
        return false;
      case ' ':
        // 2N+1 backslashes and a space read as N backslashes and a space.
        out->append(backslashes + 1, '\\');
        break;
      case '#':
      case ':':
        // Make would read '#' as a comment and ':' as a second rule. Ninja
        // and make halve backslashes before them differently, so a name
        // with one there cannot be written for both.
        if (backslashes > 0) return false;
        *out += '\\';
        break;
      case '%':
        // A target with '%' would make a pattern rule, not FILE's.
        if (target) {
          if (backslashes > 0) return false;
          *out += '\\';
        }
        break;
      case '$':
        // Ninja keeps a backslash before "$$" and then ends the name.
        if (backslashes > 0) return false;
        *out += '$';
        break;
    }
    *out += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  // Backslashes before the space that ends a name would escape it.
  return backslashes == 0;
}

// True for a word that make takes, after a rule's colon, as the start of
// a variable's definition for the target: "FILE: export a=b".
bool IsVariableModifier(std::string_view path) {
  for (std::string_view word :
       {"define", "export", "override", "private", "undefine", "unexport"}) {
    if (path == word) return true;
  }
  return false;
}

// True for a name that make takes for an assignment's operator and value
// when it comes right after a rule's first word: "FILE: in =x" defines a
// variable "in" for FILE, and "FILE: in !=cmd" runs cmd as make reads the
// file. ("?=" is refused for ninja, and ":=" is read with its ':' escaped.)
bool StartsAnAssignment(std::string_view path) {
  return path.starts_with('=') || path.starts_with("+=") ||
         path.starts_with("!=") || path.starts_with("?=");
}

}  // namespace

bool DependencyText(std::string_view target,
                    const std::vector<std::string_view>& prerequisites,
                    std::string* text) {
  text->clear();
  // Make reads a line with '=' before its colon, and a rule whose first
  // prerequisites (past "export" and the like) hold one, as a variable's
  // definition, whatever escapes it: "a=b: in" defines a, and "FILE: a=b"
  // a variable for FILE, with no prerequisite at all; "x!=cmd" runs cmd as
  // make reads the file. Past a name that is not such a word, the next
  // name decides (StartsAnAssignment), unless the word ends at a space
  // within its name; past that, make reads names.
  if (target.find('=') != target.npos) return false;
  if (!AppendEscaped(target, true, text)) return false;
  *text += ':';
  bool definition_may_start = true;
  bool operator_may_follow = false;  // right after the first other word
  // Make reads a prerequisite with '(' past its first byte as an archive
  // that holds members: the group runs to the first prerequisite, itself
  // or a later one, that ends in ')'. "lib(1)" is then member "1" of a file
  // "lib", "a(b c)" two members of "a", and "z( )" none at all, so a change
  // to the file itself would rebuild nothing, where ninja reads each name
  // as it stands; and no escape keeps make from it.
  bool archive_open = false;
  for (std::string_view path : prerequisites) {
    if (path == "-") continue;
    archive_open = archive_open || path.find('(', 1) != path.npos;
    if (archive_open && path.ends_with(')')) return false;
    if (definition_may_start && path.find('=') != path.npos) return false;
    if (operator_may_follow && StartsAnAssignment(path)) return false;
    operator_may_follow = definition_may_start && !IsVariableModifier(path) &&
                          path.find(' ') == path.npos;
    definition_may_start = definition_may_start && IsVariableModifier(path);
    *text += ' ';
    if (!AppendEscaped(path, false, text)) return false;
  }
  *text += '\n';
  return true;
}

}  // namespace korvane
