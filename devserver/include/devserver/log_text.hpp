// Text from visitors made safe for the devserver's line-oriented logs.
#pragma once

#include <string>
#include <string_view>

namespace devserver {

// `text` with every byte outside printable ASCII written as \xNN and each
// backslash doubled, so that no visitor can end a log line or forge another.
std::string log_escape(std::string_view text);

}  // namespace devserver
