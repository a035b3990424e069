#include "algo/vmodel/json_util.h"

#include <nlohmann/json.hpp>

#include "base/Exception.h"
#include "base/errmsg.h"

namespace {

const nlohmann::json& member(const nlohmann::json& object, const std::string& key, const std::string& where)
{
    if (!jsonHasKey(key, object))
        throw RuntimeError(ERRMSG_FORMAT("%s is invalid, \"%s\" is missing", where.c_str(), key.c_str()));
    return object.find(key).value();
}

[[noreturn]] void wrongType(const std::string& key, const std::string& where, const char* type)
{
    throw RuntimeError(
        ERRMSG_FORMAT("%s is invalid, \"%s\" is not %s", where.c_str(), key.c_str(), type));
}

} // namespace

bool jsonHasKey(const std::string& key, const nlohmann::json& value)
{
    return value.is_object() && value.contains(key);
}

std::string jsonString(const nlohmann::json& object, const std::string& key, const std::string& where)
{
    const nlohmann::json& v = member(object, key, where);
    if (!v.is_string())
        wrongType(key, where, "a string");
    return v.get_ref<const std::string&>();
}

std::vector<std::string> jsonStringList(const nlohmann::json& object, const std::string& key,
                                        const std::string& where)
{
    const nlohmann::json& v = member(object, key, where);
    if (!v.is_array())
        wrongType(key, where, "a list of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const nlohmann::json& item : v) {
        if (!item.is_string())
            wrongType(key, where, "a list of strings");
        out.push_back(item.get_ref<const std::string&>());
    }
    return out;
}

std::map<std::string, std::string> jsonStringMap(const nlohmann::json& object, const std::string& key,
                                                 const std::string& where)
{
    const nlohmann::json& v = member(object, key, where);
    if (!v.is_object())
        wrongType(key, where, "an object of strings");
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_string())
            wrongType(key + "." + it.key(), where, "a string");
        out[it.key()] = it.value().get_ref<const std::string&>();
    }
    return out;
}

uint64_t jsonUnsigned(const nlohmann::json& object, const std::string& key, const std::string& where)
{
    const nlohmann::json& v = member(object, key, where);
    // Parsing gives non-negative integers the unsigned type; built values
    // may have the signed one.
    if (v.is_number_unsigned())
        return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return static_cast<uint64_t>(v.get<int64_t>());
    wrongType(key, where, "an unsigned integer");
}
