// Equality of JSON documents that == does not give: number kinds and float bit patterns told
// apart, member order compared.
#pragma once

#include "common/json.h"

namespace kestrom::testing {

bool StrictEqual(const Json& a, const Json& b);

}  // namespace kestrom::testing
