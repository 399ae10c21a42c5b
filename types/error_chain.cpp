/*
 * Delegates to the error's own chain_text with "; " as the separator.
 */
#include "types/error_chain.hpp"

namespace korvel::types {

std::string format_error_chain(const Error& error) { return error.chain_text("; "); }

}  // namespace korvel::types
