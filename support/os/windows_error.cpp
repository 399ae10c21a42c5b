/*
 * Turns a Windows error code into fixed English text with a switch, so the wording depends on no
 * system call or locale. The longer form is built on the short one and adds the code in decimal.
 */
#include "support/os/windows_error.hpp"

#include <fmt/format.h>

namespace korvel::os {

std::string windows_error_message(std::uint32_t code) {
  switch (code) {
    case 1: return "Incorrect function.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 8: return "Not enough memory resources are available to process this command.";
    case kErrorInvalidData: return "The data is invalid.";
    case 87: return "The parameter is incorrect.";
    case kErrorBadFileType: return "The file type being saved or retrieved has been blocked.";
    case kErrorMoreData: return "More data is available.";
    case 1010: return "The configuration registry key is invalid.";
    case 1015: return "The registry is corrupted.";
    // A code with no case is still identifiable: 50 gives "Unknown error (0x32)", and
    // windows_error_text appends " (os error 50)".
    default: return fmt::format("Unknown error (0x{:x})", code);
  }
}

std::string windows_error_text(std::uint32_t code) {
  return fmt::format("{} (os error {})", windows_error_message(code), code);
}

}  // namespace korvel::os
