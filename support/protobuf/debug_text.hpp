#pragma once
// Quoted texts as debug forms show them: "a\"b\n" with \", \\, \n, \r, \t, \0 and \u{hex} for other
// characters that do not print. Invalid UTF-8 bytes are shown as \x{hex} so nothing raw leaks out.

#include <string>
#include <string_view>

namespace korvel::protobuf {

std::string debug_quoted(std::string_view text);

}  // namespace korvel::protobuf
