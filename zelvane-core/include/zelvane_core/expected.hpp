// Helpers for std::expected results: GCC 12 has no and_then/transform, so
// errors are passed up with early returns through these macros.
#pragma once

#include <expected>
#include <utility>

#define ZELVANE_CONCAT_INNER(a, b) a##b
#define ZELVANE_CONCAT(a, b) ZELVANE_CONCAT_INNER(a, b)

// TRY(expr): evaluates an expected<void, E>; on error returns it (converted).
#define TRY(expr)                                                                           \
  do {                                                                                      \
    auto&& zelvane_try_result = (expr);                                                     \
    if (!zelvane_try_result) return std::unexpected(std::move(zelvane_try_result.error())); \
  } while (false)

// TRY_ASSIGN(var, expr): declares `var` from an expected<T, E> or returns the error.
#define TRY_ASSIGN(var, expr)                                                          \
  auto ZELVANE_CONCAT(zelvane_try_, __LINE__) = (expr);                                \
  if (!ZELVANE_CONCAT(zelvane_try_, __LINE__))                                         \
    return std::unexpected(std::move(ZELVANE_CONCAT(zelvane_try_, __LINE__).error())); \
  auto var = std::move(*ZELVANE_CONCAT(zelvane_try_, __LINE__))

// The coroutine forms of the two macros above.
#define CO_TRY(expr)                                                                           \
  do {                                                                                         \
    auto&& zelvane_try_result = (expr);                                                        \
    if (!zelvane_try_result) co_return std::unexpected(std::move(zelvane_try_result.error())); \
  } while (false)

#define CO_TRY_ASSIGN(var, expr)                                                          \
  auto ZELVANE_CONCAT(zelvane_try_, __LINE__) = (expr);                                   \
  if (!ZELVANE_CONCAT(zelvane_try_, __LINE__))                                            \
    co_return std::unexpected(std::move(ZELVANE_CONCAT(zelvane_try_, __LINE__).error())); \
  auto var = std::move(*ZELVANE_CONCAT(zelvane_try_, __LINE__))
