#pragma once
// Buffers of digest inputs that may hold a password or a value derived from it:
// built in wiped storage so no copy of the secret outlives its use.

#include <initializer_list>

#include "base/bytes.h"
#include "base/secret.h"

namespace brenvo::auth::secret {

// The pieces joined with ':' into one exactly sized buffer (sum of the lengths
// plus one colon between each two pieces). Three to six pieces.
SecretBytes join(std::initializer_list<ByteView> pieces);

}  // namespace brenvo::auth::secret
