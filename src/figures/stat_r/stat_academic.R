# The analytical plot kinds of plot.R (pca, correlation, paired, roc, forest,
# ridge, upset). plot.R sources this file into its own environment, so the
# option and cell readers, the colour scales and `fail` are plot.R's.
#
# academic_plot(kind, x, y) returns what plot.R's own kinds return:
# list(plot, used, x_title, y_title, stats, notes), or for upset
# list(panels = list(upper, lower), ...), which plot.R stacks after styling.

# The feature columns of pca, correlation and upset (heatmapColumns).
feature_columns <- function() {
  text <- option_text("heatmapColumns")
  if (trimws(text) == "") fail("INVALID_FEATURES")
  columns <- option_column_list("heatmapColumns", "INVALID_FEATURES")
  if (length(columns) < 2 || length(columns) > 50) fail("INVALID_FEATURES")
  columns
}

feature_matrix <- function(columns) {
  values <- sapply(columns, cell_numbers)
  if (!is.matrix(values)) values <- matrix(values, ncol = length(columns))
  colnames(values) <- vapply(columns, column_name, character(1))
  values
}

check_variance <- function(values) {
  deviations <- apply(values, 2, stats::sd)
  if (any(!is.finite(deviations) | deviations == 0)) fail("ZERO_VARIANCE")
}

pca_plot <- function() {
  columns <- feature_columns()
  values <- feature_matrix(columns)
  colour_column <- option_column("colorColumn")
  groups_all <- if (is.null(colour_column)) {
    rep(tr("All samples", "全部样本"), nrow(values))
  } else {
    cell_labels(colour_column)
  }
  used <- stats::complete.cases(values) & !is.na(groups_all)
  if (sum(used) < 3) fail("PCA_ROWS")
  rows <- values[used, , drop = FALSE]
  check_variance(rows)
  scale_features <- option_switch("pcaScale", TRUE)
  groups <- categories(groups_all[used])
  fit <- stats::prcomp(rows, center = TRUE, scale. = scale_features)
  share <- fit$sdev^2 / sum(fit$sdev^2)
  scores <- fit$x
  second <- if (ncol(scores) >= 2) scores[, 2] else rep(0, nrow(scores))
  frame <- data.frame(pc1 = scores[, 1], pc2 = second, group = groups)
  title <- if (is.null(colour_column)) tr("Group", "分组") else column_name(colour_column)
  plot <- ggplot(frame, aes(x = pc1, y = pc2, colour = group)) +
    geom_point(size = option_point_size, alpha = 0.8) +
    discrete_scale("colour", title, levels(groups))
  share_two <- c(share, 0)[1:2]
  stats_lines <- c(paste("PCA: prcomp; centered; scale =", if (scale_features) "TRUE" else "FALSE"),
                   paste("Explained variance:", paste(sprintf("%.8g", share), collapse = ", ")))
  list(plot = plot, used = used,
       x_title = sprintf("PC1 (%.2f%%)", 100 * share_two[1]),
       y_title = sprintf("PC2 (%.2f%%)", 100 * share_two[2]),
       stats = stats_lines,
       notes = tr("Group overlap is retained; no separation test or confidence ellipse was inferred.",
                  "保留真实分组重叠，不推断分离显著性或置信椭圆。"))
}

correlation_plot <- function() {
  columns <- feature_columns()
  values <- feature_matrix(columns)
  method <- option_word("correlationMethod", c("pearson", "spearman"), "pearson")
  used <- stats::complete.cases(values)
  if (sum(used) < 3) fail("PCA_ROWS")
  rows <- values[used, , drop = FALSE]
  check_variance(rows)
  r <- stats::cor(rows, method = method)
  features <- colnames(rows)
  frame <- data.frame(a = factor(rep(features, each = length(features)), levels = features),
                      b = factor(rep(features, times = length(features)), levels = rev(features)),
                      r = as.vector(t(r)))
  plot <- ggplot(frame, aes(x = a, y = b, fill = r)) + geom_tile() +
    scale_fill_gradient2(name = if (method == "pearson") "r" else "rho", low = first_colour(),
                         mid = "white", high = second_colour(), midpoint = 0, limits = c(-1, 1))
  if (length(features) <= 12) {
    plot <- plot + geom_text(aes(label = sprintf("%.2f", r)), size = option_font_size / 3.5)
  }
  list(plot = plot, used = used, x_title = "", y_title = "",
       stats = c(paste("Correlation:", method),
                 "Complete cases across all selected features; no significance tests or P values."),
       notes = character(0))
}

