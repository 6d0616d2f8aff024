// The dotenv grammar, the upward file search and the trust rules for the
// files found and the variables they set.
#include "zelvane_cli/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "zelvane_core/env.hpp"
#include "zelvane_core/log.hpp"

namespace zelvane_cli::dotenv {
namespace fs = std::filesystem;
namespace {

class Parser {
 public:
  // Both arguments are kept by reference and must outlive the parser. A leading UTF-8 byte order
  // mark is stepped over, since it would otherwise stand before the first name.
  Parser(const std::string& text, const Lookup& lookup) : text_(text), lookup_(lookup) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // Stops at the first malformed entry, because the position is then somewhere inside it; the
  // entries before it are kept and complete becomes false.
  ParseResult run() {
    ParseResult result;
    for (;;) {
      skip_blank_and_comments();
      if (at_end()) break;
      auto entry = parse_entry(result.entries);
      if (!entry) {
        result.complete = false;
        break;
      }
      result.entries.push_back(std::move(*entry));
    }
    return result;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // The '\0' at the end lets callers compare without a bounds test. A NUL byte in the text looks
  // the same, so loops test at_end() as well.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  static bool is_space(char c) { return c == ' ' || c == '\t'; }
  void skip_spaces() {
    while (!at_end() && is_space(peek())) ++pos_;
  }
  void skip_line() {
    while (!at_end() && peek() != '\n') ++pos_;
    if (!at_end()) ++pos_;
  }

  void skip_blank_and_comments() {
    while (!at_end()) {
      const size_t line_start = pos_;
      skip_spaces();
      if (peek() == '\r') ++pos_;
      if (peek() == '\n') {
        ++pos_;
        continue;
      }
      if (peek() == '#') {
        skip_line();
        continue;
      }
      // The line holds something else: go back to its start and leave the indentation to
      // parse_entry.
      pos_ = line_start;
      return;
    }
  }

  std::optional<std::string> parse_name() {
    const size_t start = pos_;
    if (at_end() || !(std::isalpha(static_cast<unsigned char>(peek())) || peek() == '_')) return std::nullopt;
    while (!at_end() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' || peek() == '.')) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  std::optional<std::string> lookup(const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& earlier) const {
    // Searched backwards so that the latest of several definitions wins, and before lookup_ so
    // that the file's own entries come first.
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return lookup_ ? lookup_(name) : std::nullopt;
  }

  // Expands $VAR and ${VAR} in `raw`; false on an unclosed ${.
  bool substitute(const std::string& raw, const std::vector<std::pair<std::string, std::string>>& earlier,
                  std::string& out) const {
    // A single pass: inserted values go straight to `out` and are not scanned again, so a $ inside
    // a value stays as it is.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '$') {
        out += '$';
        ++i;
        continue;
      }
      if (raw[i] != '$' || i + 1 >= raw.size()) {
        out += raw[i];
        continue;
      }
      std::string name, fallback;
      bool has_fallback = false;
      if (raw[i + 1] == '{') {
        // The first } closes the reference. For ${HOST:-a.b} the inner text is HOST:-a.b, with the
        // separator at 4, which gives the name HOST and the fallback a.b; the fallback is inserted
        // unexpanded.
        const size_t close = raw.find('}', i + 2);
        if (close == std::string::npos) return false;
        name = raw.substr(i + 2, close - i - 2);
        if (const auto sep = name.find(":-"); sep != std::string::npos) {
          fallback = name.substr(sep + 2);
          name = name.substr(0, sep);
          has_fallback = true;
        }
        i = close;
      } else if (std::isalpha(static_cast<unsigned char>(raw[i + 1])) || raw[i + 1] == '_') {
        // Unlike parse_name, this stops at a dot: $A.B expands A and keeps .B, while ${A.B} looks
        // up the dotted name.
        size_t j = i + 1;
        while (j < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[j])) || raw[j] == '_')) ++j;
        name = raw.substr(i + 1, j - i - 1);
        i = j - 1;
      } else {
        out += raw[i];
        continue;
      }
      auto value = lookup(name, earlier);
      // An empty value counts as missing when there is a fallback. Without one, an unknown name
      // expands to nothing and is no error.
      if (value && !value->empty()) {
        out += *value;
      } else if (has_fallback) {
        out += fallback;
      } else if (value) {
        out += *value;
      }
    }
    return true;
  }

  // After a value: only spaces and an optional comment may follow on the line.
  bool finish_line() {
    skip_spaces();
    if (peek() == '#') {
      skip_line();
      return true;
    }
    if (peek() == '\r') ++pos_;
    if (at_end()) return true;
    // Text directly after a closing quote, as in 'a'b, rejects the entry instead of being joined
    // to the value.
    if (peek() != '\n') return false;
    ++pos_;
    return true;
  }

  std::optional<std::pair<std::string, std::string>> parse_entry(
      const std::vector<std::pair<std::string, std::string>>& earlier) {
    skip_spaces();
    if (text_.compare(pos_, 7, "export ") == 0 || text_.compare(pos_, 7, "export\t") == 0) {
      pos_ += 7;
      skip_spaces();
    }
    auto name = parse_name();
    if (!name) return std::nullopt;
    skip_spaces();
    if (peek() != '=') return std::nullopt;
    ++pos_;
    skip_spaces();
    std::string value;
    const char quote = peek();
    if (quote == '\'') {
      ++pos_;
      const size_t close = text_.find('\'', pos_);
      if (close == std::string::npos) return std::nullopt;
      value = text_.substr(pos_, close - pos_);
      pos_ = close + 1;
      if (!finish_line()) return std::nullopt;
    } else if (quote == '"') {
      ++pos_;
      std::string raw;
      for (;;) {
        if (at_end()) return std::nullopt;
        const char c = text_[pos_++];
        if (c == '"') break;
        if (c == '\\' && !at_end()) {
          const char e = text_[pos_++];
          switch (e) {
            case 'n': raw += '\n'; break;
            case 't': raw += '\t'; break;
            case 'r': raw += '\r'; break;
            case '"': raw += '"'; break;
            case '\\': raw += '\\'; break;
            case '$': raw += "\\$"; break;  // kept literal through substitution
            default: raw += '\\'; raw += e;
          }
          continue;
        }
        raw += c;
      }
      if (!substitute(raw, earlier, value)) return std::nullopt;
      if (!finish_line()) return std::nullopt;
    } else {
      const size_t start = pos_;
      while (!at_end() && peek() != '\n') {
        if (peek() == '#' && pos_ > start && is_space(text_[pos_ - 1])) break;
        ++pos_;
      }
      std::string raw = text_.substr(start, pos_ - start);
      while (!raw.empty() && (is_space(raw.back()) || raw.back() == '\r')) raw.pop_back();
      if (!substitute(raw, earlier, value)) return std::nullopt;
      if (peek() == '#') skip_line();
      if (!at_end() && peek() == '\n') ++pos_;
    }
    return std::make_pair(std::move(*name), std::move(value));
  }

  const std::string& text_;
  const Lookup& lookup_;
  size_t pos_ = 0;
};

}  // namespace

