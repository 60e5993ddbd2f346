// Indented JSON the way Go's encoding/json writes it (MarshalIndent), with
// "<", ">" and "&" escaped.
#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace tailsim {

std::string indentJSON(const boost::json::value& v, const std::string& indent);

}  // namespace tailsim
