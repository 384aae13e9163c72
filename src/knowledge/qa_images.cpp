#include "knowledge/qa_images.h"

namespace zelqa::knowledge {

base::Result<nlohmann::json> qa_image_action(account::AccountContext&, const std::filesystem::path&,
                                             const nlohmann::json&, const QaImageSettings&) {
  return base::fail("图片加载暂不可用");
}

base::Result<QaDecodedImage> qa_decode_image_data(std::string_view) { return base::fail("图片格式无效"); }

base::Result<QaSaveImageRequest> qa_save_image_request(const nlohmann::json&, std::string_view) {
  return base::fail("图片格式无效");
}

std::future<std::optional<std::filesystem::path>> qa_show_save_dialog(shell::WindowShell&,
                                                                     shell::FileDialogOptions) {
  std::promise<std::optional<std::filesystem::path>> none;
  none.set_value(std::nullopt);
  return none.get_future();
}

base::Result<nlohmann::json> qa_save_image(std::future<std::optional<std::filesystem::path>>, std::string_view) {
  return nlohmann::json{{"saved", false}};
}

base::Result<void> qa_mark_session_deleted(const std::filesystem::path&, std::string_view, std::string_view) {
  return base::ok();
}

}  // namespace zelqa::knowledge
