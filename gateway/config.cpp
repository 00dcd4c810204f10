/*
 * Turns a TOML file into a Config, stopping at the first error with a ConfigError whose one line
 * gives the path, the line where known, and the key. load_config reads and parses the file, then
 * passes each table to its section function, which refuses unknown keys before it reads the known
 * ones through text, integer and secret. They share one Place, which throws the errors and adds
 * warnings to the Config being built. Gateway settings are read before MQTT, and MQTT before the
 * modules, because each later step uses the earlier result.
 */
#include "gateway/config.h"

#include "gateway/topics.h"
#include "session/answer_policy.h"
#include "text/secret_file.h"
#include "text/utf8.h"

#include <toml++/toml.h>

#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unistd.h>

namespace tavrix::gateway {
namespace {

// Where an error or a warning is and what it concerns, for its one line.
class Place {
public:
    Place(const std::string& path, std::vector<std::string>& warnings) : path_(path), warnings_(warnings) {}

    [[noreturn]] void fail(const toml::node& node, const std::string& key, const std::string& what) const
    {
        fail(node.source().begin.line, key, what);
    }
    [[noreturn]] void fail(std::size_t line, const std::string& key, const std::string& what) const
    {
        throw ConfigError(where(line, key) + what);
    }
    void warn(const toml::node& node, const std::string& key, const std::string& what) const
    {
        warnings_.push_back(where(node.source().begin.line, key) + what);
    }

private:
    std::string where(std::size_t line, const std::string& key) const
    {
        std::string text = path_;
        if (line > 0)
            text += ':' + std::to_string(line);
        return text + ": " + key + ": ";
    }

