// The account API client's error: one free-text variant.
#pragma once

#include <string>

namespace api_client::error {

class Error {
 public:
  static Error other(std::string text) { return Error(std::move(text)); }

  const std::string& text() const { return text_; }
  // "An unexpected error occurred: " + text.
  std::string display() const { return "An unexpected error occurred: " + text_; }
  // Other("...").
  std::string debug() const;

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace api_client::error
