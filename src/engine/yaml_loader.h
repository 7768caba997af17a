// Protocol definitions and the link-type table, loaded from YAML files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace YAML {
class Node;
}

namespace corvilan {

class CompiledExpression;

enum class ConditionKind : int {
    byte_in = 0,
    byte_eq = 1,
    byte_le = 2,
    prefix_in = 3,
    // A condition written without any of the four test keys: always holds.
    always = 4,
};

enum class PrimitiveType : int {
    fixed = 0,
    bitfield = 1,
    length_prefixed = 2,
    computed = 3,
    tlv = 4,
    counted_list = 5,
    rest = 6,
    hardcoded = 7,
    prefixed_list = 8,
    repeat = 9,
};

struct BitfieldEntry {
    std::string name;
    int32_t bits = 0;
};

struct HeuristicCondition {
    ConditionKind kind = ConditionKind::always;
    uint64_t offset = 0;
    uint8_t byte_eq = 0;
    uint8_t byte_le = 0;
    std::vector<uint8_t> byte_in;
    std::vector<std::string> prefix_in;
};

struct HeuristicRule {
    std::string protocol;
    uint64_t min_length = 0;
    std::vector<HeuristicCondition> conditions;
};

struct NextProtocolDef {
    std::vector<std::string> field_names;
    std::map<int32_t, std::string> mapping;
    std::string default_protocol;
    std::vector<HeuristicRule> heuristics;
};

// One field of a definition; only the members of its own primitive are read.
struct FieldDef {
    std::string name;
    PrimitiveType type = PrimitiveType::fixed;
    int32_t size = 0;
    std::string endian = "big";
    std::string format;
    int32_t group_size = 0;
    std::vector<BitfieldEntry> bit_fields;
    int32_t length_size = 0;
    std::string sub_protocol;
    std::string expression;
    std::shared_ptr<const CompiledExpression> compiled;
    int32_t type_size = 0;
    int32_t tlv_length_size = 0;
    std::map<int32_t, std::string> type_mapping;
    std::string count_field;
    std::string item_protocol;
    std::string parser;
    int32_t list_length_size = 0;
    int32_t item_length_size = 0;
    std::string item_format = "string";
    std::string merge;
};

struct ProtocolDef {
    std::string name;
    std::vector<FieldDef> fields;
    std::optional<NextProtocolDef> next_protocol;
    std::string header_size_field;
    std::string total_length_field;
};

// A std::map that counts its revisions: every access that can write (the
// non-const members below, lookups included) moves the count, so an engine
// knows when to rebuild the tables it compiled from the map.
template <typename K, typename V>
class RevisedMap : public std::map<K, V> {
    using Base = std::map<K, V>;

public:
    using typename Base::const_iterator;
    using typename Base::iterator;

    RevisedMap() = default;
    RevisedMap(std::initializer_list<typename Base::value_type> il) : Base(il) {}
    RevisedMap(const RevisedMap& o) : Base(o) {}
    RevisedMap(RevisedMap&& o) noexcept : Base(std::move(o)) { o.touch(); }
    RevisedMap& operator=(const RevisedMap& o) { return assign(o); }
    RevisedMap& operator=(RevisedMap&& o) noexcept {
        o.touch();
        return assign(std::move(static_cast<Base&>(o)));
    }
    RevisedMap& operator=(const Base& o) { return assign(o); }
    RevisedMap& operator=(Base&& o) { return assign(std::move(o)); }
    RevisedMap& operator=(std::initializer_list<typename Base::value_type> il) { return assign(Base(il)); }

    V& operator[](const K& k) { return touch(), Base::operator[](k); }
    V& operator[](K&& k) { return touch(), Base::operator[](std::move(k)); }
    V& at(const K& k) { return touch(), Base::at(k); }
    const V& at(const K& k) const { return Base::at(k); }
    iterator find(const K& k) { return touch(), Base::find(k); }
    const_iterator find(const K& k) const { return Base::find(k); }
    iterator begin() { return touch(), Base::begin(); }
    const_iterator begin() const { return Base::begin(); }
    iterator end() { return touch(), Base::end(); }
    const_iterator end() const { return Base::end(); }
    template <typename... A>
    auto insert(A&&... a) {
        return touch(), Base::insert(std::forward<A>(a)...);
    }
    template <typename... A>
    auto insert_or_assign(A&&... a) {
        return touch(), Base::insert_or_assign(std::forward<A>(a)...);
    }
    template <typename... A>
    auto emplace(A&&... a) {
        return touch(), Base::emplace(std::forward<A>(a)...);
    }
    template <typename... A>
    auto try_emplace(A&&... a) {
        return touch(), Base::try_emplace(std::forward<A>(a)...);
    }
    template <typename A>
    auto erase(A&& a) {
        return touch(), Base::erase(std::forward<A>(a));
    }
    void clear() { touch(), Base::clear(); }

    uint64_t revision() const { return revision_; }

private:
    template <typename M>
    RevisedMap& assign(M&& m) {
        Base::operator=(std::forward<M>(m));
        touch();
        return *this;
    }
    void touch() { ++revision_; }

    uint64_t revision_ = 0;
};

class YamlLoader {
public:
    // Protocol name (byte-wise order) to definition; a later definition of
    // the same name replaces the earlier one whole.
    RevisedMap<std::string, ProtocolDef> protocols;
    // Capture link-layer type to the first protocol; replaced whole by every
    // link-type table loaded.
    RevisedMap<int32_t, std::string> link_types;

    // Moves whenever either map may have changed.
    uint64_t revision() const { return protocols.revision() + link_types.revision(); }

    // Every *.yaml / *.yml of `dir` in byte-wise order, the link-type table
    // first. Throws on the first failure; what loaded before stays.
    void load_directory(const std::string& dir);
    // One file: the link-type table when its stem is "link_types", otherwise
    // one protocol definition. Nothing is stored unless the whole file parsed.
    void load_file(const std::string& path);
};

// "dir/link_types.yaml" -> "link_types", "a.b.yaml" -> "a.b", ".yaml" -> "".
std::string file_stem(const std::string& path);

ProtocolDef parse_protocol_def(const YAML::Node& node);
FieldDef parse_field_def(const YAML::Node& node);

}  // namespace corvilan
