// How one TLS block merges into another: one row per member of
// NativeTLSInfo, one column per caller, and the function that applies a
// column. The three merges (records of one payload, packets of a flow,
// reassembled records of a flow) differ only in their columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/packet.h"

namespace corvilan {

// How a caller merges one member of theirs into ours. A text or list is set
// when not empty, a number when above its row's unset value.
enum class TlsMerge : uint8_t {
    fill_if_unset,    // theirs when ours is unset and theirs is set
    take_latest,      // theirs whenever it is set
    append,           // theirs after ours (lists only)
    take_when_empty,  // theirs, set or not, when ours is unset
    never,            // ours stays
};

// The columns of the table.
enum class TlsMergeCaller : size_t {
    record,      // NativeTLSInfo::merge_from: the records of one payload, in order
    packet,      // flow aggregation: a later packet's block into the flow's
    reassembly,  // TLS stream reassembly: a later record's block into the flow's
    count_,
};
constexpr size_t kTlsMergeCallers = static_cast<size_t>(TlsMergeCaller::count_);

template <class T>
struct TlsMergeRow {
    T NativeTLSInfo::*member;
    TlsMerge how[kTlsMergeCallers];
};
struct TlsNumberMergeRow {
    int64_t NativeTLSInfo::*member;
    int64_t unset;  // the member's default: a value above it is set
    TlsMerge how[kTlsMergeCallers];
};

namespace tls_merge_rows {
using M = TlsMerge;
// clang-format off
//                                                       record             packet             reassembly
inline constexpr TlsMergeRow<std::string> texts[] = {
    {&NativeTLSInfo::version,                          {M::fill_if_unset, M::fill_if_unset,   M::fill_if_unset}},
    {&NativeTLSInfo::sni,                              {M::fill_if_unset, M::take_when_empty, M::fill_if_unset}},
};
inline constexpr TlsNumberMergeRow numbers[] = {
    {&NativeTLSInfo::content_type, -1,                 {M::fill_if_unset, M::fill_if_unset,   M::fill_if_unset}},
    {&NativeTLSInfo::handshake_type, -1,               {M::take_latest,   M::fill_if_unset,   M::fill_if_unset}},
    {&NativeTLSInfo::cipher_suite, -1,                 {M::fill_if_unset, M::fill_if_unset,   M::fill_if_unset}},
    {&NativeTLSInfo::record_length, 0,                 {M::fill_if_unset, M::never,           M::never}},
};
inline constexpr TlsMergeRow<std::vector<int64_t>> number_lists[] = {
    {&NativeTLSInfo::cipher_suites,                    {M::fill_if_unset, M::fill_if_unset,   M::fill_if_unset}},
    {&NativeTLSInfo::signature_algorithms,             {M::fill_if_unset, M::take_when_empty, M::fill_if_unset}},
    {&NativeTLSInfo::supported_groups,                 {M::fill_if_unset, M::take_when_empty, M::fill_if_unset}},
    // Records: merge_from appends each record's handshake_type instead.
    {&NativeTLSInfo::handshake_types,                  {M::never,         M::append,          M::never}},
};
inline constexpr TlsMergeRow<std::vector<std::string>> text_lists[] = {
    {&NativeTLSInfo::alpn,                             {M::fill_if_unset, M::take_when_empty, M::fill_if_unset}},
    // Reassembly: certificates come from the certificate messages' bytes.
    {&NativeTLSInfo::certificates,                     {M::fill_if_unset, M::append,          M::never}},
};
// clang-format on

// A member added to NativeTLSInfo needs a row above (how each caller merges
// it), and its carrier key and fill in tls_extract: the size then no longer
// matches and this fails. All members are 8-byte aligned, so the block has
// no padding to hide one.
static_assert(sizeof(NativeTLSInfo) == std::size(texts) * sizeof(std::string) +
                                           std::size(numbers) * sizeof(int64_t) +
                                           std::size(number_lists) * sizeof(std::vector<int64_t>) +
                                           std::size(text_lists) * sizeof(std::vector<std::string>),
              "NativeTLSInfo has a member without a row in the TLS merge table");

template <class Row, size_t N>
constexpr bool members_distinct(const Row (&rows)[N]) {
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (rows[i].member == rows[j].member) return false;
    return true;
}
template <class Row, size_t N>
constexpr bool never_appends(const Row (&rows)[N]) {
    for (size_t i = 0; i < N; ++i)
        for (TlsMerge how : rows[i].how)
            if (how == TlsMerge::append) return false;
    return true;
}
// A member listed twice would let a missing one pass the size check.
static_assert(members_distinct(texts) && members_distinct(numbers) && members_distinct(number_lists) &&
                  members_distinct(text_lists),
              "a NativeTLSInfo member has two rows in the TLS merge table");
static_assert(never_appends(texts) && never_appends(numbers), "only lists append");
}  // namespace tls_merge_rows

namespace tls_merge_detail {

inline bool is_set(int64_t v, int64_t unset) { return v > unset; }
template <class T>
bool is_set(const T& v, int64_t) {
    return !v.empty();
}

// Copied from a block that stays, moved from one handed over.
template <class T, class Src>
void take(T& ours, Src& theirs) {
    if constexpr (std::is_const_v<Src>) {
        ours = theirs;
    } else {
        ours = std::move(theirs);
    }
}
template <class T, class Src>
void append(std::vector<T>& ours, Src& theirs) {
    if constexpr (std::is_const_v<Src>) {
        ours.insert(ours.end(), theirs.begin(), theirs.end());
    } else {
        ours.insert(ours.end(), std::make_move_iterator(theirs.begin()), std::make_move_iterator(theirs.end()));
    }
}

template <TlsMerge How, class T, class Src>
void merge_member(T& ours, Src& theirs, int64_t unset) {
    if constexpr (How == TlsMerge::fill_if_unset) {
        if (!is_set(ours, unset) && is_set(theirs, unset)) take(ours, theirs);
    } else if constexpr (How == TlsMerge::take_latest) {
        if (is_set(theirs, unset)) take(ours, theirs);
    } else if constexpr (How == TlsMerge::take_when_empty) {
        if (!is_set(ours, unset)) take(ours, theirs);
    } else if constexpr (How == TlsMerge::append) {
        append(ours, theirs);
    }
}

template <class Row>
constexpr int64_t unset_of(const Row&) {
    return 0;
}
constexpr int64_t unset_of(const TlsNumberMergeRow& row) { return row.unset; }

// Every row of one table, unrolled at compile time: each member's rule is a
// constant, so a caller pays for its own column's tests and nothing else.
template <TlsMergeCaller C, const auto& Rows, class Info, size_t... I>
void merge_rows(NativeTLSInfo& ours, Info& theirs, std::index_sequence<I...>) {
    constexpr size_t col = static_cast<size_t>(C);
    (merge_member<Rows[I].how[col]>(ours.*(Rows[I].member), theirs.*(Rows[I].member), unset_of(Rows[I])), ...);
}
template <TlsMergeCaller C, const auto& Rows, class Info>
void merge_rows(NativeTLSInfo& ours, Info& theirs) {
    merge_rows<C, Rows>(ours, theirs, std::make_index_sequence<std::size(Rows)>{});
}

}  // namespace tls_merge_detail

// Merges `theirs` into `ours` by caller C's column of the table: copies from
// a const block, moves from a mutable one (which is not needed after).
template <TlsMergeCaller C, class Info>
void merge_tls_members(NativeTLSInfo& ours, Info& theirs) {
    static_assert(std::is_same_v<std::remove_const_t<Info>, NativeTLSInfo>);
    tls_merge_detail::merge_rows<C, tls_merge_rows::texts>(ours, theirs);
    tls_merge_detail::merge_rows<C, tls_merge_rows::numbers>(ours, theirs);
    tls_merge_detail::merge_rows<C, tls_merge_rows::number_lists>(ours, theirs);
    tls_merge_detail::merge_rows<C, tls_merge_rows::text_lists>(ours, theirs);
}

}  // namespace corvilan
