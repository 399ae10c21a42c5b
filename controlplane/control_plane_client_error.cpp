/*
 * Renders a ControlPlaneClientError in two forms, a sentence for display and a debug form that
 * names the kind with its fields. Both functions switch over kind_ and read just the fields that
 * the factory of that kind fills, so a new kind needs a case in each. add_no_client_context builds
 * a new error instead of editing the old one, which lets a caller that knows its purpose name it
 * in a bare missing-client error.
 */
#include "controlplane/control_plane_client_error.hpp"

#include <fmt/format.h>

#include "support/debug/debug.hpp"

namespace korvel::controlplane {

std::string ControlPlaneClientError::to_string() const {
  switch (kind_) {
    case Kind::BrokenChannel: return "No GetCommands prompt received from server. Assuming channel is broken.";
    case Kind::NoControlPlaneClientAvailable:
      return detail_ ? "No control plane client. " + *detail_ : std::string("No control plane client.");
    case Kind::EmptyCredentialsList: return "The list of requested credentials cannot be empty.";
    case Kind::UnexpectedNumberOfCredentials:
      return fmt::format(
          "Either no Access Policy was matched or the Access Policy failed to provide the requested credential. "
          "Requested {} credentials but received {}.",
          num_requested_, num_returned_);
    case Kind::GrpcTtlHeaderMissing: return "TTL missing from gRPC header of credentials response.";
    // The factories for this kind and for GrpcResponseError always set detail_; the fallback keeps
    // the optional from being dereferenced when empty.
    case Kind::PayloadParseFailure: return "Failed to parse JSON: " + detail_.value_or("");
    // A detail that starts with its own label gives a doubled word, as in "gRPC status status:
    // NotFound, ...", and the tests compare that text exactly.
    case Kind::GrpcResponseError: return "Korvel: Internal error occurred. gRPC status " + detail_.value_or("") + ".";
  }
  // Reached only if kind_ holds no listed enumerator. Without a default case, a compiler can warn
  // when a new kind has no text.
  return {};
}

std::string ControlPlaneClientError::debug() const {
  switch (kind_) {
    case Kind::BrokenChannel: return "BrokenChannel";
    case Kind::NoControlPlaneClientAvailable:
      return debug::Node::tuple("NoControlPlaneClientAvailable", {debug::optional_str(detail_)}).compact();
    case Kind::EmptyCredentialsList: return "EmptyCredentialsList";
    case Kind::UnexpectedNumberOfCredentials:
      return debug::Node::record("UnexpectedNumberOfCredentials",
                                 {{"num_requested", debug::unsigned_number(num_requested_)},
                                  {"num_returned", debug::unsigned_number(num_returned_)}})
          .compact();
    case Kind::GrpcTtlHeaderMissing: return "GrpcTtlHeaderMissing";
    case Kind::PayloadParseFailure:
      return debug::Node::tuple("PayloadParseFailure", {debug::str(detail_.value_or(""))}).compact();
    case Kind::GrpcResponseError:
      return debug::Node::tuple("GrpcResponseError", {debug::str(detail_.value_or(""))}).compact();
  }
  return {};
}

ControlPlaneClientError add_no_client_context(ControlPlaneClientError error, std::string_view context) {
  if (error.kind() != ControlPlaneClientError::Kind::NoControlPlaneClientAvailable) return error;
  // A reference into the by-value parameter, valid until the new error has been built from it.
  const auto& old = error.detail();
  return ControlPlaneClientError::no_control_plane_client(old ? std::string(context) + " " + *old
                                                              : std::string(context));
}

}  // namespace korvel::controlplane
