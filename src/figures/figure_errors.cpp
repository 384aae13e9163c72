/*
 * Turns a failure text raised anywhere in the figure code into the one shown to the user, in
 * English or Chinese. A text passes through ordered stages: the cancel marker, the sign-in prefix,
 * an exact lookup in a two-language table, and last a guess at the language from its characters.
 * The first stage that applies decides the result, so specific wording wins over the two general
 * messages. Nothing here keeps state, and results are fresh strings built from constants or from
 * the caller's text.
 */
#include "figures/figure_errors.h"

#include <array>

#include "base/utf8.h"

namespace zelqa::figures {
namespace {

// Returned unchanged in both languages. It needs its own test ahead of the rest, since it is plain
// ASCII and a Chinese request would otherwise turn it into kGeneralChinese.
constexpr std::string_view kCancelled = "FIGURE_CANCELLED";
// Matched as a prefix, so whatever detail follows the colon is dropped. Both replacement texts
// start with it too, so a text already converted can be converted again, into either language.
constexpr std::string_view kUnauthorizedCode = "UNAUTHORIZED:";
constexpr std::string_view kUnauthorizedEnglish =
    "UNAUTHORIZED: Your sign-in has changed. Sign in again and retry.";
constexpr std::string_view kUnauthorizedChinese = "UNAUTHORIZED: 登录状态已变化，请重新登录后重试";
// The general texts have no table row, yet they still convert into each other: this one is pure
// ASCII and kGeneralChinese holds ideographs, so the language tests at the end of
// figure_error_text swap them.
constexpr std::string_view kGeneralEnglish =
    "The operation could not be completed. Check your sign-in and folder access, then retry.";
constexpr std::string_view kGeneralChinese = "操作未完成，请检查登录状态及保存位置后重试";

// One failure text in both languages.
struct FigureMessage {
  // Compared byte for byte with the text the failing code returns, such as "Invalid image format"
  // from decode_export_image. Reword both places together, or the lookup misses and the user gets
  // a fallback. The array's size is written out as well: a count above the number of rows would
  // leave blank rows, which match an empty failure.
  std::string_view english;
  std::string_view chinese;
};

// Searched in this order; rows 7 and 8 share their Chinese text, which
// therefore reads back as row 7 in English.
constexpr std::array<FigureMessage, 65> kMessages{{
    {"Invalid figure request ID",
     "请求标识无效，请重新操作"},
    {"Figure request state is unavailable",
     "当前请求状态不可用，请重试"},
    {"Figure request is already running",
     "当前绘图请求正在处理中"},
    {"Invalid or oversized SVG",
     "图像内容无效或超过 64 MB"},
    {"Invalid SVG XML",
     "SVG 文件内容无效"},
    {"Expected one SVG root",
     "请选择包含完整画布的 SVG 文件"},
    {"Executable SVG content is not supported",
     "图中包含可执行内容，请另存为静态 SVG 后重试"},
    {"Executable SVG attributes are not supported",
     "图中包含可执行内容，请另存为静态 SVG 后重试"},
    {"Invalid SVG attribute",
     "SVG 图形属性无效"},
    {"External SVG resources are not supported; embed images first",
     "图中引用了外部图片，请先将图片嵌入 SVG 后重试"},
    {"SVG declarations and external entities are not supported",
     "请将图像另存为不引用外部资源的静态 SVG 后重试"},
    {"Encoded SVG styles are not supported",
     "图中文字样式暂不支持，请简化样式后重试"},
    {"External SVG styles are not supported",
     "图中引用了外部样式，请将样式嵌入图中后重试"},
    {"External or executable SVG styles are not supported",
     "图中包含外部或可执行样式，请另存为静态 SVG 后重试"},
    {"Invalid SVG nesting",
     "SVG 图形结构不完整"},
    {"Text outside SVG root",
     "SVG 图形结构无效"},
    {"SVG root is missing or incomplete",
     "SVG 画布缺失或不完整"},
    {"Invalid SVG style",
     "SVG 图形样式无效"},
    {"Figure project is too large",
     "拼图项目超过 64 MB，请减少图片数量或分辨率"},
    {"Invalid figure project",
     "拼图项目文件无效"},
    {"Unsupported figure project",
     "这不是支持的论文拼图项目文件"},
    {"Exported image is too large",
     "导出图片超过 64 MB，请降低分辨率"},
    {"Invalid image format",
     "图片格式无效"},
    {"Cannot open figure file",
     "无法打开绘图文件"},
    {"Cannot read figure file",
     "无法读取绘图文件"},
    {"Figure file is too large",
     "绘图文件超过 64 MB"},
    {"Select a local project folder",
     "请选择有效的本地项目文件夹"},
    {"Cannot access project folder",
     "无法访问项目文件夹"},
    {"Cannot create figure version",
     "无法在项目中新建拼图文件夹"},
    {"Invalid SVG image attribute",
     "SVG 中的图片属性无效"},
    {"Cannot prepare SVG images",
     "无法处理 SVG 中的图片"},
    {"Invalid SVG encoding",
     "SVG 文件编码无效"},
    {"The model changed an original image reference; your current figure is unchanged",
     "模型返回的图片引用无效，原图已保留，请重试"},
    {"The model did not return an SVG",
     "模型未返回有效图形，原图已保留，请重试"},
    {"The model returned an incomplete SVG",
     "模型返回的图形不完整，原图已保留，请重试"},
    {"The model made no further progress; your current figure is unchanged",
     "模型未能继续生成，原图已保留，请调整要求后重试"},
    {"The model restarted its SVG instead of continuing; your current figure is unchanged",
     "模型续接内容不一致，原图已保留，请重试"},
    {"The generated figure exceeds the document size limit",
     "生成的图超过 64 MB，原图已保留，请简化绘图要求"},
    {"Invalid figure request",
     "绘图请求无效，请重试"},
    {"This figure exceeds the model's request size; edit a smaller selection or simplify the figure",
     "所选内容超过模型可接收的大小，请选择更小的图层或简化图形"},
    {"Cannot connect to model service",
     "无法连接模型服务，请稍后重试"},
    {"Cannot read model capabilities",
     "无法获取模型服务信息，请稍后重试"},
    {"Model service is unavailable; check your account",
     "模型服务暂不可用，请检查账号状态后重试"},
    {"Invalid model capabilities",
     "模型服务信息无效，请稍后重试"},
    {"Figure conversation is too large",
     "绘图修改记录过长，请清理记录后重试"},
    {"Enter a figure editing request",
     "请填写绘图修改要求"},
    {"Figure model connection interrupted",
     "绘图服务连接中断，原图已保留，请重试"},
    {"Figure model service is unavailable; your current figure is unchanged",
     "绘图服务暂不可用，原图已保留，请稍后重试"},
    {"Incomplete model response",
     "模型回复不完整，原图已保留，请重试"},
    {"The model did not return figure content",
     "未收到模型生成的图形，原图已保留，请重试"},
    {"Unsupported export format",
     "不支持此导出格式"},
    {"Invalid export folder",
     "保存位置无效"},
    {"The file exists or cannot be saved; choose another filename",
     "文件已存在或无法保存，请换一个文件名"},
    {"Unsupported figure action",
     "不支持此拼图操作"},
    {"Invalid drawing content",
     "绘图内容无效"},
    {"Drawing content exceeds the size limit",
     "绘图内容过大"},
    {"Cannot create a new drawing file",
     "无法新建绘图文件"},
    {"The file could not be completely saved",
     "文件保存未完成"},
    {"Choose a complete local file or folder path",
     "请选择完整的本机文件或文件夹路径"},
    {"The selected path does not exist or is inaccessible",
     "所选路径不存在或无法访问"},
    {"The model connection is busy. Retry shortly.",
     "对话连接忙，请重试"},
    {"Cannot start the model connection. Reopen the app.",
     "无法启动对话连接，请重新打开软件"},
    {"Cannot start the model connection",
     "无法启动对话连接"},
    {"Cannot initialize the model connection",
     "无法初始化对话连接"},
    {"Cannot start the model connection. Retry shortly.",
     "对话连接启动失败，请重试"},
}};

// The CJK ideographs (Extension A and the unified block) that mark a text as
// Chinese.
bool holds_chinese(std::string_view text) {
  while (!text.empty()) {
    const auto sequence = base::decode_utf8_sequence(text);
    if (!sequence) {
      // A malformed byte is skipped singly, so the loop still advances and a valid ideograph after
      // it is found.
      text.remove_prefix(1);
      continue;
    }
    // "请" (U+8BF7) counts. Full-width punctuation such as "，" (U+FF0C) and Japanese kana lie
    // outside the range and do not mark a text as Chinese by themselves.
    if (sequence->code_point >= 0x3400 && sequence->code_point <= 0x9FFF) return true;
    text.remove_prefix(sequence->length);
  }
  return false;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, and
    // Chinese text would pass as ASCII. An empty text counts as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string figure_error_text(std::string_view failure, bool english) {
  if (failure == kCancelled) return std::string(failure);
  if (failure.starts_with(kUnauthorizedCode)) {
    return std::string(english ? kUnauthorizedEnglish : kUnauthorizedChinese);
  }
  for (const FigureMessage& row : kMessages) {
    // Either language matches, because a failure may already be localized: "图片格式无效" in an English
    // request gives "Invalid image format". The whole text must be equal, which keeps "Cannot
    // start the model connection" apart from the longer row ending in "Retry shortly."
    if (failure == row.english || failure == row.chinese) {
      return std::string(english ? row.english : row.chinese);
    }
  }
  // The two tests are not opposites. "项目目录无效" has no row, so an English request gets the general
  // message while a Chinese one shows it as it is. A text with "é" but no ideograph passes both
  // tests and is returned unchanged in either language.
  if (english && holds_chinese(failure)) return std::string(kGeneralEnglish);
  if (!english && is_ascii(failure)) return std::string(kGeneralChinese);
  return std::string(failure);
}

// The Chinese text comes before the English one, and both have the same type, so the compiler does
// not notice swapped arguments.
std::string localize_message(bool english, std::string_view chinese, std::string_view english_text) {
  return std::string(english ? english_text : chinese);
}

}  // namespace zelqa::figures
