#pragma once
// Fills the configuration record from TOML. A key fills the field of the same
// name; when no field has exactly that name, the field whose name equals it
// without regard to letter case. Keys that match no field are ignored, each
// with a line in cfg.Origin.Warnings naming the nearest field. A value
// of the wrong type is an error naming the source, line, column and key:
// "/etc/veyrun.toml:12:9: key Debug: expected a boolean, found a string".
#include <cstddef>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "service/config/config.h"

namespace veyrun {

using LoadStatus = base::Expected<void, std::string>;

// The largest configuration read, from a file or an S3 object: room for a
// million users (about 280 MB of TOML), and a bound against a device, a
// runaway file or a hostile object being read into memory.
inline constexpr size_t MaxConfigBytes = size_t{512} << 20;

// Decodes TOML text into cfg (fields not in the text keep their values), and
// notes in cfg.Origin a last line without its line break. source names the
// text in errors (a path or URL; left out when empty).
LoadStatus DecodeConfig(std::string_view text, config& cfg, std::string_view source = {});
// Reads the file and decodes it, with its modification time as cfg.Origin.Modified;
// a missing or unreadable file is an error. The file is read once through one
// descriptor; when its size or modification time changed meanwhile (a writer
// still at work), it is read again a second later, and a second change is an
// error.
LoadStatus DecodeConfigFile(const std::string& path, config& cfg);

}  // namespace veyrun
