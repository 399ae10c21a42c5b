/*
 * Keeps one process-wide header value behind a mutex; the setter checks the text before it locks
 * and stores, and readers get a copy.
 */
#include "types/shared_user_agent.hpp"

#include <mutex>

#include "support/runtime/runtime.hpp"

namespace korvel::types {
namespace {

struct Shared {
  std::mutex mu;
  UserAgentValue value;
};

Shared& init_shared_user_agent() {
  // Built once on first use and never deleted, so code that runs during process exit can still
  // reach it.
  static Shared* shared = new Shared{{}, {"Korvel/" + std::string(kProgramVersion), false}};
  return *shared;
}

bool valid_header_value(std::string_view text) {
  // As unsigned char, bytes from 0x80 up pass the >= 0x20 test.
  for (unsigned char c : text)
    if (!(c == '\t' || (c >= 0x20 && c != 0x7F))) return false;
  return true;
}

}  // namespace

void set_shared_user_agent(std::string_view name, std::string_view version) {
  std::string text = std::string(name) + "/" + std::string(version);
  if (!valid_header_value(text)) runtime::internal_failure("Failure to interpret as an HTTP header value.");
  auto& shared = init_shared_user_agent();
  std::lock_guard lock(shared.mu);
  shared.value = UserAgentValue{std::move(text), false};
}

UserAgentValue get_shared_user_agent() {
  auto& shared = init_shared_user_agent();
  std::lock_guard lock(shared.mu);
  return shared.value;
}

}  // namespace korvel::types
