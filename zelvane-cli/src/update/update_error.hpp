// The error of the self-update facility: a kind shown as a prefix, and a text.
#pragma once

#include <string>

namespace zelvane_cli::update {

struct UpdateError {
  enum class Kind { Update, Network, Release, Config, Io, Json, SemVer, ArchiveNotEnabled };
  Kind kind;
  std::string text;

  // The kind's prefix and the text, e.g. "UpdateError: Update aborted".
  std::string display() const {
    switch (kind) {
      case Kind::Update: return "UpdateError: " + text;
      case Kind::Network: return "NetworkError: " + text;
      case Kind::Release: return "ReleaseError: " + text;
      case Kind::Config: return "ConfigError: " + text;
      case Kind::Io: return "IoError: " + text;
      case Kind::Json: return "JsonError: " + text;
      case Kind::SemVer: return "SemVerError: " + text;
      case Kind::ArchiveNotEnabled: return "ArchiveNotEnabled: " + text;
    }
    return text;
  }
};

}  // namespace zelvane_cli::update
