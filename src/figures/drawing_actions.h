// The diagram and molecular-display actions of the `drawing` command ("open",
// "save", "export", "save_molecule", and the system prompts of "generate" and
// "molecule_style"), and the body readers and file writers that the drawing,
// figure and statistics actions share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/shell_types.h"
#include "shell/window_shell.h"

namespace zelqa::figures {

inline constexpr std::string_view kBodyInvalidText = "绘图内容无效";
inline constexpr std::string_view kBodyTooLargeText = "绘图内容过大";

// The system prompt of "generate".
inline constexpr std::string_view kDiagramPrompt =
    "你是 Zelqa 科研绘图助手，制作技术路线和机制示意图。仅返回 JSON "
    "{title,nodes,edges}。节点字段：id,text,x,y,width,height,rotation,asset?,group?,color,shape,stroke,"
    "strokeWidth,dashed,opacity,fontSize,fontFamily,bold,italic,textColor,script,locked,hidden。shape可为"
    "rectangle/ellipse/diamond/text/line/arrow/bracket/callout/region；script为normal/super/sub。连线字段："
    "id,from,to,label,fromPort,toPort,route,marker,color,width,dashed,arrowSize,bend。连接位置auto/left/right/"
    "top/bottom；route为straight/elbow/curve；marker为arrow/both/none/inhibit。每个元素和连线保留稳定ID。"
    "生成新图最多40节点80连线；现有图最多200元素400连线。宽高10..2000，坐标0..10000，旋转-180..180，透明度"
    "0.05..1，颜色六位十六进制或无填充none。asset只能来自上下文素材id，不编造素材或图片数据。mode=selected时只"
    "修改selectedIds对应的元素以及其内部连线，保留其余全部内容；mode=whole保留未要求修改的内容、样式、位置与ID"
    "；mode=new生成新图。不得修改locked元素，不得生成外部图片链接。不虚构数据，不将假设写成证实结论。";

// The system prompt of "molecule_style".
inline constexpr std::string_view kMoleculeStylePrompt =
    "你是 Zelqa 分子结构显示助手。仅返回 JSON {style: cartoon或stick或line,color:六位十六进制颜色,radius:2到12"
    "的数值,labels:布尔,surface:布尔,rotateX:绕屏幕横轴旋转的角度,rotateY:绕纵轴旋转的角度,zoom:缩放倍率}。旋转"
    "-180到180度，默认0；缩放0.5到2，默认1。根据当前设置和用户要求调整显示，保留未要求修改的设置。不得生成或修改"
    "原子坐标、相互作用、计算结果。";

// The file dialogs the actions show, modally, on their own pool thread. The
// desktop's form waits for the window shell's dialog; tests answer with a
// path or a cancel.
class DrawingDialogs {
 public:
  virtual ~DrawingDialogs() = default;
  // The chosen file, or nothing when the user cancelled.
  virtual std::optional<std::filesystem::path> choose_file(shell::FileDialogOptions options) = 0;
};

// The window shell's dialogs, over the main window; the pool thread waits for
// the user's answer. Without a window shell every dialog counts as cancelled.
class ShellDrawingDialogs final : public DrawingDialogs {
 public:
  explicit ShellDrawingDialogs(std::function<shell::WindowShell*()> window_shell)
      : window_shell_(std::move(window_shell)) {}
  std::optional<std::filesystem::path> choose_file(shell::FileDialogOptions options) override;

 private:
  std::function<shell::WindowShell*()> window_shell_;
};

// The member `name` of `body` as text, in place: "绘图内容无效" when the body
// is no object or the member is missing or not a string, "绘图内容过大" when it
// is longer than `limit` bytes. Never trims.
base::Result<std::string_view> body_text_field(const nlohmann::json& body, std::string_view name,
                                               std::size_t limit);

// The bytes of the PNG data URL in the body member "png".
base::Result<std::string> decode_png_data_url(const nlohmann::json& body);

// Creates `path`, which must not exist yet, and writes `bytes` whole.
base::Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// What "save" stores: the document, the SVG and the PNG bytes.
struct DrawingFiles {
  std::string_view document;
  std::string_view svg;
  std::string_view png;
};
// A new folder "Zelqa-绘图-<uuid>" in `project` holding the three files.
base::Result<std::filesystem::path> save_drawing_folder(const std::filesystem::path& project,
                                                        const DrawingFiles& files);

// What "save_molecule" stores; the interaction picture only when given.
struct MoleculeFiles {
  std::string_view document;
  std::string_view png;
  std::optional<std::string_view> svg;
};
// A new folder "Zelqa-分子绘图-<uuid>" in `project` holding the files.
base::Result<std::filesystem::path> save_molecule_folder(const std::filesystem::path& project,
                                                         const MoleculeFiles& files);

// The actions; `english` is the request's language flag.
base::Result<nlohmann::json> drawing_open(DrawingDialogs& dialogs, bool english);
base::Result<nlohmann::json> drawing_save(const nlohmann::json& body);
base::Result<nlohmann::json> drawing_export(DrawingDialogs& dialogs, const nlohmann::json& body, bool english);
base::Result<nlohmann::json> drawing_save_molecule(const nlohmann::json& body);

}  // namespace zelqa::figures
