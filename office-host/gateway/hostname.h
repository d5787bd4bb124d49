#pragma once
// The computer's host name as the gateway calls send it.

#include <string>

namespace qva {

// The DNS host name of this computer (without the domain); empty when it cannot be read.
std::string hostName();

}  // namespace qva
