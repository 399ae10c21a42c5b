#pragma once
// The AWS signature values of HTTP injection settings: all three must still be variables; they are
// looked up together, asked of the control plane together (edge-function names included), and
// filled in the order access key id, secret access key, session token.

#include "credential_resolver/credentials/credentials.hpp"
#include "types/signature.hpp"

namespace korvel::credential_resolver {

[[nodiscard]]
Result<void> resolve_signature_variables(types::AwsSignature& signature, const ResolutionInputs& inputs,
                                         const caching::CollectedData& collected_data);

}  // namespace korvel::credential_resolver
