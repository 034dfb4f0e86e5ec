#include "service/config/config_load.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include "base/ascii.h"
#include "service/config/flat_toml.h"
#include "logging/logging.h"
#include "service/config/config_check.h"
#include "service/config/nearest_name.h"
#include "service/config/user_credentials_check.h"

namespace veyrun {

namespace {

using Status = LoadStatus;

// "PATH:LINE:COLUMN", the form editors and compilers use, so an operator can jump to it.
std::string where(const toml::source_region& src) {
  const std::string position = fmt::format("{}:{}", src.begin.line, src.begin.column);
  return src.path && !src.path->empty() ? *src.path + ":" + position : position;
}

std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

Status typeError(std::string_view key, const toml::node& node, std::string_view want) {
  return tl::unexpected(fmt::format("{}: key {}: expected {}, found {}", where(node.source()), key,
                                    want, typeName(node.type())));
}

Status readValue(std::string_view key, const toml::node& node, std::string& out) {
  auto v = node.as_string();
  if (!v) return typeError(key, node, "a string");
  out = v->get();
  return {};
}

Status readValue(std::string_view key, const toml::node& node, bool& out) {
  auto v = node.as_boolean();
  if (!v) return typeError(key, node, "a boolean");
  out = v->get();
  return {};
}

Status readValue(std::string_view key, const toml::node& node, int64_t& out) {
  auto v = node.as_integer();
  if (!v) return typeError(key, node, "an integer");
  out = v->get();
  return {};
}

Status readValue(std::string_view key, const toml::node& node, uint64_t& out) {
  auto v = node.as_integer();
  if (!v || v->get() <= 0) return typeError(key, node, "a positive integer");
  out = static_cast<uint64_t>(v->get());
  return {};
}

// A count where 0 means none (and so turns a check off).
Status readValue(std::string_view key, const toml::node& node, uint32_t& out) {
  auto v = node.as_integer();
  if (!v || v->get() < 0 || v->get() > int64_t{UINT32_MAX})
    return typeError(key, node, "an integer from 0 to 4294967295");
  out = static_cast<uint32_t>(v->get());
  return {};
}

// Durations are whole seconds; 0 is allowed (it turns a time-out off). Past 30
// days a value is a slip, and far past it the deadlines computed from it overflow.
constexpr int64_t maxSeconds = 30 * 24 * 3600;
Status readValue(std::string_view key, const toml::node& node, std::chrono::seconds& out) {
  auto v = node.as_integer();
  if (!v || v->get() < 0 || v->get() > maxSeconds)
    return typeError(key, node, "a number of seconds from 0 to 2592000 (30 days)");
  out = std::chrono::seconds(v->get());
  return {};
}

// An array of tables (AppPasswords); defined with its fields below.
Status readValue(std::string_view key, const toml::node& node, configAppPassword& out);

Status readValue(std::string_view key, const toml::node& node, net::TLSVersion& out) {
  auto v = node.as_string();
  if (v && v->get() == "1.2") {
    out = net::TLSVersion::TLS12;
  } else if (v && v->get() == "1.3") {
    out = net::TLSVersion::TLS13;
  } else {
    const std::string found = v ? fmt::format("{:?}", v->get()) : std::string(typeName(node.type()));
    return tl::unexpected(
        fmt::format("{}: key {}: expected \"1.2\" or \"1.3\", found {}", where(node.source()), key, found));
  }
  return {};
}

template <class T>
Status readValue(std::string_view key, const toml::node& node, std::vector<T>& out) {
  auto arr = node.as_array();
  if (!arr) return typeError(key, node, "an array");
  std::vector<T> values;
  values.reserve(arr->size());
  for (const toml::node& item : *arr) {
    T value{};
    if (auto st = readValue(key, item, value); !st) return st;
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return {};
}

// One settable field of a record.
template <class Record>
struct Field {
  std::string_view name;
  std::function<Status(std::string_view key, const toml::node&, Record&)> read;
};

template <class Record, class T>
Field<Record> field(std::string_view name, T Record::*member) {
  return {name, [member](std::string_view key, const toml::node& node, Record& rec) {
            return readValue(key, node, rec.*member);
          }};
}

// One string, or an array of them: a single address is written without brackets.
template <class Record>
Field<Record> stringOrList(std::string_view name, std::vector<std::string> Record::*member) {
  return {name, [member](std::string_view key, const toml::node& node, Record& rec) -> Status {
            if (auto v = node.as_string()) {
              rec.*member = {v->get()};
              return {};
            }
            if (!node.is_array()) return typeError(key, node, "a string or an array of strings");
            return readValue(key, node, rec.*member);
          }};
}

template <class Record>
const Field<Record>* matchField(const std::vector<Field<Record>>& fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.name == key) return &f;
  for (const auto& f : fields)
    if (base::EqualFoldASCII(f.name, key)) return &f;
  return nullptr;
}

// A key no field takes is left out, but said once, with the name it most
// likely meant: a mistyped key is otherwise a setting silently not made.
// within: the table it is in ("[[Users]] #3"); empty at the top.
template <class Record>
void warnUnknown(const toml::key& key, const toml::node& node, std::string_view within,
                 const std::vector<Field<Record>>& fields, std::vector<std::string>& warnings) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  const std::string_view open = node.is_table() ? "[" : node.is_array_of_tables() ? "[[" : "";
  const std::string_view close = open == "[" ? "]" : open == "[[" ? "]]" : "";
  std::string text = fmt::format("{}: unknown {} {}{}{}", where(key.source()), open.empty() ? "key" : "table",
                                 open, key.str(), close);
  if (!within.empty()) text += fmt::format(" in {}", within);
  if (auto nearest = NearestName(key.str(), names))
    text += fmt::format("; did you mean {}{}{}?", open, *nearest, close);
  else
    text += fmt::format("; known here: {}", fmt::join(names, ", "));
  AddWarning(warnings, std::move(text));
}

template <class Record>
Status readTable(std::string_view key, const toml::node& node, const std::vector<Field<Record>>& fields,
                 Record& rec, std::string_view within, std::vector<std::string>& warnings) {
  auto table = node.as_table();
  if (!table) return typeError(key, node, "a table");
  for (auto&& [k, v] : *table) {
    if (const Field<Record>* f = matchField(fields, k.str())) {
      if (auto st = f->read(k.str(), v, rec); !st) return st;
    } else {
      warnUnknown(k, v, within, fields, warnings);
    }
  }
  return {};
}

const std::vector<Field<configAPI>>& apiFields() {
  static const std::vector<Field<configAPI>> fields = {
      field("Cert", &configAPI::Cert),       field("Enabled", &configAPI::Enabled),
      field("Key", &configAPI::Key),         field("Listen", &configAPI::Listen),
      field("SecretToken", &configAPI::SecretToken), field("TLS", &configAPI::TLS),
      field("HealthCheckOpen", &configAPI::HealthCheckOpen),
      field("MetricsOpen", &configAPI::MetricsOpen),
  };
  return fields;
}

const std::vector<Field<configBackend>>& backendFields() {
  static const std::vector<Field<configBackend>> fields = {
      field("BaseDN", &configBackend::BaseDN),     field("Datastore", &configBackend::Datastore),
      field("Insecure", &configBackend::Insecure), field("Servers", &configBackend::Servers),
      field("ConnectTimeout", &configBackend::ConnectTimeout),
      field("OperationTimeout", &configBackend::OperationTimeout),
      field("MaxSearchBytes", &configBackend::MaxSearchBytes),
      field("Reload", &configBackend::Reload),
  };
  return fields;
}

const std::vector<Field<configFrontend>>& frontendFields() {
  static const std::vector<Field<configFrontend>> fields = {
      field("AllowedBaseDNs", &configFrontend::AllowedBaseDNs),
      field("Cert", &configFrontend::Cert),
      field("Key", &configFrontend::Key),
      field("Listen", &configFrontend::Listen),
      field("TLS", &configFrontend::TLS),
      field("MaxMessageSize", &configFrontend::MaxMessageSize),
      field("MaxMessageSizeBeforeBind", &configFrontend::MaxMessageSizeBeforeBind),
      field("MessageTimeout", &configFrontend::MessageTimeout),
      field("HandshakeTimeout", &configFrontend::HandshakeTimeout),
      field("IdleTimeout", &configFrontend::IdleTimeout),
      field("BoundIdleTimeout", &configFrontend::BoundIdleTimeout),
      field("MaxConnections", &configFrontend::MaxConnections),
      field("RequireTLS", &configFrontend::RequireTLS),
      field("MaxBindFailures", &configFrontend::MaxBindFailures),
      field("BindFailureWindow", &configFrontend::BindFailureWindow),
      field("TLSMinVersion", &configFrontend::TLSMinVersion),
  };
  return fields;
}

const std::vector<Field<configAppPassword>>& appPasswordFields() {
  static const std::vector<Field<configAppPassword>> fields = {
      field("Name", &configAppPassword::Name),
      field("PassHash", &configAppPassword::PassHash),
  };
  return fields;
}

Status readValue(std::string_view key, const toml::node& node, configAppPassword& out) {
  // A field reader has no way to the load's warnings: a stray key here goes unmentioned.
  std::vector<std::string> unmentioned;
  return readTable(key, node, appPasswordFields(), out, "AppPasswords", unmentioned);
}

const std::vector<Field<configUser>>& userFields() {
  static const std::vector<Field<configUser>> fields = {
      field("Name", &configUser::Name),
      field("OtherGroups", &configUser::OtherGroups),
      field("PassSHA256", &configUser::PassSHA256),
      field("PrimaryGroup", &configUser::PrimaryGroup),
      field("SSHKeys", &configUser::SSHKeys),
      field("UnixID", &configUser::UnixID),
      stringOrList("Mail", &configUser::Mail),
      field("GivenName", &configUser::GivenName),
      field("SN", &configUser::SN),
      field("DisplayName", &configUser::DisplayName),
      field("LoginShell", &configUser::LoginShell),
      field("HomeDirectory", &configUser::HomeDirectory),
      field("Disabled", &configUser::Disabled),
      field("Service", &configUser::Service),
      field("PassHash", &configUser::PassHash),
      field("AppPasswords", &configUser::AppPasswords),
      field("TOTPSecret", &configUser::TOTPSecret),
  };
  return fields;
}

const std::vector<Field<configGroup>>& groupFields() {
  static const std::vector<Field<configGroup>> fields = {
      field("Name", &configGroup::Name),
      field("UnixID", &configGroup::UnixID),
      field("MemberGroups", &configGroup::MemberGroups),
  };
  return fields;
}

// "PATH:LINE:COLUMN" of a key of the table (in any letter case, as keys are
// matched), else of the table itself.
std::string whereKey(const toml::table& table, std::string_view key, size_t item = SIZE_MAX) {
  for (auto&& [k, v] : table) {
    if (!base::EqualFoldASCII(k.str(), key)) continue;
    if (auto arr = v.as_array(); arr && item < arr->size()) return where((*arr)[item].source());
    return where(v.source());
  }
  return where(table.source());
}

// Every hash and secret of a user read now, so that a bad one stops the load
// at its place rather than leaving a user who cannot bind.
Status checkUser(const toml::table& table, const configUser& user) {
  auto checked = CheckUserCredentials(user);
  if (checked) return {};
  const CredentialFault& fault = checked.error();
  return tl::unexpected(fmt::format("{}: user {}: {}", whereKey(table, fault.Key, fault.Item), user.Name, fault.Text));
}

// [[Users]] and [[Groups]]: an array of tables, one record per table in file order.
template <class Record>
Field<config> tableList(std::string_view name, std::vector<Record> config::*member,
                        const std::vector<Field<Record>>& (*fields)()) {
  return {name, [member, fields](std::string_view key, const toml::node& node, config& cfg) -> Status {
            auto arr = node.as_array();
            if (!arr) return typeError(key, node, "an array of tables");
            std::vector<Record> records;
            records.reserve(arr->size());
            for (const toml::node& item : *arr) {
              Record rec{};
              const std::string within = fmt::format("[[{}]] #{}", key, records.size() + 1);
              if (auto st = readTable(key, item, fields(), rec, within, cfg.Origin.Warnings); !st) return st;
              if constexpr (std::is_same_v<Record, configUser>)
                if (auto st = checkUser(*item.as_table(), rec); !st) return st;
              records.push_back(std::move(rec));
            }
            cfg.*member = std::move(records);
            return {};
          }};
}

template <class Record>
Field<config> section(std::string_view name, Record config::*member,
                      const std::vector<Field<Record>>& (*fields)()) {
  return {name, [member, fields](std::string_view key, const toml::node& node, config& cfg) {
            return readTable(key, node, fields(), cfg.*member, fmt::format("[{}]", key), cfg.Origin.Warnings);
          }};
}

const std::vector<Field<config>>& topFields() {
  static const std::vector<Field<config>> fields = {
      section("API", &config::API, apiFields),
      section("Backend", &config::Backend, backendFields),
      field("Debug", &config::Debug),
      section("Frontend", &config::Frontend, frontendFields),
      tableList("Groups", &config::Groups, groupFields),
      field("Syslog", &config::Syslog),
      tableList("Users", &config::Users, userFields),
      field("ConfigFile", &config::ConfigFile),
      field("AwsAccessKeyId", &config::AwsAccessKeyId),
      field("AwsSecretAccessKey", &config::AwsSecretAccessKey),
      field("AwsRegion", &config::AwsRegion),
  };
  return fields;
}

// The keys after one header of the plain subset (flat_toml.h), read into one
// record by its fields. A field named twice (by keys that differ in letter
// case) goes to the full parse, which applies them in its own order, and so
// does a key no field takes, which the full parse warns of where it is.
class flatTarget {
 public:
  template <class Record>
  flatTarget(Record& rec, const std::vector<Field<Record>>& fields)
      : read_([&rec, &fields, seen = std::vector<const void*>()](std::string_view key,
                                                                  const toml::node& value) mutable {
          const Field<Record>* f = matchField(fields, key);
          if (!f || std::find(seen.begin(), seen.end(), f) != seen.end()) return false;
          seen.push_back(f);
          return f->read(key, value, rec).has_value();
        }) {}

