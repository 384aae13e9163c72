// The "stat_plan" action: the model proposes a statistics plot configuration
// from a description of the imported table (names, types and missing-value
// counts, never its rows) and the view's current settings. This file builds
// what the model is shown, holds the action's system prompt and checks the
// model's answer before the view offers it to the user.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "figures/drawing_model.h"

namespace zelqa::figures {

// The system prompt of "stat_plan" (2,892 bytes, 15 lines).
inline constexpr std::string_view kStatPlanPrompt =
    "你是 Zelqa 统计绘图配置助手，参考 Academic Figure Skill 的问题驱动、克制配色和可复现原则。\n"
    "只返回 JSON "
    "{kind,x,y,options,explanation}"
    "。用户核对并应用建议后才绘图。现有用户设置优先，不改未要求修改的参数。\n"
    "kind: "
    "box/scatter/violin/jitter/line/step/col/bar/histogram/density/freqpoly/qq/heatmap/volcano/"
    "enrichment/pca/correlation/paired/roc/forest/upset/ridge/annotated_heatmap。\n"
    "x/y 及 options 内的列索引从 1 开始，只能来自给定 columns。\n"
    "options "
    "支持：title/xLabel/yLabel(各≤200字符),palette(nature/classic/viridis/publication/cell/"
    "science),fontSize(8..24),width(英寸3..16),height(英寸1..16),legend(right/bottom/"
    "none),points(布尔),pointSize(0.5..6),groupOrder(≤60个分组名),heatmapColumns(≤50个数值列),"
    "scale(none/row/column),clusterRows/clusterColumns/"
    "pcaScale(布尔),pThreshold(>0且≤1),fcThreshold(>0且≤100),pValueType(adjusted/raw),labelColumn/"
    "sizeColumn/colorColumn/pairColumn/lowerColumn/upperColumn/"
    "annotationColumn(列索引),positiveClass(≤200字符),correlationMethod(pearson/"
    "spearman),referenceValue(-1000000..1000000),dpi(144/300/600),theme(classic/"
    "publication)。宽×高×dpi²最多4000万像素。\n"
    "heatmap/annotated_heatmap: "
    "x是行名称，heatmapColumns是数值列；后者需annotationColumn，注释不是表达值。\n"
    "pca/correlation/upset: "
    "heatmapColumns是分析特征列，至少两列。PCA可指定colorColumn分组，pcaScale表示单位方差缩放。相关"
    "矩阵不推断P值。UpSet输入是集合成员0/1，最多12个集合。\n"
    "paired: x条件、y测量值、pairColumn同一个体标识。ridge: x分组、y测量值。\n"
    "roc: "
    "x真实二分类、y预测评分，positiveClass须用户明确。高分表示阳性。不根据期望效果翻转标签，不添加"
    "未经计算的置信区间。\n"
    "forest: "
    "x条目、y已有估计值，lowerColumn/"
    "upperColumn已有区间；referenceValue由效应量定义决定，不推断置信水平。\n"
    "volcano: "
    "x是已经计算的log2FC，y是原始或校正P值(0..1)，不能选已取负对数列。pThreshold/"
    "fcThreshold仅作显示分类。\n"
    "enrichment: "
    "x条目、y比例(数值或a/"
    "b)，sizeColumn计数，colorColumn原始或校正P值。展示全部有效条目，不按阈值自动过滤。\n"
    "缺少研究问题时在explanation中说明需确认的目标，保留现有配置。修改颜色或字号无需重新推断研究问"
    "题。\n"
    "论文样式仅是可编辑预设，不保证期刊接收或合规。没有显著基因、弱相关、ROC接近0."
    "5、分组重叠都是真实可展示结果，不能因效果弱而拒绝或更改数据。\n"
    "你只有列名、类型和当前配置，没有原始观测；不得编造类别、单位、数据、分析结论或统计检验，不得生"
    "成代码、路径、命令、脚本或任何可执行内容。不得计算差异分析、富集分析、P值或捏造显著性。\n";

// What the model is shown: {"columns": [{index, name, type, missing}, ...],
// "current": {kind, x, y, options}}, built from the request's "context" (a
// JSON text or an object). Other members of a column entry are dropped; the
// current options are checked and copied unchanged (null when absent).
base::Result<nlohmann::json> stat_plan_context(const nlohmann::json& request);

// Checks the model's answer against the context built for the same request:
// one JSON object (bare or between code fences) of "kind", "x", "y",
// "options" and "explanation" whose columns all occur in the context. Returns
// the object written again as compact JSON, members in byte order.
base::Result<std::string> stat_plan_parse(std::string_view answer, const nlohmann::json& context);

// Nothing when `value` is a column reference that occurs as an "index" of
// `columns`; "请选择有效的数据列" when it is no column reference at all,
// "绘图建议使用了不存在的数据列" when no column has that index.
base::Result<void> plan_column_known(const nlohmann::json& columns, const nlohmann::json& value);

// The model frame's steps for one "stat_plan" call: the context text is the
// compact JSON of `stat_plan_context`, and the content is answered through
// `stat_plan_parse` against that same context.
ModelFrameSteps stat_plan_steps();

}  // namespace zelqa::figures
