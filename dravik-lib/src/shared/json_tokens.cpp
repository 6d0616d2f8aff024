// Token recording on top of nlohmann's SAX parser, with input positions.
#include "json_tokens.hpp"

#include <fmt/format.h>

#include <iterator>
#include <memory>

namespace dravik_lib::shared::json_tokens {
namespace {

using zelvane_core::error::Error;
using json = nlohmann::json;

// Walks the input and remembers how far the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Leaves all pointers null; such an iterator may be compared or assigned to, but not
  // dereferenced.
  CountingIterator() = default;
  CountingIterator(const char* position, const char* start, std::size_t* consumed)
      : position_(position), start_(start), consumed_(consumed) {}

  // Reading a character, not stepping past it, is what moves the shared counter. The offset is one
  // past the character: reading the third one sets the counter to 3. Copies share the counter, and
  // it only grows, so rereading an earlier character through a copy does not set it back.
  reference operator*() const {
    const auto offset = static_cast<std::size_t>(position_ - start_) + 1;
    if (offset > *consumed_) *consumed_ = offset;
    return *position_;
  }
  CountingIterator& operator++() {
    ++position_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++position_;
    return copy;
  }
  // Position alone decides, which lets the parser detect the end by comparing with the end
  // iterator, whatever the counter says.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.position_ == b.position_; }

 private:
  const char* position_ = nullptr;
  const char* start_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Receives the parser's events in document order and appends one token for each. Returning false
// from a handler stops the parse; TokenList::read() then tells a syntax error from a refused value
// by whether syntax_error_ is empty.
class Recorder : public nlohmann::json_sax<json> {
 public:
  Recorder(std::string_view text, const std::size_t* consumed, std::vector<Token>* tokens)
      : text_(text), consumed_(consumed), tokens_(tokens) {}

  bool null() override { return scalar(nullptr, false); }
  bool boolean(bool value) override { return scalar(value, false); }
  bool number_integer(number_integer_t value) override { return scalar(value, true); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value, true); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value, true); }
  bool string(string_t& value) override { return scalar(value, false); }
  // Sets no syntax_error_, so a refusal here ends in the "unsupported JSON value" text of read().
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return push(Token::Kind::begin_object, nullptr); }
  bool key(string_t& value) override { return push(Token::Kind::key, value); }
  bool end_object() override { return push(Token::Kind::end_object, nullptr); }
  bool start_array(std::size_t) override { return push(Token::Kind::begin_array, nullptr); }
  bool end_array() override { return push(Token::Kind::end_array, nullptr); }
  // The library's text already carries its own position, so the one passed in is ignored.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_error_ = strip_exception_prefix(ex.what());
    return false;
  }

  const std::string& syntax_error() const { return syntax_error_; }

 private:
  // Structural tokens and keys end with a character of their own, a bracket, brace or closing
  // quote, so the count at the time of the event is already their end.
  bool push(Token::Kind kind, json value) {
    tokens_->push_back({kind, std::move(value), *consumed_});
    return true;
  }
  // A number is only known to be complete once the character after it was read.
  bool scalar(json value, bool is_number) {
    std::size_t end = *consumed_;
    // In "[12,3]" the parser has read 4 characters when it reports 12; the fourth is a comma, so
    // the end becomes 3. When the input is just "12", nothing follows, the last character read is
    // the digit 2, and the end stays at 2.
    if (is_number && end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    tokens_->push_back({Token::Kind::scalar, std::move(value), end});
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::vector<Token>* tokens_;
  std::string syntax_error_;
};

}  // namespace

std::string strip_exception_prefix(const char* what) {
  std::string text = what;
  if (text.starts_with("[json.exception.")) {
    // Without a closing "] " the text is kept whole rather than cut at a guess.
    const auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  // The parser quotes the bytes it last read: they need not be text at all.
  if (const auto quoted = text.find("; last read: "); quoted != std::string::npos) text.erase(quoted);
  return text;
}

// The list keeps a view of the text for error_at(), so the caller's buffer must outlive it. The
// counter is a local: iterators and recorder point to it only during the parse, while the tokens
// hold copies of its value.
error::Result<TokenList> TokenList::read(std::string_view text) {
  TokenList list;
  list.text_ = text;
  std::size_t consumed = 0;
  Recorder recorder(text, &consumed, &list.tokens_);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), text.data(), &consumed);
  bool ok = false;
  try {
    // The last argument makes the parse strict: anything but whitespace after the value is a
    // syntax error.
    ok = json::sax_parse(first, last, &recorder, json::input_format_t::json, true);
  } catch (const json::exception& e) {
    return std::unexpected(Error::json(strip_exception_prefix(e.what())));
  }
  if (!ok) {
    // A syntax error has its own text with a position; a stop without one comes from a handler, so
    // the position is worked out from the characters read so far.
    if (!recorder.syntax_error().empty()) return std::unexpected(Error::json(recorder.syntax_error()));
    return std::unexpected(list.error_at("unsupported JSON value", consumed));
  }
  return list;
}

error::Error TokenList::error_at(const std::string& message, std::size_t offset) const {
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error::json(fmt::format("{} at line {} column {}", message, line, column));
}

std::string TokenList::describe(const Token& token) {
  switch (token.kind) {
    case Token::Kind::begin_object: return "map";
    case Token::Kind::begin_array: return "sequence";
    case Token::Kind::end_object:
    case Token::Kind::end_array: return "end of container";
    case Token::Kind::key: return fmt::format("key {}", token.value.dump());
    case Token::Kind::scalar: break;
  }
  const json& v = token.value;
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.dump());
  // Must come before the is_number() test, which is true for floating point values too.
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_number()) return fmt::format("integer `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
  return "value";
}

}  // namespace dravik_lib::shared::json_tokens
