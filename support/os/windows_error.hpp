#pragma once
// Windows error codes the host-fact readers meet, and their display texts.

#include <cstdint>
#include <string>

namespace korvel::os {

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorBadFileType = 222;

// The system's message for `code` ("Access is denied."), as FormatMessage words it.
std::string windows_error_message(std::uint32_t code);
// The message of a Windows error code followed by " (os error <code>)".
std::string windows_error_text(std::uint32_t code);

}  // namespace korvel::os