    // Both are references, so the path and the warnings list must outlive the Place. In
    // load_config the list belongs to the Config under construction, which is declared first for
    // that reason.
    const std::string& path_;
    std::vector<std::string>& warnings_;
};

// The keys of one table, checked against those it may hold.
void only_keys(const Place& place, const toml::table& table, const std::string& where,
               std::initializer_list<std::string_view> allowed)
{
    for (auto&& [key, node] : table) {
        bool known = false;
        for (std::string_view name : allowed)
            known = known || key.str() == name;
        // The key's own line is preferred, and the value's line serves when the key has none. At
        // the root `where` is empty and the key is named without a leading dot.
        if (!known)
            place.fail(key.source().begin.line ? key.source().begin.line : node.source().begin.line,
                       where.empty() ? std::string(key.str()) : where + "." + std::string(key.str()),
                       "unknown key");
    }
}

// Empty only when the key is absent; a value of another type throws. Callers can therefore tell a
// missing key from an empty string.
std::optional<std::string> text(const Place& place, const toml::table& table, const std::string& where,
                                std::string_view key)
{
    const toml::node* node = table.get(key);
    if (!node)
        return std::nullopt;
    if (!node->is_string())
        place.fail(*node, where + "." + std::string(key), "must be a string");
    return node->value<std::string>();
}

// Both bounds are inclusive and checked before the value is returned. The callers' casts to
// uint16_t and int rely on that: widening a range there may make a cast lose digits.
std::optional<std::int64_t> integer(const Place& place, const toml::table& table, const std::string& where,
                                    std::string_view key, std::int64_t least, std::int64_t most)
{
    const toml::node* node = table.get(key);
    if (!node)
        return std::nullopt;
    const std::string name = where + "." + std::string(key);
    if (!node->is_integer())
        place.fail(*node, name, "must be a whole number");
    const std::int64_t value = *node->value<std::int64_t>();
    if (value < least || value > most)
        place.fail(*node, name, "must be from " + std::to_string(least) + " to " + std::to_string(most));
    return value;
}

// password_file or password_env, as UTF-8 bytes; never shown in a message.
std::optional<std::string> secret(const Place& place, const toml::table& table, const std::string& where)
{
    const auto file = text(place, table, where, "password_file");
    const auto variable = text(place, table, where, "password_env");
    // Both keys are looked up before either source is opened, so giving both is an error even if
    // one of them would have failed by itself.
    if (file && variable)
        place.fail(*table.get("password_env"), where + ".password_env", "not together with password_file");
    std::string bytes;
    if (file) {
        const toml::node& node = *table.get("password_file");
        const text::SecretFile read = text::read_secret_file(*file);
        if (!read.line)
            place.fail(node, where + ".password_file", *file + ": " + read.error);
        if (!read.warning.empty())
            place.warn(node, where + ".password_file", *file + ": " + read.warning);
        bytes = *read.line;
    } else if (variable) {
        const char* value = std::getenv(variable->c_str());
        // Only an unset variable is an error; one that is set but empty gives an empty password.
        if (!value)
            place.fail(*table.get("password_env"), where + ".password_env",
                       "the environment variable " + *variable + " is not set");
        bytes = value;
    } else {
        return std::nullopt;
    }
    std::size_t bad_byte = 0;
    // Checked here for both sources, so that module_section can decode the result again and use it
    // without a test. The message gives the position of the bad byte, not its value.
    if (!text::decode_utf8(bytes, bad_byte)) {
        const char* key = file ? "password_file" : "password_env";
        place.fail(*table.get(key), where + "." + key,
                   "the password is not valid UTF-8 (byte " + std::to_string(bad_byte) + ")");
    }
    return bytes;
}

bool is_module_name(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    // Explicit ranges rather than isalnum keep the answer independent of the locale, and bytes
    // above 0x7F are refused.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::string code_point_name(char32_t code)
{
    // Room for "U+", the eight hex digits a 32-bit value can need, and the terminator. Short codes
    // are padded to four digits: 0x7F becomes U+007F.
    char name[12];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
    return name;
}

// A topic prefix: not empty, no wildcard, no empty level, and nothing the
// broker refuses in a topic: invalid UTF-8, a control character (C0, DEL,
// C1) or a noncharacter. The character is named, not shown, to keep the
// message on one line.
std::optional<std::string> topic_fault(std::string_view prefix)
{
    // Has to come first, since front() and back() below are undefined on an empty view.
    if (prefix.empty())
        return "must not be empty";
    if (prefix.find_first_of("+#") != prefix.npos)
        return "must not hold '+' or '#'";
    if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != prefix.npos)
        return "must not begin or end with '/' or hold an empty level";
    if (prefix.size() > 1024)
        return "is not a usable topic";
    std::size_t bad_byte = 0;
    const std::optional<std::u16string> units = text::decode_utf8(prefix, bad_byte);
    if (!units)
        return "is not valid UTF-8 (byte " + std::to_string(bad_byte) + ")";
    for (std::size_t i = 0; i < units->size(); ++i) {
        char32_t code = (*units)[i];
        // The text is in UTF-16 units, so a character above U+FFFF arrives as two and must be
        // joined before the range tests. U+1F600 is D83D DE00: 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. The ++i also steps over the low half, so the loop does not see it as a
        // character.
        if (code >= 0xD800 && code <= 0xDBFF)  // valid UTF-8: its low half follows
            code = 0x10000 + ((code - 0xD800) << 10) + ((*units)[++i] - 0xDC00);
        if (code <= 0x1F || (code >= 0x7F && code <= 0x9F))
            return "must not hold " + code_point_name(code) + ", a control character";
        // The mask drops the plane and the lowest bit, so one test catches the last two code
        // points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, just as for 0xFFFE and 0xFFFF.
        if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE)
            return "must not hold " + code_point_name(code) + ", a noncharacter";
    }
    return std::nullopt;
}

MqttConfig mqtt_section(const Place& place, const toml::table& table)
{
    const std::string where = "mqtt";
    only_keys(place, table, where,
              {"host", "port", "prefix", "discovery_prefix", "username", "password_file", "password_env", "ca_file",
               "cert_file", "key_file"});
    MqttConfig mqtt;
    if (auto host = text(place, table, where, "host")) {
        if (host->empty())
            place.fail(*table.get("host"), "mqtt.host", "must not be empty");
        mqtt.host = *host;
    }
    if (auto port = integer(place, table, where, "port", 1, 65535))
        mqtt.port = static_cast<std::uint16_t>(*port);
    if (auto prefix = text(place, table, where, "prefix")) {
        if (auto fault = topic_fault(*prefix))
            place.fail(*table.get("prefix"), "mqtt.prefix", *fault);
        mqtt.prefix = *prefix;
    }
    if (auto prefix = text(place, table, where, "discovery_prefix")) {
        // Unlike prefix, this one may be empty; load_config then takes discovery as off and gives
        // no entity id warnings.
        if (!prefix->empty())
            if (auto fault = topic_fault(*prefix))
                place.fail(*table.get("discovery_prefix"), "mqtt.discovery_prefix", *fault);
        mqtt.discovery_prefix = *prefix;
    }
    // From here on an absent key and an empty string are the same thing, and the checks between
    // keys test for emptiness only.
    mqtt.username = text(place, table, where, "username").value_or("");
    mqtt.password = secret(place, table, where).value_or("");
    // Reported at the table's line, because the key at fault may not be in the file at all. An
    // empty password needs no username.
    if (!mqtt.password.empty() && mqtt.username.empty())
        place.fail(table.source().begin.line, "mqtt.username", "a password needs a username");
    mqtt.ca_file = text(place, table, where, "ca_file").value_or("");
    mqtt.cert_file = text(place, table, where, "cert_file").value_or("");
    mqtt.key_file = text(place, table, where, "key_file").value_or("");
    // Unequal exactly when one of the two is given without the other.
    if (mqtt.cert_file.empty() != mqtt.key_file.empty())
        place.fail(table.source().begin.line, "mqtt.cert_file", "cert_file and key_file go together");
    // The check above has made cert_file and key_file both present or both absent, so testing one
    // covers the pair. A ca_file alone is accepted.
    if (!mqtt.cert_file.empty() && mqtt.ca_file.empty())
        place.fail(table.source().begin.line, "mqtt.ca_file", "a client certificate needs ca_file (TLS)");
    return mqtt;
}

PrometheusConfig prometheus_section(const Place& place, const toml::table& table)
{
    only_keys(place, table, "prometheus", {"listen"});
    PrometheusConfig prometheus;
    const auto listen = text(place, table, "prometheus", "listen");
    // A [prometheus] table without listen keeps the address and port that PrometheusConfig starts
    // with.
    if (!listen)
        return prometheus;
    const toml::node& node = *table.get("listen");
    const std::string_view value = *listen;
    // The last colon is the one before the port, which leaves an IPv6 address whole: "[::1]:9874"
    // gives "[::1]" and "9874".
    const std::size_t colon = value.rfind(':');
    if (colon == value.npos)
        place.fail(node, "prometheus.listen", "must be ADDRESS:PORT");
    std::string address(value.substr(0, colon));
    // Brackets are taken off, as inet_pton does not accept them. Without them "::1:9874" could be
    // an address with a port or just an address, so a colon left in the address is refused.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    else if (address.find(':') != address.npos)
        place.fail(node, "prometheus.listen", "an IPv6 address goes in brackets: [::1]:9874");
    // inet_pton looks up no names, so this one name is translated by hand; other host names fail
    // below.
    if (address == "localhost")
        address = "127.0.0.1";
    // Sixteen bytes hold either kind of address. The converted bytes are not used: the calls only
    // test the text, which is what gets stored.
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, address.c_str(), buffer) != 1 && ::inet_pton(AF_INET6, address.c_str(), buffer) != 1)
        place.fail(node, "prometheus.listen", "the address must be a literal IPv4 or IPv6 address");
    const std::string_view port_text = value.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is not a digit, so `end` must be compared to
    // refuse "80x". A number too big for unsigned sets `error`, while 70000 parses well and needs
    // the test against 65535. Port 0 passes here, though the mqtt and module ports start at 1.
    if (error != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
        place.fail(node, "prometheus.listen", "the port must be from 0 to 65535");
    prometheus.address = address;
    prometheus.port = static_cast<std::uint16_t>(port);
    return prometheus;
}

