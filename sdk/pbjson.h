// The JSON form in which the service hands platform records to its own
// clients (for example an application record inside an HTTP answer).
//
// It is not the Protocol Buffers JSON mapping: members use the schema field
// names in declaration order; fields at their implicit zero, empty lists and
// maps, and absent optional or message fields are left out, while a present
// optional field is written even when zero; enumerations are numbers; 64-bit
// integers stay exact JSON numbers; map keys are sorted by their text. The
// result is a value, so the one JSON writer of the project escapes it once.
#pragma once

#include <google/protobuf/message.h>

#include "base/json.h"

namespace pf::sdk {

Json MessageToJson(const google::protobuf::Message& msg);

}  // namespace pf::sdk
