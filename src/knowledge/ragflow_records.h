// The records the page receives for the RAGFlow server's datasets, documents
// and search hits, made from one element of the server's reply each. Members
// come out in ascending key order; an element that is no object has every
// member missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelqa::knowledge {

// `KnowledgeDataset`.
nlohmann::json ragflow_dataset_record(const nlohmann::json& element);
// `KnowledgeDocument` of the dataset `dataset_id`; `localPath` is the local
// copy under `account_folder` when one is there.
nlohmann::json ragflow_document_record(const nlohmann::json& element, const std::filesystem::path& account_folder,
                                       std::string_view dataset_id);
// `KnowledgeChunk`.
nlohmann::json ragflow_chunk(const nlohmann::json& element);

// "ready", "parsing", "failed" or "waiting", from the element's "run" and
// "progress".
std::string document_status(const nlohmann::json& element);

// The local copy's path for a document named `name` in the dataset, whether
// or not it exists: the last part of the name (after "/" or "\") under
// "knowledge/originals/<dataset id>". Nothing when the id or that part could
// leave the folder.
std::optional<std::filesystem::path> original_copy_path(const std::filesystem::path& account_folder,
                                                        std::string_view dataset_id, std::string_view name);

}  // namespace zelqa::knowledge
