#ifndef VARIANT_ALGO_VMODEL_JSON_UTIL_H
#define VARIANT_ALGO_VMODEL_JSON_UTIL_H

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// True only when value is an object holding key.
bool jsonHasKey(const std::string& key, const nlohmann::json& value);

// Typed members of a JSON object. where names the document in messages
// ("<algo>: The model file <path>"): a missing key or a value of another
// type throws RuntimeError "<where> is invalid, "<key>" is missing" or
// "... is not <type>".
std::string jsonString(const nlohmann::json& object, const std::string& key, const std::string& where);
// The same, moved out of the object.
std::string jsonTakeString(nlohmann::json& object, const std::string& key, const std::string& where);
std::vector<std::string> jsonStringList(const nlohmann::json& object, const std::string& key,
                                        const std::string& where);
// An object whose values are strings.
std::map<std::string, std::string> jsonStringMap(const nlohmann::json& object, const std::string& key,
                                                 const std::string& where);
// A non-negative integer that fits 64 bits.
uint64_t jsonUnsigned(const nlohmann::json& object, const std::string& key, const std::string& where);

// The members of the object text holds, only those named by keys, each
// parsed as the whole document's parse would give it (a later duplicate
// wins), without building the rest: a quick scan checks the whole text.
// The scan accepts a plain subset of JSON only (ASCII strings with the
// one-letter escapes, numbers without exponents, no byte order mark);
// for anything else, valid or not, nullopt: the caller then parses the
// whole text, which gives the same members or the parser's own error.
std::optional<nlohmann::json> jsonObjectMembers(std::string_view text, std::initializer_list<std::string_view> keys);

#endif
