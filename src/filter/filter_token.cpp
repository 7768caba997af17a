/*
 * Keeps one heap-allocated end-of-input token, built by build_filter_end_token or on first use;
 * destroy_filter_end_token frees it, and a later call builds a fresh one.
 */
#include "filter/filter_token.h"

namespace corvilan::filter {

FilterToken* g_filter_end_token = nullptr;

void build_filter_end_token() {
    if (g_filter_end_token == nullptr) {
        g_filter_end_token = new FilterToken{kTokenEnd, std::string()};
    }
}

void destroy_filter_end_token() {
    delete g_filter_end_token;
    g_filter_end_token = nullptr;
}

const FilterToken& filter_end_token() {
    if (g_filter_end_token == nullptr) build_filter_end_token();
    return *g_filter_end_token;
}

}  // namespace corvilan::filter