ParseResult parse(const std::string& text, const Lookup& lookup) {
  return Parser(text, lookup).run();
}

// The nearest match wins. The error_code overload makes a folder that cannot be examined count as
// no match instead of throwing. A relative start ends at its first component, whose parent path is
// empty.
std::optional<fs::path> find_upwards(const fs::path& start, const std::string& name) {
  std::error_code ec;
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    const fs::path candidate = dir / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    // The root is its own parent, so the loop would never end without this test.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

bool settable_from_file(std::string_view name) {
  return std::find(k_file_variables.begin(), k_file_variables.end(), name) != k_file_variables.end();
}

// An empty result means the file is acceptable. Files of root pass as well as the user's own; mode
// 0644 passes, 0664 is refused for its group write bit.
std::string untrusted_reason(uid_t owner, mode_t mode, uid_t me) {
  if (owner != me && owner != 0) return "owned by another user (uid " + std::to_string(owner) + ")";
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return {};
}

namespace {

// What opening one candidate found.
struct Candidate {
  enum class Kind { absent, refused, read } kind = Kind::absent;
  std::string text;    // when read
  std::string reason;  // when refused
};

// Opens `path` and checks the file it opened, not the name, so that the file
// cannot be swapped between the check and the read.
Candidate open_candidate(const fs::path& path) {
  Candidate candidate;
  // O_NONBLOCK keeps a FIFO of that name from blocking the open until a writer appears; the type
  // check then rules it out. Any failure to open counts as absent.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return candidate;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return candidate;  // a folder or a device of that name does not count
  }
  candidate.reason = untrusted_reason(info.st_uid, info.st_mode, ::geteuid());
  if (!candidate.reason.empty()) {
    ::close(fd);
    candidate.kind = Candidate::Kind::refused;
    return candidate;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // A fresh Candidate also drops the text gathered by earlier reads, so half a file is never
      // parsed.
      return Candidate{};  // unreadable: ignored like a missing file
    }
    if (n == 0) break;
    candidate.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  candidate.kind = Candidate::Kind::read;
  return candidate;
}

}  // namespace

