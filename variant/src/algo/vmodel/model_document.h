#ifndef VARIANT_ALGO_VMODEL_MODEL_DOCUMENT_H
#define VARIANT_ALGO_VMODEL_MODEL_DOCUMENT_H

#include <cstdint>
#include <ctime>
#include <string>

#include <nlohmann/json_fwd.hpp>

// The model document: one JSON object inside a model file (model_file.h)
// with the keys "model_ID", "algo_name", "algo_param", "model_params",
// "model_version", "SNP_features", "INDEL_features", "SNP_model" and
// "INDEL_model" (the boosters in LightGBM's text model format). Written
// compactly, members in byte order of their keys, after the header line
// "##Created on <date> by Quorvane Inc".

// The newest model version any reader accepts, and the one written.
constexpr uint64_t currentModelVersion = 20220301;

// The header line of a model file written at when (local time).
std::string modelHeaderLine(time_t when);

// Writes document to path under a temporary name, renamed into place once
// complete. Throws RuntimeError "<algo>: Failed to save the model to file."
// when the file cannot be written (the container has said why), and
// InvalidArgument when path is an input of the run.
void saveModel(const std::string& algo, const std::string& path, const nlohmann::json& document);

// Converts a parameter file (param, read from paramPath) into a model file
// at path: "model_ID", "algo_name" and "algo_param" (required) and
// "model_params" and both feature lists (when present) copied as they are,
// "model_version" read as an unsigned integer (currentModelVersion when
// absent), and with both "SNP_model" and "INDEL_model", the whole text of
// the two files they name. A missing required key, a value of the wrong
// type or a booster file that cannot be read throws RuntimeError naming the
// file and the key; writing fails as in saveModel.
void saveModelFromParam(const std::string& algo, const std::string& path, const nlohmann::json& param,
                        const std::string& paramPath);

#endif
