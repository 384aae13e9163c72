#include "figures/figure_pdf.h"

#include "app/runtime_locations.h"
#include "base/sha256.h"

namespace zelqa::figures {

std::string_view pdf_helper_action_name(PdfHelperAction action) {
  switch (action) {
    case PdfHelperAction::fonts:
      return "fonts";
    case PdfHelperAction::prepare:
      return "prepare";
    case PdfHelperAction::inspect:
      return "inspect";
    case PdfHelperAction::import:
      return "import";
  }
  return "fonts";
}

std::optional<PdfHelperAction> pdf_helper_action_for(std::string_view figure_action) {
  if (figure_action == "figure_fonts") return PdfHelperAction::fonts;
  if (figure_action == "figure_pdf_prepare") return PdfHelperAction::prepare;
  if (figure_action == "figure_pdf_inspect") return PdfHelperAction::inspect;
  if (figure_action == "figure_pdf_import") return PdfHelperAction::import;
  return std::nullopt;
}

PdfHelperServices PdfHelperServices::of_this_program(SignedInUser signed_in_user) {
  PdfHelperServices services;
  services.node = app::node_exe_path();
  services.script = app::runtime_component_dir("scripts") / "figure-pdf-runtime.mjs";
  services.uv = app::uv_exe_path();
  services.documents = app::runtime_component_dir("documents");
  services.signed_in_user = std::move(signed_in_user);
  return services;
}

std::filesystem::path pdf_state_folder(const app::AppPaths& paths, std::string_view user_id) {
  return paths.root / "figure-import" / base::sha256_hex(user_id);
}

base::Result<nlohmann::json> run_pdf_helper(PdfHelperAction, const nlohmann::json&,
                                            const app::AppPaths&, std::string_view,
                                            const PdfHelperServices&) {
  return base::fail("not built");
}

base::Result<nlohmann::json> figure_chat_import(const nlohmann::json&, std::string_view,
                                                const SignedInUser&) {
  return base::fail("not built");
}

}  // namespace zelqa::figures
