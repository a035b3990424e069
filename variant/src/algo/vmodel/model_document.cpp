/*
 * Builds model documents and writes them as a header line followed by compact JSON.
 * saveModelFromParam checks the parameter object, copies the known keys, replaces booster paths
 * with the content of those files and hands the result to saveModel. saveModel serializes first,
 * then writes through an OutputFile and commits it only after the write succeeded. Failures on the
 * way are thrown as RuntimeError with the algorithm name in the message.
 */
#include "algo/vmodel/model_document.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "algo/vmodel/json_util.h"
#include "algo/vmodel/model_file.h"
#include "base/Exception.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/IOHandle.h"
#include "readdata/OutputFile.h"

namespace {

// The whole content of a booster file, byte for byte.
std::string readBoosterFile(const std::string& algo, const std::string& path, const char* key,
                            const std::string& paramPath)
{
    // Declared outside the branches so that the handle still exists when the message from its
    // strerror is used below.
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    const char* why = nullptr;
    std::string text;
    if (!in) {
        // errno is read at once, before another call can change it.
        why = strerror(errno);
    } else if (!readRest(*in, text)) {
        why = in->strerror();
    }
    if (why)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read %s, the \"%s\" of the parameter file %s: %s",
                                         algo.c_str(), path.c_str(), key, paramPath.c_str(), why));
    return text;
}

} // namespace

void saveModel(const std::string& algo, const std::string& path, const nlohmann::json& document)
{
    const std::string header = modelHeaderLine(time(nullptr));
    std::string text;
    // dump throws on strings that are not valid UTF-8, which a booster file read byte for byte may
    // contain. Doing it before OutputFile is constructed means such a failure never gets as far as
    // the output.
    try {
        // Compact; members of objects come in byte order of their keys.
        text = document.dump();
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to save the model to file %s: %s", algo.c_str(),
                                         path.c_str(), e.what()));
    }
    OutputFile output(path, algo);
    std::unique_ptr<IOHandle> out(output.openStream());
    // The system's reason goes to stderr here; the exception below carries only the general
    // message, shared by open and write failures.
    if (!out)
        ERRMSG_PRINT(stderr, "Failed to create model file %s: %s\n", path.c_str(), strerror(errno));
    if (!out || !writeModelFile(*out, path, header, text))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to save the model to file.", algo.c_str()));
    // The stream is destroyed before the commit, so nothing is still writing through it when the
    // file is committed.
    out.reset();
    output.commit();
}

// Uses local time, and the line carries its own newline.
std::string modelHeaderLine(time_t when)
{
    struct tm tm;
    localtime_r(&when, &tm);
    char line[256];
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is cut
    // to an empty string.
    if (strftime(line, sizeof line, "##Created on %F by Quorvane Inc\n", &tm) == 0)
        line[0] = 0;
    return line;
}

void saveModelFromParam(const std::string& algo, const std::string& path, const nlohmann::json& param,
                        const std::string& paramPath)
{
    const std::string where = algo + ": The parameter file " + paramPath;
    nlohmann::json doc = nlohmann::json::object();
    // These three are required but copied as they are, with no check of their type.
    for (const char* key : {"model_ID", "algo_name", "algo_param"}) {
        if (!jsonHasKey(key, param))
            throw RuntimeError(
                ERRMSG_FORMAT("%s is invalid, \"%s\" is missing", where.c_str(), key));
        doc[key] = param[key];
    }
    if (jsonHasKey("model_params", param))
        doc["model_params"] = param["model_params"];
    // A version that is present must be a non-negative integer, or jsonUnsigned throws; the
    // current version is used only when the key is absent.
    doc["model_version"] =
        jsonHasKey("model_version", param) ? jsonUnsigned(param, "model_version", where) : currentModelVersion;
    for (const char* key : {"SNP_features", "INDEL_features"})
        if (jsonHasKey(key, param))
            doc[key] = param[key];
    // Boosters are embedded only when both keys are there. In param each is a path, while in doc
    // the same key holds the content of the file.
    if (jsonHasKey("SNP_model", param) && jsonHasKey("INDEL_model", param)) {
        for (const char* key : {"SNP_model", "INDEL_model"}) {
            const std::string booster = jsonString(param, key, where);
            // The model must not land on a file it is made from.
            RunFiles::instance().addInput(booster, std::string(key) + " file");
            doc[key] = readBoosterFile(algo, booster, key, paramPath);
        }
    }
    saveModel(algo, path, doc);
}