ModuleConfig module_section(const Place& place, const toml::table& table, const std::string& where)
{
    only_keys(place, table, where,
              {"name", "host", "port", "password_file", "password_env", "interval_ms", "timeout_ms", "max_missed"});
    ModuleConfig module;
    const auto name = text(place, table, where, "name");
    if (!name)
        place.fail(table.source().begin.line, where + ".name", "missing");
    if (!is_module_name(*name))
        place.fail(*table.get("name"), where + ".name", "letters, digits, '-' and '_' only, 1 to 64 of them");
    if (*name == "gateway")
        place.fail(*table.get("name"), where + ".name", "\"gateway\" is the gateway's own name");
    module.name = *name;
    const auto host = text(place, table, where, "host");
    if (!host)
        place.fail(table.source().begin.line, where + ".host", "missing");
    if (host->empty() || host->size() > 253)
        place.fail(*table.get("host"), where + ".host", "must be a host name or address");
    module.host = *host;
    if (auto port = integer(place, table, where, "port", 1, 65535))
        module.port = static_cast<std::uint16_t>(*port);
    // The module password is kept as UTF-16, while the MQTT one stays as bytes. The dereference is
    // sound because secret has already thrown on anything that does not decode.
    if (auto password = secret(place, table, where)) {
        std::size_t bad_byte = 0;
        module.password = *text::decode_utf8(*password, bad_byte);
    }
    if (auto interval = integer(place, table, where, "interval_ms", 50, 86400000))
        module.interval = std::chrono::milliseconds(*interval);
    // The lower bound comes from the session's own constant, so a change there also moves what the
    // file may hold.
    if (auto timeout = integer(place, table, where, "timeout_ms", shortest_answer_timeout.count(), 86400000))
        module.timeout = std::chrono::milliseconds(*timeout);
    if (auto missed = integer(place, table, where, "max_missed", 0, 1000000))
        module.max_missed = static_cast<int>(*missed);
    return module;
}

std::string host_gateway_name()
{
    // gethostname may cut a long name without terminating it. The zeroed array and the size one
    // short keep a terminator at the end in that case.
    char host[256] = {};
    // On failure the name becomes empty, which default_gateway_name turns into "gateway".
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    return default_gateway_name(host);
}

}  // namespace

