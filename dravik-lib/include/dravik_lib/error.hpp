// The tunnel client's error: a core error, displayed exactly as it.
#pragma once

#include <expected>

#include "zelvane_core/error.hpp"

namespace dravik_lib::error {

class Error {
 public:
  Error(zelvane_core::error::Error core) : core_(std::move(core)) {}  // NOLINT: converts implicitly

  const zelvane_core::error::Error& core() const { return core_; }
  std::string display() const { return core_.display(); }
  std::string debug() const { return core_.debug(); }

 private:
  zelvane_core::error::Error core_;
};

// The result of every fallible tunnel operation.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace dravik_lib::error