  [[nodiscard]] bool Key(std::string_view key, const toml::node& value) { return read_(key, value); }

 private:
  std::function<bool(std::string_view, const toml::node&)> read_;
};

struct flatSection {
  std::string_view name;        // as in topFields()
  void (*clear)(config&);       // a list (one record per [[name]]) replaces the one before; null for a table
  flatTarget (*target)(config&);
};
const flatSection flatSections[] = {
    {"API", nullptr, [](config& c) { return flatTarget(c.API, apiFields()); }},
    {"Backend", nullptr, [](config& c) { return flatTarget(c.Backend, backendFields()); }},
    {"Frontend", nullptr, [](config& c) { return flatTarget(c.Frontend, frontendFields()); }},
    {"Groups", [](config& c) { c.Groups.clear(); },
     [](config& c) { return flatTarget(c.Groups.emplace_back(), groupFields()); }},
    {"Users", [](config& c) { c.Users.clear(); },
     [](config& c) { return flatTarget(c.Users.emplace_back(), userFields()); }},
};

// The text read into cfg without a document, when it is in the plain subset
// and every value has the type its setting takes; false leaves cfg half-filled.
bool decodeFlat(std::string_view text, config& cfg) {
  flatTarget current(cfg, topFields());
  // Each top-level setting is filled by one name only, as one kind of table.
  std::vector<std::pair<const Field<config>*, std::string_view>> named;
  auto table = [&](std::string_view name, bool list) {
    const Field<config>* f = matchField(topFields(), name);
    if (!f) return false;
    auto before = std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == f; });
    if (before != named.end() && (before->second != name || !list)) return false;
    const flatSection* section = std::find_if(std::begin(flatSections), std::end(flatSections),
                                              [&](const flatSection& s) { return s.name == f->name; });
    if (section == std::end(flatSections) || (section->clear != nullptr) != list) return false;
    if (before == named.end()) {
      named.emplace_back(f, name);
      if (list) section->clear(cfg);
    }
    current = section->target(cfg);
    return true;
  };
  // A key before any header that names a table's setting fails to read.
  auto key = [&](std::string_view k, const toml::node& value) { return current.Key(k, value); };
  // A user whose credentials fail their check is the full parse's, which says where.
  return ReadFlatTOML(text, {table, key}) &&
         std::all_of(cfg.Users.begin(), cfg.Users.end(),
                     [](const configUser& u) { return CheckUserCredentials(u).has_value(); });
}

}  // namespace

