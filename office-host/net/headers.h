#pragma once
// Request headers as the net layer takes them, and the rules that keep their values out of texts.

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace qva::net {

// Name and value pairs, sent in this order; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// "Name: value" lines joined with '\n', as the shim reads them. A name must be an HTTP token and
// a value must hold no control characters but tab; errors name the header, never its value.
Result<std::string> joinHeaders(const Headers& headers);

// `text` with every header value in it (and every long word of one, such as the token after
// "Bearer") replaced by "[redacted]", so that an error text cannot carry a secret.
std::string redactHeaderValues(std::string text, const Headers& headers);

}  // namespace qva::net