paired_plot <- function(x, y) {
  pair_column <- option_column("pairColumn", required = TRUE)
  conditions_all <- cell_labels(x)
  values_all <- cell_numbers(y)
  subjects_all <- cell_labels(pair_column)
  used <- complete_rows(conditions_all, values_all, subjects_all)
  require_rows(used)
  levels <- category_levels(conditions_all[used])
  if (length(levels) < 2 || length(levels) > max_groups) fail("PAIR_GROUPS")
  frame <- data.frame(condition = factor(conditions_all[used], levels = levels),
                      value = values_all[used], subject = subjects_all[used])
  if (anyDuplicated(frame[, c("subject", "condition")])) fail("DUPLICATE_PAIR")
  subjects <- unique(frame$subject)
  notes <- character(0)
  if (nrow(frame) < length(subjects) * length(levels)) {
    notes <- tr("Incomplete pairs are shown without imputation; only observed measurements are connected.",
                "不完整配对保留且不插补，仅连接已有观测。")
  }
  plot <- ggplot(frame, aes(x = condition, y = value)) +
    geom_line(aes(group = subject), colour = "#999999", alpha = 0.5) +
    geom_boxplot(aes(group = condition), outlier.shape = NA, width = 0.35, alpha = 0.2) +
    geom_point(aes(colour = condition), size = option_point_size) +
    discrete_scale("colour", column_name(x), levels) + scale_x_discrete(drop = FALSE)
  list(plot = plot, used = used, x_title = column_name(x), y_title = column_name(y),
       stats = c(paste("Observed subjects:", length(subjects)), "No paired statistical test performed."),
       notes = notes)
}

# The empirical ROC curve: one point after every run of equal scores, taken
# from the largest score down.
roc_curve <- function(positive, scores) {
  ordering <- order(scores, decreasing = TRUE)
  positive <- positive[ordering]
  scores <- scores[ordering]
  run_ends <- c(which(diff(scores) != 0), length(scores))
  true_positive <- cumsum(positive)[run_ends] / sum(positive)
  false_positive <- cumsum(!positive)[run_ends] / sum(!positive)
  fpr <- c(0, false_positive)
  tpr <- c(0, true_positive)
  area <- sum(diff(fpr) * (head(tpr, -1) + tail(tpr, -1)) / 2)
  list(fpr = fpr, tpr = tpr, auc = area)
}

roc_plot <- function(x, y) {
  truth_all <- cell_labels(x)
  scores_all <- cell_numbers(y)
  used <- require_rows(complete_rows(truth_all, scores_all))
  positive_class <- trimws(option_text("positiveClass"))
  classes <- unique(truth_all[used])
  if (positive_class == "" || length(classes) != 2 || !positive_class %in% classes) fail("ROC_CLASSES")
  curve <- roc_curve(truth_all[used] == positive_class, scores_all[used])
  frame <- data.frame(fpr = curve$fpr, tpr = curve$tpr)
  plot <- ggplot(frame, aes(x = fpr, y = tpr)) +
    geom_abline(slope = 1, intercept = 0, linetype = "dashed", colour = "#999999") +
    geom_path(colour = first_colour(), linewidth = 0.7) +
    coord_fixed(ratio = 1, xlim = c(0, 1), ylim = c(0, 1))
  list(plot = plot, used = used, x_title = "False positive rate", y_title = "True positive rate",
       stats = c(sprintf("AUC = %.12g", curve$auc), paste("Positive class:", positive_class),
                 "Empirical ROC; ties handled at equal-score thresholds; larger scores predict positive; no CI inferred."),
       notes = character(0))
}

forest_plot <- function(x, y) {
  lower_column <- option_column("lowerColumn", required = TRUE)
  upper_column <- option_column("upperColumn", required = TRUE)
  reference <- option_number("referenceValue", 0, -1000000, 1000000)
  labels_all <- cell_labels(x)
  estimates_all <- cell_numbers(y)
  lower_all <- cell_numbers(lower_column)
  upper_all <- cell_numbers(upper_column)
  used <- require_rows(complete_rows(labels_all, estimates_all, lower_all, upper_all))
  labels <- labels_all[used]
  if (length(labels) > 200 || anyDuplicated(labels)) fail("DUPLICATE_LABEL")
  frame <- data.frame(label = factor(labels, levels = rev(labels)), estimate = estimates_all[used],
                      lower = lower_all[used], upper = upper_all[used])
  if (any(frame$lower > frame$estimate | frame$estimate > frame$upper)) fail("INVALID_INTERVAL")
  plot <- ggplot(frame, aes(y = label)) +
    geom_vline(xintercept = reference, linetype = "dashed", colour = "#999999") +
    geom_segment(aes(x = lower, xend = upper, yend = label), linewidth = 0.6, colour = first_colour()) +
    geom_point(aes(x = estimate), size = option_point_size, colour = first_colour())
  list(plot = plot, used = used, x_title = column_name(y), y_title = "",
       stats = c("Supplied estimates and interval endpoints; no pooling or confidence level inferred.",
                 paste("Reference:", number_text(reference))),
       notes = character(0))
}

