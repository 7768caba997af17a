#include "engine/yaml_loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "engine/expression.h"
#include "engine/utf8.h"

namespace corvilan {

namespace {

// Everything after the last '/' or '\'.
std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_definition_extension(const std::string& entry) {
    const std::string base = base_name(entry);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = base.substr(dot);
    return ext == ".yaml" || ext == ".yml";
}

// Optional scalar text: `out` keeps its value when the key is absent.
void read_optional_string(const YAML::Node& node, const char* key, std::string& out) {
    const YAML::Node v = node[key];
    if (v.IsDefined()) out = v.as<std::string>();
}

void read_optional_int(const YAML::Node& node, const char* key, int32_t& out) {
    const YAML::Node v = node[key];
    if (v.IsDefined()) out = v.as<int>();
}

// value as text, key as int; a repeated key keeps the pair read last.
std::map<int32_t, std::string> read_int_mapping(const YAML::Node& node) {
    std::map<int32_t, std::string> out;
    for (auto it = node.begin(); it != node.end(); ++it) {
        std::string value = it->second.as<std::string>();
        const int key = it->first.as<int>();
        out[key] = std::move(value);
    }
    return out;
}

HeuristicCondition parse_condition(const YAML::Node& node) {
    HeuristicCondition c;
    const YAML::Node offset = node["offset"];
    if (offset.IsDefined()) c.offset = offset.as<unsigned long>();
    // The first test key present decides, in this fixed order.
    const YAML::Node eq = node["byte_eq"];
    if (eq.IsDefined()) {
        c.kind = ConditionKind::byte_eq;
        c.byte_eq = static_cast<uint8_t>(eq.as<int>());
        return c;
    }
    const YAML::Node le = node["byte_le"];
    if (le.IsDefined()) {
        c.kind = ConditionKind::byte_le;
        c.byte_le = static_cast<uint8_t>(le.as<int>());
        return c;
    }
    const YAML::Node in = node["byte_in"];
    if (in.IsDefined()) {
        c.kind = ConditionKind::byte_in;
        for (const auto& v : in) c.byte_in.push_back(static_cast<uint8_t>(v.as<int>()));
        return c;
    }
    const YAML::Node prefix = node["prefix_in"];
    if (prefix.IsDefined()) {
        c.kind = ConditionKind::prefix_in;
        for (const auto& v : prefix) c.prefix_in.push_back(v.as<std::string>());
        return c;
    }
    c.kind = ConditionKind::always;
    return c;
}

HeuristicRule parse_rule(const YAML::Node& node) {
    HeuristicRule r;
    r.protocol = node["protocol"].as<std::string>();
    const YAML::Node min_length = node["min_length"];
    if (min_length.IsDefined()) r.min_length = min_length.as<unsigned long>();
    const YAML::Node conditions = node["conditions"];
    for (const auto& c : conditions) r.conditions.push_back(parse_condition(c));
    return r;
}

NextProtocolDef parse_next_protocol(const YAML::Node& node) {
    NextProtocolDef np;
    const YAML::Node field = node["field"];
    if (field.IsDefined()) {
        if (field.IsSequence()) {
            for (const auto& f : field) np.field_names.push_back(f.as<std::string>());
        } else {
            np.field_names.push_back(field.as<std::string>());
        }
    }
    const YAML::Node mapping = node["mapping"];
    if (mapping.IsDefined()) np.mapping = read_int_mapping(mapping);
    read_optional_string(node, "default", np.default_protocol);
    const YAML::Node heuristics = node["heuristics"];
    for (const auto& h : heuristics) np.heuristics.push_back(parse_rule(h));
    return np;
}

PrimitiveType primitive_type_from_text(const std::string& t) {
    static const char* const kNames[] = {"fixed", "bitfield", "length_prefixed", "computed", "tlv",
                                         "counted_list", "rest", "hardcoded", "prefixed_list", "repeat"};
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
        if (t == kNames[i]) return static_cast<PrimitiveType>(i);
    }
    throw std::runtime_error("Unknown primitive type: " + quote_input(t));
}

// The whole text of a definition file. A path with a NUL byte would name
// another file; a FIFO or device named *.yaml would block or never end: the
// open does not wait (O_NONBLOCK) and only a regular file is read. Each
// refusal is the loader's own error for a file it cannot open.
std::string read_definition_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw YAML::BadFile(quote_input(path));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw YAML::BadFile(quote_input(path));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw YAML::BadFile(quote_input(path));
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            throw YAML::BadFile(quote_input(path));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

std::string file_stem(const std::string& path) {
    std::string base = base_name(path);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    return base;
}

FieldDef parse_field_def(const YAML::Node& node) {
    FieldDef f;
    f.name = node["name"].as<std::string>();
    const std::string type_text = node["type"].as<std::string>();
    f.type = primitive_type_from_text(type_text);
    switch (f.type) {
        case PrimitiveType::fixed:
            f.size = node["size"].as<int>();
            read_optional_string(node, "endian", f.endian);
            f.format = "uint";
            read_optional_string(node, "format", f.format);
            break;
        case PrimitiveType::bitfield: {
            f.group_size = node["group_size"].as<int>();
            const YAML::Node entries = node["fields"];
            for (const auto& e : entries) {
                BitfieldEntry b;
                b.name = e["name"].as<std::string>();
                b.bits = e["bits"].as<int>();
                f.bit_fields.push_back(std::move(b));
            }
            break;
        }
        case PrimitiveType::length_prefixed:
            f.length_size = node["length_size"].as<int>();
            read_optional_string(node, "sub_protocol", f.sub_protocol);
            read_optional_string(node, "format", f.format);
            break;
        case PrimitiveType::computed:
            f.expression = node["expression"].as<std::string>();
            f.compiled = compile_expression(f.expression);
            break;
        case PrimitiveType::tlv: {
            f.type_size = node["type_size"].as<int>();
            f.tlv_length_size = node["length_size"].as<int>();
            const YAML::Node tm = node["type_mapping"];
            if (tm.IsDefined()) f.type_mapping = read_int_mapping(tm);
            break;
        }
        case PrimitiveType::counted_list:
            f.count_field = node["count_field"].as<std::string>();
            read_optional_string(node, "item_protocol", f.item_protocol);
            read_optional_int(node, "size", f.size);
            read_optional_string(node, "format", f.format);
            break;
        case PrimitiveType::rest:
            f.format = "bytes";
            read_optional_string(node, "format", f.format);
            break;
        case PrimitiveType::hardcoded:
            f.parser = node["parser"].as<std::string>();
            break;
        case PrimitiveType::prefixed_list: {
            f.list_length_size = node["list_length_size"].as<int>();
            read_optional_int(node, "item_length_size", f.item_length_size);
            read_optional_string(node, "item_format", f.item_format);
            read_optional_int(node, "type_size", f.type_size);
            const YAML::Node tm = node["type_mapping"];
            if (tm.IsDefined()) f.type_mapping = read_int_mapping(tm);
            break;
        }
        case PrimitiveType::repeat:
            f.sub_protocol = node["sub_protocol"].as<std::string>();
            read_optional_string(node, "merge", f.merge);
            break;
    }
    return f;
}

ProtocolDef parse_protocol_def(const YAML::Node& node) {
    ProtocolDef def;
    def.name = node["name"].as<std::string>();
    const YAML::Node fields = node["fields"];
    for (const auto& f : fields) def.fields.push_back(parse_field_def(f));
    read_optional_string(node, "header_size_field", def.header_size_field);
    read_optional_string(node, "total_length_field", def.total_length_field);
    const YAML::Node np = node["next_protocol"];
    if (np.IsDefined()) def.next_protocol = parse_next_protocol(np);
    return def;
}

void YamlLoader::load_file(const std::string& path) {
    const YAML::Node doc = YAML::Load(read_definition_file(path));
    if (file_stem(path) == "link_types") {
        std::map<int32_t, std::string> table;
        const YAML::Node entries = doc["link_types"];
        if (entries.IsDefined()) table = read_int_mapping(entries);
        link_types = std::move(table);
        return;
    }
    ProtocolDef def = parse_protocol_def(doc);
    std::string name = def.name;
    protocols.insert_or_assign(std::move(name), std::move(def));
}

void YamlLoader::load_directory(const std::string& dir) {
    // A NUL byte would cut the path short and open another directory.
    DIR* d = dir.find('\0') == std::string::npos ? opendir(dir.c_str()) : nullptr;
    if (!d) throw std::runtime_error("Protocol directory not found: " + quote_input(dir));
    std::vector<std::string> paths;
    try {
        while (const dirent* e = readdir(d)) {
            const std::string entry = e->d_name;
            if (has_definition_extension(entry)) paths.push_back(dir + "/" + entry);
        }
    } catch (...) {
        closedir(d);
        throw;
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());

    for (const auto& p : paths) {
        if (file_stem(p) == "link_types") {
            load_file(p);
            break;
        }
    }
    for (const auto& p : paths) {
        if (file_stem(p) != "link_types") load_file(p);
    }
}

}  // namespace corvilan
