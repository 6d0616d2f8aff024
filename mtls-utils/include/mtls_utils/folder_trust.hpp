// The application folder as an earlier release may have left it: repaired
// when it is ours, refused when another user owns or can change it.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace mtls_utils::folder_trust {

// Checks the application folder, its `certs` folder and every domain folder,
// and the files the program reads from them. Each that the current user owns
// gets its mode: 0700 for folders, 0600 for private.key and the application
// folder's `secrets` (the session module names its own file), 0644 for ca.pem
// and cert.pem. One owned by another user, or writable by others when its
// mode cannot be changed, is refused with a text naming its path. A folder
// that does not exist yet is fine.
std::expected<void, std::string> secure_app_folder(const std::filesystem::path& app_dir,
                                                   std::span<const std::string_view> secrets);

// The same for the application folder of the path rule; nothing to do when
// the configuration folder cannot be determined.
std::expected<void, std::string> secure_app_folder(std::span<const std::string_view> secrets);

}  // namespace mtls_utils::folder_trust
