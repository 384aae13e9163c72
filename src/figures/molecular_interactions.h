// The "interactions" action of the molecular view: the residue-level contacts
// between a protein (PDB) and the docked poses of a ligand (SDF), measured by
// a Python program that ships inside the executable, run on this computer
// (in an environment that uv prepares, or with an interpreter the user names)
// or on one of the user's servers through the audited server request. Each
// run past the request's checks adds one line to "drawing-audit.jsonl".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace zelqa::remote::connection {
class Servers;
}

namespace zelqa::figures {

inline constexpr std::size_t kInteractionProteinLimit = 4'000'000;
inline constexpr std::size_t kInteractionLigandLimit = 1'000'000;
inline constexpr std::size_t kInteractionResultLimit = 4'000'000;
inline constexpr std::chrono::seconds kInteractionTimeLimit{900};

struct InteractionServices {
  // The account's logs folder, which holds the audit file.
  std::filesystem::path logs;
  // The account's servers; runs on a server fail without them.
  std::shared_ptr<remote::connection::Servers> servers;
  // The uv that prepares the analysis environment when no interpreter is named.
  std::filesystem::path uv;
  // How long a local run may take before it is ended with all it started.
  std::chrono::milliseconds time_limit = kInteractionTimeLimit;
  // The budget of a run on a server, which the server request enforces there.
  std::chrono::seconds server_time_limit = kInteractionTimeLimit;
};

// The analysis program (scripts/interaction_analysis.py).
std::string_view interaction_script();

// The analysis record ("format" "zelqa-interactions") or the user's text.
base::Result<nlohmann::json> molecular_interactions(const InteractionServices& services,
                                                    const nlohmann::json& body);

}  // namespace zelqa::figures