LoadStatus DecodeConfig(std::string_view text, config& cfg, std::string_view source) {
  cfg.Origin.EndsMidLine = !text.empty() && text.back() != '\n';
  // Large configurations are written in the plain subset: read without a
  // document, in a fraction of the time and memory. Anything else, and every
  // error, is the full parser's.
  if (config flat = cfg; decodeFlat(text, flat)) {
    cfg = std::move(flat);
    return {};
  }
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& err) {
    return tl::unexpected(fmt::format("{}: {}", where(err.source()), err.description()));
  }
  return readTable("", root, topFields(), cfg, "", cfg.Origin.Warnings);
}

namespace {

// What fstat says of the file, as far as a change while it is read shows.
struct fileState {
  off_t size = 0;
  timespec modified{};
  bool operator==(const fileState& o) const {
    return size == o.size && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

std::optional<fileState> stateOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return fileState{st.st_size, st.st_mtim};
}

// The whole text through one descriptor, and whether the file stayed as it was
// while it was read (a writer still at work leaves a text cut anywhere).
struct fileText {
  std::string text;
  fileState state;
  bool steady = false;
};

// Closed on every way out of readOnce.
struct openFile {
  int fd;
  ~openFile() { ::close(fd); }
};

base::Expected<fileText, std::string> readOnce(const std::string& path) {
  const openFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return tl::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  auto fail = [&path](int err) { return tl::unexpected(fmt::format("read {}: {}", path, std::strerror(err))); };
  const std::optional<fileState> before = stateOf(file.fd);
  if (!before) return fail(errno);
  fileText out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
    if (out.text.size() > MaxConfigBytes)
      return tl::unexpected(fmt::format("read {}: file larger than {} bytes", path, MaxConfigBytes));
  }
  const std::optional<fileState> after = stateOf(file.fd);
  out.state = *before;
  out.steady = after && *after == *before && static_cast<off_t>(out.text.size()) == before->size;
  return out;
}

// A file that changed while it was read gets this long to be written out.
constexpr auto rereadAfter = std::chrono::seconds(1);

}  // namespace

LoadStatus DecodeConfigFile(const std::string& path, config& cfg) {
  auto read = readOnce(path);
  if (read && !read->steady) {
    log.Notice("{} changed while it was read; reading it again in {} s", path, rereadAfter.count());
    std::this_thread::sleep_for(rereadAfter);
    read = readOnce(path);
    if (read && !read->steady)
      return tl::unexpected(fmt::format("read {}: the file changed while it was read, twice a second apart; "
                                        "is it still being written?", path));
  }
  if (!read) return tl::unexpected(read.error());
  cfg.Origin.Modified = std::chrono::system_clock::time_point(std::chrono::seconds(read->state.modified.tv_sec));
  return DecodeConfig(read->text, cfg, path);
}

}  // namespace veyrun
