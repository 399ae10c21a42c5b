/*
 * Follows the cause pointers from an error to the innermost one, gathering the texts as a list or
 * as one joined string.
 */
#include "support/error/error.hpp"

namespace korvel {

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

std::string Error::chain_text(std::string_view separator) const {
  std::string out;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e != this) out += separator;
    out += e->message();
  }
  return out;
}

}  // namespace korvel