ridge_plot <- function(x, y) {
  groups_all <- cell_labels(x)
  values_all <- cell_numbers(y)
  used <- require_rows(complete_rows(groups_all, values_all))
  groups <- categories(groups_all[used])
  values <- values_all[used]
  if (any(table(groups) < 2)) fail("TOO_FEW")
  group_names <- levels(groups)
  # The first group on top.
  positions <- rev(seq_along(group_names))
  shapes <- lapply(seq_along(group_names), function(i) {
    estimate <- stats::density(values[groups == group_names[i]], bw = "nrd0", kernel = "gaussian", n = 512)
    height <- estimate$y / max(estimate$y) * 0.8
    n <- length(estimate$x)
    data.frame(group = group_names[i],
               x = c(estimate$x[1], estimate$x, estimate$x[n]),
               y = positions[i] + c(0, height, 0))
  })
  frame <- do.call(rbind, shapes)
  frame$group <- factor(frame$group, levels = group_names)
  plot <- ggplot(frame, aes(x = x, y = y, group = group, fill = group)) +
    geom_polygon(alpha = 0.65, colour = "white", linewidth = 0.3) +
    scale_y_continuous(breaks = positions, labels = group_names) +
    discrete_scale("fill", column_name(x), group_names)
  list(plot = plot, used = used, x_title = column_name(y), y_title = column_name(x),
       stats = "Gaussian KDE, nrd0 bandwidth; each density peak scaled to equal height; heights do not encode sample count.",
       notes = character(0))
}

upset_plot <- function() {
  columns <- feature_columns()
  if (length(columns) > 12) fail("UPSET_LIMIT")
  values <- feature_matrix(columns)
  if (any(!is.na(values) & values != 0 & values != 1)) fail("INVALID_MEMBERSHIP")
  used <- stats::complete.cases(values)
  require_rows(used)
  rows <- values[used, , drop = FALSE]
  patterns <- apply(rows, 1, function(r) paste(as.integer(r), collapse = ""))
  counts <- table(factor(patterns, levels = unique(patterns)))
  counts <- counts[order(-as.vector(counts), seq_along(counts))]
  if (length(counts) > 200) fail("UPSET_LIMIT")
  pattern_names <- names(counts)
  sets <- colnames(values)
  bars <- data.frame(pattern = factor(pattern_names, levels = pattern_names), size = as.vector(counts))
  matrix_frame <- data.frame(
    pattern = factor(rep(pattern_names, each = length(sets)), levels = pattern_names),
    set = factor(rep(sets, times = length(pattern_names)), levels = rev(sets)),
    member = unlist(lapply(pattern_names, function(p) strsplit(p, "")[[1]] == "1")))
  members <- matrix_frame[matrix_frame$member, , drop = FALSE]
  upper <- ggplot(bars, aes(x = pattern, y = size)) +
    geom_col(fill = first_colour(), width = 0.7) +
    labs(x = NULL, y = "Intersection size")
  lower <- ggplot(matrix_frame, aes(x = pattern, y = set)) +
    geom_point(colour = "#DDDDDD", size = option_point_size) +
    geom_line(data = members, aes(group = pattern), colour = first_colour()) +
    geom_point(data = members, colour = first_colour(), size = option_point_size) +
    labs(x = "Intersection", y = NULL)
  # Patterns are read from the matrix, so neither panel labels its x axis;
  # plot.R adds this after its theme.
  hide_x <- theme(axis.text.x = element_blank(), axis.ticks.x = element_blank())
  list(panels = list(upper = upper, lower = lower), hide_x = hide_x, used = used,
       stats = c(paste("Rows:", sum(used), "Observed intersections:", length(counts)),
                 "Exact disjoint membership counts; empty-set observations retained; no top-N filtering."),
       notes = character(0))
}

academic_plot <- function(kind, x, y) {
  switch(kind,
    pca = pca_plot(),
    correlation = correlation_plot(),
    paired = paired_plot(x, y),
    roc = roc_plot(x, y),
    forest = forest_plot(x, y),
    ridge = ridge_plot(x, y),
    upset = upset_plot())
}
