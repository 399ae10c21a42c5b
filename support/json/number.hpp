#pragma once
// The text of a floating-point number in JSON output and in reader messages: the shortest digits
// that read back to the same value, laid out as 1.5, 300.0, 0.001, 1e20, 1.5e-7.

#include <string>

namespace korvel::json {

std::string format_f64(double v);

}  // namespace korvel::json
