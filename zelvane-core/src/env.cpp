// The process-wide lock around getenv/setenv.
#include "zelvane_core/env.hpp"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace zelvane_core::env {
namespace {
// Reads and changes of the environment share one reader-writer lock, because a concurrent setenv
// or unsetenv may invalidate the pointer getenv returns; values are copied out while the lock is
// held. set and unset record a variable's value before its first change, and inherited answers
// from that record. A separate one-way flag with its own mutex lets threads block in wait_final
// until mark_final has run.
std::shared_mutex& env_lock() {
  static std::shared_mutex lock;
  return lock;
}

// The first value each changed variable had, recorded under the write lock.
std::map<std::string, std::optional<std::string>>& originals() {
  static std::map<std::string, std::optional<std::string>> values;
  return values;
}

// The caller must hold env_lock exclusively, since this may insert into the shared map. An absent
// variable is stored as nullopt, and later changes leave that entry alone.
void remember_original(const std::string& name) {
  if (originals().contains(name)) return;
  const char* value = std::getenv(name.c_str());
  originals().emplace(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
}

struct Finality {
  std::mutex mutex;
  std::condition_variable changed;
  bool final = false;
};
Finality& finality() {
  static Finality state;
  return state;
}
}  // namespace

void mark_final() {
  auto& state = finality();
  {
    std::lock_guard guard(state.mutex);
    state.final = true;
  }
  state.changed.notify_all();
}

void wait_final() {
  auto& state = finality();
  std::unique_lock guard(state.mutex);
  // The predicate covers spurious wakeups and a mark_final that ran before the wait began.
  state.changed.wait(guard, [&] { return state.final; });
}

std::optional<std::string> get(const std::string& name) {
  std::shared_lock guard(env_lock());
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_unicode(const std::string& name) {
  auto value = get(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void set(const std::string& name, const std::string& value) {
  // A NUL would cut the name short at c_str, and setenv rejects the other two cases. The call then
  // returns silently and records nothing.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return;
  std::unique_lock guard(env_lock());
  remember_original(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
  std::unique_lock guard(env_lock());
  remember_original(name);
  ::unsetenv(name.c_str());
}

std::optional<std::string> inherited(const std::string& name) {
  std::shared_lock guard(env_lock());
  // The entry may itself be nullopt, meaning the variable was absent at first; the current value
  // must not replace that answer.
  if (const auto found = originals().find(name); found != originals().end()) return found->second;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_valid_utf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF. C0 AF decodes to 0x2F, below
    // the two-byte minimum of 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace zelvane_core::env
