#pragma once
// Fills the configuration record from TOML. A key fills the field of the same
// name; when no field has exactly that name, the field whose name equals it
// without regard to letter case. Keys that match no field are ignored. A value
// of the wrong type is an error naming the key, its line and its column.
#include <string>
#include <string_view>

#include "base/expected.h"
#include "service/config.h"

namespace veyrun {

using LoadStatus = base::Expected<void, std::string>;

// Decodes TOML text into cfg (fields not in the text keep their values).
LoadStatus DecodeConfig(std::string_view text, config& cfg);
// Reads the file and decodes it; a missing or unreadable file is an error.
LoadStatus DecodeConfigFile(const std::string& path, config& cfg);

}  // namespace veyrun
