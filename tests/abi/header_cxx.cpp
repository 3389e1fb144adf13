// The public header must compile as C++ too, with the same layout.
#include "brenvo.h"

#include <type_traits>

static_assert(std::is_standard_layout_v<brenvo_abi_version_t>);
static_assert(std::is_trivially_copyable_v<brenvo_abi_version_t>);
static_assert(sizeof(BrenvoHandle) == 8);
static_assert(sizeof(BrenvoStatus) == 4);

int main() { return 0; }
