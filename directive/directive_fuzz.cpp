// libFuzzer target for the directive reader (and with it every value type a directive carries).
// Built by scripts/fuzz-json, never by the main tree.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "directive/directive.hpp"
#include "support/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = korvel::directive::deserialize_agent_proxy_directive(text);
  if (!d) {
    (void)d.error().text();
    return 0;
  }
  if (d->target_workload.collect)
    for (const auto& c : *d->target_workload.collect) (void)korvel::directive::collect_request_display(c);
  if (d->edge_functions)
    for (const auto& f : *d->edge_functions) (void)korvel::types::edge_function_display(f);
  (void)korvel::directive::http_inject_filters(d->target_workload.filters);
  return 0;
}
