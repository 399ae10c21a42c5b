// libFuzzer target for what the control plane sends back: every reply decoder of korvel.EdgeCommander
// and the gRPC reply reading (framing, statuses, trailers) over arbitrary bytes in arbitrary pieces.
// Built by scripts/fuzz-protocol, never by the main tree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "controlplane/protocol/edge_commander.hpp"
#include "support/grpc/call_reply.hpp"

namespace {

using namespace korvel;

template <typename M>
void decode(std::string_view bytes) {
  auto m = M::decode(bytes);
  if (m) {
    (void)m->debug();
  } else {
    (void)m.error().to_string();
  }
}

void reply(std::string_view data) {
  if (data.size() < 3) return;
  // First byte: HTTP status choice and piece size; second: whether trailers come; the rest: the body.
  const int statuses[] = {200, 404, 503, 400};
  grpc::CallReply r(64 * 1024);
  const auto control = static_cast<unsigned char>(data[0]);
  grpc::Metadata head;
  if (control & 0x40) head.append("grpc-status", std::string(1, data[1]));
  if (control & 0x80) head.append("grpc-encoding", "gzip");
  r.on_head(statuses[control & 3], head);
  const std::size_t piece = 1 + ((control >> 2) & 0x0F);
  std::string_view body = data.substr(2);
  for (std::size_t i = 0; i < body.size(); i += piece) r.on_data(body.substr(i, piece));
  grpc::Metadata trailers;
  trailers.append("grpc-status", std::string(1, data[1]));
  trailers.append("grpc-message", std::string(body.substr(0, 8)));
  trailers.append("grpc-status-details-bin", std::string(body.substr(0, 8)));
  if (data[1] & 1) r.on_trailers(trailers);
  r.on_close(/*failure=*/std::nullopt);
  auto out = grpc::read_unary_reply<controlplane::protocol::AssignedServerWorkloadsResponse>(r);
  if (!out) (void)out.error().chain_text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace korvel::controlplane::protocol;
  decode<CommandResponse>(bytes);
  decode<ConfigurationResponse>(bytes);
  decode<PolicyResponse>(bytes);
  decode<CredentialsResponse>(bytes);
  decode<CertificateResponse>(bytes);
  decode<EventResponse>(bytes);
  decode<AssignedServerWorkloadsResponse>(bytes);
  reply(bytes);
  return 0;
}