std::string default_gateway_name(std::string_view host_name)
{
    // Keeps the part before the first dot, at most 64 bytes of it: "Lab PC.local" ends up as
    // "lab-pc". The result uses only characters and lengths that is_module_name accepts, so a
    // default name meets the same rule as a configured one.
    std::string name(host_name.substr(0, host_name.find('.')).substr(0, 64));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            c = '-';
    }
    // Reached with an empty name when the host name is empty or begins with a dot.
    return name.empty() ? "gateway" : name;
}

Config load_config(const std::string& path)
{
    Config config;
    const Place place(path, config.warnings);
    toml::table root;
    // Read first, by the rule for secret files, so that a FIFO or a device
    // given as the configuration is refused at once rather than waited on.
    const text::RegularFile file = text::read_regular_file(path);
    if (!file.content)
        place.fail(0, "(file)", file.error);
    try {
        // The content is already in memory; the path is passed only to label the source.
        root = toml::parse(*file.content, path);
    } catch (const toml::parse_error& error) {
        const std::string_view description = error.description();
        // An unreadable file is said by the parser as "File could not be opened for reading".
        place.fail(error.source().begin.line, "(syntax)", std::string(description));
    }
    only_keys(place, root, "", {"gateway", "mqtt", "prometheus", "module"});
    // The default holds unless [gateway] has a name. It is settled before the mqtt section, which
    // is where it is stored.
    std::string gateway_name = host_gateway_name();
    if (const toml::node* gateway = root.get("gateway")) {
        if (!gateway->is_table())
            place.fail(*gateway, "gateway", "must be a table: [gateway]");
        only_keys(place, *gateway->as_table(), "gateway", {"name"});
        if (auto name = text(place, *gateway->as_table(), "gateway", "name")) {
            if (!is_module_name(*name))
                place.fail(*gateway->as_table()->get("name"), "gateway.name",
                           "letters, digits, '-' and '_' only, 1 to 64 of them");
            gateway_name = *name;
        }
    }
    if (const toml::node* mqtt = root.get("mqtt")) {
        if (!mqtt->is_table())
            place.fail(*mqtt, "mqtt", "must be a table: [mqtt]");
        config.mqtt = mqtt_section(place, *mqtt->as_table());
        // mqtt_section does not see the [gateway] table, so the name is filled in afterwards.
        // Without an [mqtt] table the name is still checked but goes nowhere.
        config.mqtt->gateway_name = gateway_name;
    }
    if (const toml::node* prometheus = root.get("prometheus")) {
        if (!prometheus->is_table())
            place.fail(*prometheus, "prometheus", "must be a table: [prometheus]");
        config.prometheus = prometheus_section(place, *prometheus->as_table());
    }
    if (const toml::node* modules = root.get("module")) {
        // This check is what allows the loop below to dereference as_array() and as_table()
        // without testing them.
        if (!modules->is_array_of_tables())
            place.fail(*modules, "module", "must be tables: [[module]]");
        std::set<std::string> names;
        // Entity ids Home Assistant makes, with the module and line that gave each first.
        std::map<std::string, std::pair<std::string, std::size_t>> entity_ids;
        // Needs config.mqtt to be filled in already, so the modules have to come after the mqtt
        // section.
        const bool discovered = config.mqtt && !config.mqtt->discovery_prefix.empty();
        std::size_t index = 0;
        for (const toml::node& node : *modules->as_array()) {
            // Counted from 0 in file order, so errors in the first [[module]] speak of module[0].
            const std::string where = "module[" + std::to_string(index++) + "]";
            ModuleConfig module = module_section(place, *node.as_table(), where);
            // The key is there: module_section throws when a module has no name.
            const toml::node& name = *node.as_table()->get("name");
            // Names are compared exactly, so "Pump" and "pump" both pass here; a clash of that
            // sort is left to the entity id check below.
            if (!names.insert(module.name).second)
                place.fail(name, where + ".name", "a second module named \"" + module.name + "\"");
            const std::string id = entity_id_base(config.mqtt ? config.mqtt->prefix : "", module.name);
            // try_emplace leaves an existing entry alone, so a third module with the same id is
            // also reported against the first. It is a warning and not an error, and is given only
            // when discovery is on.
            if (const auto [first, added] = entity_ids.try_emplace(id, module.name, name.source().begin.line);
                discovered && !added)
                place.warn(name, where + ".name",
                           "\"" + module.name + "\" gives the same Home Assistant entity ids as \"" + first->second.first +
                               "\" (line " + std::to_string(first->second.second) + "): switch." + id +
                               "_output_0 and the others; Home Assistant adds \"_2\" to one of them. Give the "
                               "modules names that differ in more than case, '-' and '_'");
            // Moved only now, as the checks above still read module.name.
            config.modules.push_back(std::move(module));
        }
    }
    return config;
}

}  // namespace tavrix::gateway