LoadReport load(const std::string& name) {
  LoadReport report;
  report.name = name;
  std::error_code ec;
  const auto cwd = fs::current_path(ec);
  if (ec) return report;
  std::string text;
  for (fs::path dir = cwd; !dir.empty(); dir = dir.parent_path()) {
    const fs::path path = dir / name;
    auto candidate = open_candidate(path);
    // A refused file is recorded but does not end the search; the parent folders are still tried.
    if (candidate.kind == Candidate::Kind::refused) report.refused.emplace_back(path, std::move(candidate.reason));
    if (candidate.kind == Candidate::Kind::read) {
      report.used = path;
      text = std::move(candidate.text);
      // Only the nearest readable file is used; files further up are not merged in.
      break;
    }
    if (dir == dir.parent_path()) break;
  }
  if (!report.used) return report;
  // ${VAR} sees only the variables a file may set: a file that may point the
  // API anywhere must not copy other variables (tokens, keys) into that URL.
  const auto lookup = [](const std::string& var) -> std::optional<std::string> {
    if (!settable_from_file(var)) return std::nullopt;
    return zelvane_core::env::get(var);
  };
  // Parsing ends before the first variable is set, so the lookup sees the environment as it was
  // before this file. Names defined earlier in the file are found by the parser itself, even those
  // that may not be set.
  const auto result = parse(text, lookup);
  // File order matters for a name given twice. Entries read before a malformed line are applied
  // too.
  for (const auto& [key, value] : result.entries) {
    if (settable_from_file(key)) {
      zelvane_core::env::set(key, value);
    } else if (std::find(report.skipped.begin(), report.skipped.end(), key) == report.skipped.end()) {
      // Each name is listed once, however often the file repeats it.
      report.skipped.push_back(key);
    }
  }
  return report;
}

void log_report(const LoadReport& report) {
  using zelvane_core::log::Level;
  constexpr std::string_view k_label = "zelvane-cli/src/main/dotenv";
  for (const auto& [path, reason] : report.refused) {
    zelvane_core::log::event(Level::debug, "zelvane", k_label, "environment file not used",
                             {{"path", path.string()}, {"reason", reason}});
  }
  if (!report.used || report.skipped.empty()) return;
  std::string names;
  // Only names are joined, as in A,B; the values stay out of the log.
  for (const auto& key : report.skipped) names += (names.empty() ? "" : ",") + key;
  zelvane_core::log::event(Level::debug, "zelvane", k_label, "variables in environment file not applied",
                           {{"path", report.used->string()}, {"names", names}});
}

}  // namespace zelvane_cli::dotenv
