// The dotenv grammar and the upward file search.
#include "zelvane_cli/dotenv.hpp"

#include <cctype>

#include "zelvane_core/env.hpp"
#include "zelvane_core/files.hpp"

namespace zelvane_cli::dotenv {
namespace fs = std::filesystem;
namespace {

class Parser {
 public:
  Parser(const std::string& text, const Lookup& lookup) : text_(text), lookup_(lookup) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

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
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return lookup_ ? lookup_(name) : std::nullopt;
  }

  // Expands $VAR and ${VAR} in `raw`; false on an unclosed ${.
  bool substitute(const std::string& raw, const std::vector<std::pair<std::string, std::string>>& earlier,
                  std::string& out) const {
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
        size_t j = i + 1;
        while (j < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[j])) || raw[j] == '_')) ++j;
        name = raw.substr(i + 1, j - i - 1);
        i = j - 1;
      } else {
        out += raw[i];
        continue;
      }
      auto value = lookup(name, earlier);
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
            default:
              raw += '\\';
              raw += e;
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

ParseResult parse(const std::string& text, const Lookup& lookup) { return Parser(text, lookup).run(); }

std::optional<fs::path> find_upwards(const fs::path& start, const std::string& name) {
  std::error_code ec;
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    const fs::path candidate = dir / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

void load(const std::string& name) {
  std::error_code ec;
  const auto cwd = fs::current_path(ec);
  if (ec) return;
  const auto path = find_upwards(cwd, name);
  if (!path) return;
  auto text = zelvane_core::files::read_file(*path);
  if (!text) return;
  const auto result = parse(*text, [](const std::string& var) { return zelvane_core::env::get(var); });
  for (const auto& [key, value] : result.entries) zelvane_core::env::set(key, value);
}

}  // namespace zelvane_cli::dotenv
