# Draws one statistics plot from data.txt and options.tsv in the working
# folder:
#
#   Rscript plot.R KIND FORMAT X Y LANG [export]
#
# KIND is one of the 23 plot kinds, FORMAT "csv" or "tsv", X and Y 1-based
# column numbers, LANG "en" for English texts (anything else: Chinese). It
# writes preview.png (144 dpi), plot.pdf (Cairo), plot.svg, export.png when
# the option exportRaster is TRUE or the sixth argument is "export",
# figure-report.md, engine.txt and warnings.txt, and prints the plotted and
# omitted row counts. Any failure prints one upper-case code (or R's own
# message) on standard error and exits with status 1, before any file is
# written.
#
# Only the supplied data is drawn: nothing is simulated, sampled or tested,
# and every change to what is shown is told in a note.

stat_kinds <- c("box", "scatter", "histogram", "bar", "col", "violin", "jitter", "line", "step",
                "density", "freqpoly", "qq", "heatmap", "volcano", "enrichment", "pca",
                "correlation", "paired", "roc", "forest", "upset", "ridge", "annotated_heatmap")
academic_kinds <- c("pca", "correlation", "paired", "roc", "forest", "upset", "ridge")

jitter_seed <- 20261113
preview_dpi <- 144
max_rows <- 100000
max_columns <- 1024
max_groups <- 60
max_pixels <- 40000000
max_label_chars <- 300

palettes <- list(
  nature = c("#228477", "#D49A3F", "#7B8CC4", "#BC6857", "#657D46", "#9A6AA3", "#638FA3"),
  classic = c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#999999"),
  publication = c("#2166AC", "#B2182B", "#1B7837", "#F1A340", "#762A83", "#666666"),
  cell = c("#2166AC", "#CB181D", "#238B45", "#EF6548", "#88419D", "#636363"),
  science = c("#3182BD", "#B30000", "#31A354", "#E6550D", "#756BB1", "#666666"))

# Every check stops the run with its bare code, which the caller maps to a
# message.
fail <- function(code) stop(code, call. = FALSE)

# ---------------------------------------------------------------------------
# Options

# Whether every row of a delimited file has `expected` fields. read.table
# alone reads a row of twice the fields as two rows.
fields_agree <- function(path, separator, expected) {
  counts <- utils::count.fields(path, sep = separator, quote = "\"", comment.char = "",
                                blank.lines.skip = TRUE)
  all(is.na(counts) | counts == expected)
}

# Runs a reader of an input file: any error or warning of it fails with
# `code`, except the harmless one about a last line without a line feed
# (a warning such as a quoted field left open means rows were lost).
read_checked <- function(expr, code) {
  withCallingHandlers(
    tryCatch(expr, error = function(e) fail(code)),
    warning = function(w) {
      if (grepl("incomplete final line", conditionMessage(w), fixed = TRUE)) {
        invokeRestart("muffleWarning")
      }
      fail(code)
    })
}

read_options <- function(path = "options.tsv") {
  if (!file.exists(path) || isTRUE(file.info(path)$size == 0)) return(list())
  rows <- read_checked(
    utils::read.table(path, sep = "\t", quote = "\"", header = FALSE, colClasses = "character",
                      na.strings = character(0), comment.char = "", strip.white = FALSE,
                      blank.lines.skip = TRUE, allowEscapes = FALSE, fill = FALSE,
                      encoding = "UTF-8", check.names = FALSE),
    "INVALID_OPTIONS")
  if (ncol(rows) != 2 || nrow(rows) > 150) fail("INVALID_OPTIONS")
  if (!read_checked(fields_agree(path, "\t", 2), "INVALID_OPTIONS")) fail("INVALID_OPTIONS")
  keys <- rows[[1]]
  values <- rows[[2]]
  if (!all(validUTF8(c(keys, values))) || anyDuplicated(keys)) fail("INVALID_OPTIONS")
  stats::setNames(as.list(values), keys)
}

option_text <- function(key) {
  value <- options_map[[key]]
  if (is.null(value)) "" else value
}

option_word <- function(key, allowed, default) {
  value <- options_map[[key]]
  if (is.null(value)) return(default)
  if (!value %in% allowed) fail("INVALID_OPTIONS")
  value
}

option_number <- function(key, default, lower, upper) {
  value <- options_map[[key]]
  if (is.null(value)) return(default)
  number <- suppressWarnings(as.numeric(value))
  if (length(number) != 1 || !is.finite(number) || number < lower || number > upper) {
    fail("INVALID_OPTIONS")
  }
  number
}

option_switch <- function(key, default) {
  value <- options_map[[key]]
  if (is.null(value)) return(default)
  value <- tolower(value)
  if (identical(value, "true")) return(TRUE)
  if (identical(value, "false")) return(FALSE)
  fail("INVALID_OPTIONS")
}

whole_column <- function(text, code) {
  text <- trimws(text)
  if (!grepl("^[0-9]+$", text)) fail(code)
  number <- suppressWarnings(as.numeric(text))
  if (!is.finite(number) || number < 1 || number > ncol(table_data)) fail(code)
  as.integer(number)
}

# A column option: NULL when absent or blank, else a column of the table.
option_column <- function(key, required = FALSE) {
  text <- trimws(option_text(key))
  if (text == "") {
    if (required) fail("INVALID_OPTIONS")
    return(NULL)
  }
  whole_column(text, "INVALID_OPTIONS")
}

# A comma-separated list of columns (heatmapColumns); NULL when absent.
option_column_list <- function(key, code) {
  text <- option_text(key)
  if (trimws(text) == "") return(NULL)
  parts <- strsplit(text, ",", fixed = TRUE)[[1]]
  if (length(parts) == 0 || grepl(",\\s*$", text)) fail(code)
  columns <- vapply(parts, whole_column, integer(1), code = code, USE.NAMES = FALSE)
  if (anyDuplicated(columns)) fail(code)
  columns
}

# ---------------------------------------------------------------------------
# The table

read_table <- function(format) {
  separator <- if (format == "csv") "," else "\t"
  cells <- read_checked(
    utils::read.table("data.txt", sep = separator, quote = "\"", header = FALSE,
                      colClasses = "character", na.strings = character(0), comment.char = "",
                      strip.white = FALSE, blank.lines.skip = TRUE, allowEscapes = FALSE,
                      fill = FALSE, encoding = "UTF-8", check.names = FALSE, row.names = NULL),
    "INVALID_TABLE")
  if (ncol(cells) < 1 || ncol(cells) > max_columns) fail("INVALID_TABLE")
  if (!read_checked(fields_agree("data.txt", separator, ncol(cells)), "INVALID_TABLE")) {
    fail("INVALID_TABLE")
  }
  header <- unlist(cells[1, ], use.names = FALSE)
  body <- cells[-1, , drop = FALSE]
  if (!all(validUTF8(header)) || !all(vapply(body, function(v) all(validUTF8(v)), logical(1)))) {
    fail("INVALID_TABLE")
  }
  if (any(trimws(header) == "") || anyDuplicated(header)) fail("INVALID_TABLE")
  body[] <- lapply(body, function(v) {
    v[v == "" | v == "NA"] <- NA
    v
  })
  names(body) <- header
  rownames(body) <- NULL
  body
}

column_argument <- function(text) {
  if (!grepl("^[0-9]+$", text)) fail("INVALID_TABLE")
  number <- suppressWarnings(as.numeric(text))
  if (!is.finite(number) || number < 1 || number > ncol(table_data)) fail("INVALID_TABLE")
  as.integer(number)
}

column_name <- function(column) names(table_data)[column]

# ---------------------------------------------------------------------------
# Cell readers

cell_numbers <- function(column) {
  cells <- table_data[[column]]
  text <- trimws(cells)
  present <- !is.na(text) & text != ""
  values <- rep(NA_real_, length(cells))
  values[present] <- suppressWarnings(as.numeric(text[present]))
  if (any(present & !is.finite(values))) fail("NOT_NUMERIC")
  values
}

cell_labels <- function(column) {
  text <- trimws(table_data[[column]])
  text[!is.na(text) & text == ""] <- NA
  text
}

cell_probabilities <- function(column) {
  values <- cell_numbers(column)
  if (any(!is.na(values) & (values < 0 | values > 1))) fail("INVALID_P")
  values
}

# The distinct values in order of first appearance, after those the
# "order.N" options name in the order of N.
category_levels <- function(values) {
  observed <- unique(values[!is.na(values)])
  keys <- grep("^order\\.[0-9]+$", names(options_map), value = TRUE)
  if (length(keys) == 0) return(observed)
  positions <- as.numeric(sub("^order\\.", "", keys))
  ordered <- unlist(options_map[keys[order(positions)]], use.names = FALSE)
  if (anyDuplicated(ordered) || !all(ordered %in% observed)) fail("INVALID_OPTIONS")
  c(ordered, setdiff(observed, ordered))
}

categories <- function(values, limit_code = "GROUP_LIMIT") {
  levels <- category_levels(values)
  if (length(levels) > max_groups) fail(limit_code)
  factor(values, levels = levels)
}

complete_rows <- function(...) {
  columns <- list(...)
  keep <- rep(TRUE, nrow(table_data))
  for (values in columns) keep <- keep & !is.na(values)
  keep
}

require_rows <- function(keep) {
  if (!any(keep)) fail("EMPTY_DATA")
  keep
}

# ---------------------------------------------------------------------------
# Colours

palette_colours <- function() {
  if (palette_name == "viridis") viridisLite::viridis(7) else palettes[[palette_name]]
}

discrete_colours <- function(n) {
  colours <- palette_colours()
  if (n <= length(colours)) colours[seq_len(n)] else grDevices::colorRampPalette(colours)(n)
}

discrete_scale <- function(aesthetic, title, levels) {
  if (palette_name == "viridis") {
    if (aesthetic == "fill") {
      return(scale_fill_viridis_d(name = title, drop = FALSE))
    }
    return(scale_colour_viridis_d(name = title, drop = FALSE))
  }
  values <- stats::setNames(discrete_colours(length(levels)), levels)
  if (aesthetic == "fill") {
    scale_fill_manual(name = title, values = values, drop = FALSE)
  } else {
    scale_colour_manual(name = title, values = values, drop = FALSE)
  }
}

first_colour <- function() palette_colours()[1]
second_colour <- function() palette_colours()[2]

tr <- function(english, chinese) if (language == "en") english else chinese

jittered <- function() position_jitter(width = 0.16, height = 0, seed = jitter_seed)

# ---------------------------------------------------------------------------
# Plots. Each returns list(plot, used (logical per table row), x_title,
# y_title, stats (report lines), notes); x_title or y_title NULL leaves the
# plot's own.

simple_plot <- function(kind, x, y) {
  stats_lines <- character(0)
  notes <- character(0)
  point_size <- option_point_size
  if (kind %in% c("histogram", "freqpoly", "density", "qq")) {
    values <- cell_numbers(y)
    used <- require_rows(complete_rows(values))
    frame <- data.frame(value = values[used])
    if (kind == "density" && nrow(frame) < 2) fail("TOO_FEW")
    if (kind == "qq") {
      plot <- ggplot(frame, aes(sample = value)) +
        stat_qq(size = point_size, colour = first_colour())
      return(list(plot = plot, used = used, x_title = tr("Theoretical quantiles", "理论分位数"),
                  y_title = column_name(y), stats = stats_lines, notes = notes))
    }
    plot <- ggplot(frame, aes(x = value))
    plot <- plot + switch(kind,
      histogram = geom_histogram(bins = 30, fill = first_colour(), colour = "white", linewidth = 0.2),
      freqpoly = geom_freqpoly(bins = 30, colour = first_colour()),
      density = geom_density(fill = first_colour(), alpha = 0.35))
    y_title <- if (kind == "density") tr("Density", "密度") else tr("Count", "频数")
    return(list(plot = plot, used = used, x_title = column_name(y), y_title = y_title,
                stats = stats_lines, notes = notes))
  }
  if (kind == "bar") {
    labels <- cell_labels(y)
    used <- require_rows(complete_rows(labels))
    groups <- categories(labels[used])
    frame <- data.frame(group = groups)
    plot <- ggplot(frame, aes(x = group, fill = group)) + geom_bar(alpha = 0.8) +
      discrete_scale("fill", column_name(y), levels(groups)) + scale_x_discrete(drop = FALSE)
    return(list(plot = plot, used = used, x_title = column_name(y), y_title = tr("Count", "频数"),
                stats = stats_lines, notes = notes))
  }
  if (kind %in% c("col", "box", "violin", "jitter")) {
    labels <- cell_labels(x)
    values <- cell_numbers(y)
    used <- require_rows(complete_rows(labels, values))
    groups <- categories(labels[used])
    frame <- data.frame(group = groups, value = values[used])
    if (kind == "violin" && any(table(groups) < 2)) fail("TOO_FEW")
    plot <- ggplot(frame, aes(x = group, y = value)) + scale_x_discrete(drop = FALSE)
    title <- column_name(x)
    if (kind == "col") {
      plot <- plot + geom_col(aes(fill = group), alpha = 0.8) + discrete_scale("fill", title, levels(groups))
    } else if (kind == "box") {
      plot <- plot + geom_boxplot(aes(fill = group), alpha = 0.6, linewidth = 0.5,
                                  outlier.shape = if (option_points) NA else 19) +
        discrete_scale("fill", title, levels(groups))
    } else if (kind == "violin") {
      plot <- plot + geom_violin(aes(fill = group), alpha = 0.6, linewidth = 0.5) +
        discrete_scale("fill", title, levels(groups))
    } else {
      plot <- plot + geom_point(aes(colour = group), size = point_size, alpha = 0.75,
                                position = jittered()) +
        discrete_scale("colour", title, levels(groups))
    }
    if (option_points && kind %in% c("box", "violin")) {
      plot <- plot + geom_point(aes(colour = group), size = point_size, alpha = 0.7,
                                position = jittered()) +
        discrete_scale("colour", title, levels(groups))
    }
    return(list(plot = plot, used = used, x_title = column_name(x), y_title = column_name(y),
                stats = stats_lines, notes = notes))
  }
  # scatter, line, step: numbers of x and y, optionally grouped.
  x_values <- cell_numbers(x)
  y_values <- cell_numbers(y)
  colour_column <- option_column("colorColumn")
  group_labels <- if (is.null(colour_column)) NULL else cell_labels(colour_column)
  used <- if (is.null(group_labels)) complete_rows(x_values, y_values) else
    complete_rows(x_values, y_values, group_labels)
  require_rows(used)
  frame <- data.frame(x = x_values[used], y = y_values[used])
  grouped <- !is.null(group_labels)
  if (grouped) {
    frame$group <- categories(group_labels[used])
    plot <- ggplot(frame, aes(x = x, y = y, colour = group, group = group)) +
      discrete_scale("colour", column_name(colour_column), levels(frame$group))
  } else {
    plot <- ggplot(frame, aes(x = x, y = y))
  }
  single <- if (grouped) list() else list(colour = first_colour())
  layer <- switch(kind,
    scatter = do.call(geom_point, c(list(size = point_size, alpha = 0.8), single)),
    line = do.call(geom_line, c(list(linewidth = 0.65), single)),
    step = do.call(geom_step, c(list(linewidth = 0.65), single)))
  plot <- plot + layer
  if (option_points && kind %in% c("line", "step")) {
    plot <- plot + do.call(geom_point, c(list(size = point_size), single))
  }
  list(plot = plot, used = used, x_title = column_name(x), y_title = column_name(y),
       stats = stats_lines, notes = notes)
}

heatmap_plot <- function(kind, x) {
  columns <- option_column_list("heatmapColumns", "INVALID_OPTIONS")
  if (is.null(columns) || x %in% columns) fail("INVALID_OPTIONS")
  if (length(columns) > 50) fail("HEATMAP_LIMIT")
  names_all <- cell_labels(x)
  values_all <- sapply(columns, cell_numbers)
  if (!is.matrix(values_all)) values_all <- matrix(values_all, ncol = length(columns))
  used <- !is.na(names_all) & rowSums(!is.na(values_all)) > 0
  require_rows(used)
  if (sum(used) > 200) fail("HEATMAP_LIMIT")
  row_names <- names_all[used]
  if (anyDuplicated(row_names)) fail("DUPLICATE_LABEL")
  values <- values_all[used, , drop = FALSE]
  column_names <- vapply(columns, column_name, character(1))
  dimnames(values) <- list(row_names, column_names)

  scale_by <- option_word("scale", c("none", "row", "column"), "none")
  cluster_rows <- option_switch("clusterRows", FALSE)
  cluster_columns <- option_switch("clusterColumns", FALSE)
  notes <- character(0)
  if (anyNA(values)) {
    if (scale_by != "none" || cluster_rows || cluster_columns) fail("MISSING_HEATMAP")
    notes <- c(notes, tr("Missing heatmap cells are shown in grey; no imputation was applied.",
                         "热图缺失格显示为灰色，未进行插补。"))
  }
  z_scores <- function(m) {
    deviations <- apply(m, 1, stats::sd)
    if (any(!is.finite(deviations) | deviations == 0)) fail("ZERO_VARIANCE")
    (m - rowMeans(m)) / deviations
  }
  if (scale_by == "row") values <- z_scores(values)
  if (scale_by == "column") values <- t(z_scores(t(values)))
  dimnames(values) <- list(row_names, column_names)
  if (cluster_rows || cluster_columns) {
    if (cluster_rows && nrow(values) > 1) {
      values <- values[stats::hclust(stats::dist(values), method = "complete")$order, , drop = FALSE]
    }
    if (cluster_columns && ncol(values) > 1) {
      values <- values[, stats::hclust(stats::dist(t(values)), method = "complete")$order, drop = FALSE]
    }
    notes <- c(notes, tr("Cluster order uses Euclidean distance and complete linkage on the displayed values.",
                         "聚类顺序采用显示值的欧氏距离与完全连接法。"))
  }
  shown_rows <- rownames(values)
  shown_columns <- colnames(values)
  x_levels <- shown_columns
  if (kind == "annotated_heatmap") x_levels <- c(shown_columns, "[annotation]")
  frame <- data.frame(
    row = factor(rep(shown_rows, times = length(shown_columns)), levels = rev(shown_rows)),
    column = factor(rep(shown_columns, each = length(shown_rows)), levels = x_levels),
    value = as.vector(values))
  legend_title <- if (scale_by == "none") tr("Value", "数值") else "Z score"
  plot <- ggplot(frame, aes(x = column, y = row)) + geom_tile(aes(fill = value)) +
    scale_x_discrete(limits = x_levels) + scale_y_discrete(limits = rev(shown_rows))
  if (palette_name == "viridis") {
    plot <- plot + scale_fill_viridis_c(name = legend_title, na.value = "#DDDDDD")
  } else {
    plot <- plot + scale_fill_gradient2(name = legend_title, low = first_colour(), mid = "#FAFAF7",
                                        high = second_colour(), midpoint = 0, na.value = "#DDDDDD")
  }
  if (scale_by == "row") plot <- plot + labs(subtitle = tr("Row Z score", "按行标准化 Z 分数"))
  if (scale_by == "column") plot <- plot + labs(subtitle = tr("Column Z score", "按列标准化 Z 分数"))

  if (kind == "annotated_heatmap") {
    annotation_column <- option_column("annotationColumn", required = TRUE)
    annotation_all <- cell_labels(annotation_column)
    annotation <- stats::setNames(annotation_all[used], row_names)
    if (anyNA(annotation)) fail("INVALID_ANNOTATION")
    annotation_levels <- unique(annotation)
    if (length(annotation_levels) > max_groups) fail("INVALID_ANNOTATION")
    marks <- data.frame(column = factor("[annotation]", levels = x_levels),
                        row = factor(shown_rows, levels = rev(shown_rows)),
                        annotation = factor(annotation[shown_rows], levels = annotation_levels))
    plot <- plot + geom_point(data = marks, aes(x = column, y = row, colour = annotation),
                              shape = 15, size = 2 * option_point_size) +
      discrete_scale("colour", column_name(annotation_column), annotation_levels)
    notes <- c(notes, tr("Annotation follows row identities after clustering; expression values are unchanged.",
                         "聚类后注释按行标识对应；表达值不受注释影响。"))
  }
  stats_lines <- paste("Heatmap scale:", scale_by, "; rows:", nrow(values), "; columns:", ncol(values))
  list(plot = plot, used = used, x_title = "", y_title = "", stats = stats_lines, notes = notes)
}

volcano_plot <- function(x, y) {
  p_threshold <- option_number("pThreshold", 0.05, 2^-1074, 1)
  fc_threshold <- option_number("fcThreshold", 1, 0, 100)
  p_type <- option_word("pValueType", c("adjusted", "raw"), "adjusted")
  fold <- cell_numbers(x)
  p <- cell_probabilities(y)
  label_column <- option_column("labelColumn")
  labels_all <- if (is.null(label_column)) rep(NA_character_, length(p)) else cell_labels(label_column)
  used <- require_rows(complete_rows(fold, p))
  frame <- data.frame(x = fold[used], p = p[used], label = labels_all[used])
  notes <- character(0)
  if (any(frame$p == 0)) {
    positive <- frame$p[frame$p > 0]
    smallest <- if (length(positive)) min(positive) else 1e-300
    floor_value <- smallest / 10
    if (floor_value == 0) floor_value <- smallest
    frame$p_shown <- ifelse(frame$p == 0, floor_value, frame$p)
    floor_text <- format(floor_value, scientific = TRUE)
    notes <- c(notes, if (language == "en") {
      paste("P = 0 is displayed at", floor_text, "only for -log10 coordinates; source values are unchanged.")
    } else {
      paste("P = 0 仅在 -log10 坐标显示时截断为", floor_text, "；输入数据未修改。")
    })
  } else {
    frame$p_shown <- frame$p
  }
  frame$y <- -log10(frame$p_shown)
  significant <- frame$p <= p_threshold
  frame$class <- factor(ifelse(significant & frame$x >= fc_threshold, "Up",
                        ifelse(significant & frame$x <= -fc_threshold, "Down", "Other")),
                        levels = c("Down", "Other", "Up"))
  class_title <- tr("Threshold class", "阈值分类")
  plot <- ggplot(frame, aes(x = x, y = y)) +
    geom_vline(xintercept = c(-fc_threshold, fc_threshold), linetype = "dashed", colour = "#888888",
               linewidth = 0.4) +
    geom_hline(yintercept = -log10(p_threshold), linetype = "dashed", colour = "#888888", linewidth = 0.4) +
    geom_point(aes(colour = class), size = option_point_size, alpha = 0.75)
  if (palette_name == "viridis") {
    plot <- plot + scale_colour_viridis_d(name = class_title, drop = FALSE)
  } else {
    plot <- plot + scale_colour_manual(name = class_title, drop = FALSE,
      values = c(Down = first_colour(), Other = "#BFC3C8", Up = second_colour()))
  }
  candidates <- frame[frame$class != "Other" & !is.na(frame$label), , drop = FALSE]
  if (nrow(candidates) > 0) {
    candidates <- candidates[order(candidates$p, -abs(candidates$x)), , drop = FALSE]
    if (nrow(candidates) > 12) {
      notes <- c(notes, tr("Labels are limited to the 12 significant points with the smallest P values.",
                           "标签仅显示显著点中 P 值最小的前 12 个。"))
    }
    chosen <- candidates[seq_len(min(12, nrow(candidates))), , drop = FALSE]
    plot <- plot + geom_text(data = chosen, aes(x = x, y = y, label = label), size = option_font_size / 3.5,
                             vjust = -0.7, check_overlap = TRUE, inherit.aes = FALSE)
  }
  y_title <- if (p_type == "adjusted") "-log10(adjusted P)" else "-log10(P)"
  list(plot = plot, used = used, x_title = tr("log2 fold change", "log2 倍数变化"), y_title = y_title,
       stats = character(0), notes = notes)
}

enrichment_ratio <- function(cells) {
  text <- trimws(cells)
  ratios <- rep(NA_real_, length(text))
  for (i in which(!is.na(text) & text != "")) {
    value <- suppressWarnings(as.numeric(text[i]))
    if (!is.finite(value)) {
      parts <- strsplit(text[i], "/", fixed = TRUE)[[1]]
      if (length(parts) != 2 || endsWith(text[i], "/")) fail("INVALID_RATIO")
      numerator <- suppressWarnings(as.numeric(trimws(parts[1])))
      denominator <- suppressWarnings(as.numeric(trimws(parts[2])))
      if (!is.finite(numerator) || !is.finite(denominator) || denominator <= 0) fail("INVALID_RATIO")
      value <- numerator / denominator
    }
    if (!is.finite(value) || value < 0 || value > 1) fail("INVALID_RATIO")
    ratios[i] <- value
  }
  ratios
}

enrichment_plot <- function(x, y) {
  size_column <- option_column("sizeColumn", required = TRUE)
  colour_column <- option_column("colorColumn", required = TRUE)
  p_type <- option_word("pValueType", c("adjusted", "raw"), "adjusted")
  terms <- cell_labels(x)
  ratios <- enrichment_ratio(table_data[[y]])
  counts <- cell_numbers(size_column)
  if (any(!is.na(counts) & (counts <= 0 | counts != floor(counts)))) fail("INVALID_COUNT")
  p <- cell_probabilities(colour_column)
  used <- require_rows(complete_rows(terms, ratios, counts, p))
  if (sum(used) > max_groups) fail("GROUP_LIMIT")
  if (anyDuplicated(terms[used])) fail("DUPLICATE_LABEL")
  term_levels <- category_levels(terms[used])
  frame <- data.frame(term = factor(terms[used], levels = rev(term_levels)), ratio = ratios[used],
                      count = counts[used], p = p[used])
  largest_p <- max(frame$p)
  p_title <- if (p_type == "adjusted") "Adjusted P" else "P"
  plot <- ggplot(frame, aes(x = ratio, y = term)) +
    geom_point(aes(size = count, colour = p), alpha = 0.9) +
    scale_size_area(name = tr("Count", "基因数"), max_size = 4 * option_point_size) +
    scale_y_discrete(limits = rev(term_levels))
  limits <- c(0, largest_p)
  if (palette_name == "viridis") {
    plot <- plot + scale_colour_viridis_c(name = p_title, limits = limits, direction = -1)
  } else {
    plot <- plot + scale_colour_gradient(name = p_title, limits = limits, low = second_colour(),
                                         high = first_colour())
  }
  list(plot = plot, used = used, x_title = tr("Gene ratio", "基因比例"), y_title = "",
       stats = character(0), notes = character(0))
}

# ---------------------------------------------------------------------------
# Theme, output and report

styled <- function(result, kind) {
  title <- option_text("title")
  x_label <- option_text("xLabel")
  y_label <- option_text("yLabel")
  if (nchar(title, type = "chars") > max_label_chars || nchar(x_label, type = "chars") > max_label_chars ||
      nchar(y_label, type = "chars") > max_label_chars) {
    fail("INVALID_OPTIONS")
  }
  x_title <- if (x_label != "") x_label else result$x_title
  y_title <- if (y_label != "") y_label else result$y_title
  style <- function(plot, x_title, y_title, title) {
    if (!is.null(x_title)) plot <- plot + labs(x = x_title)
    if (!is.null(y_title)) plot <- plot + labs(y = y_title)
    if (!is.null(title) && title != "") plot <- plot + labs(title = title)
    plot <- plot + theme_classic(base_size = option_font_size) +
      theme(legend.position = option_legend, plot.title = element_text(face = "bold"),
            plot.margin = margin(12, 16, 12, 12, unit = "pt"))
    if (kind %in% c("heatmap", "annotated_heatmap", "correlation")) {
      plot <- plot + theme(axis.text.x = element_text(angle = 45, hjust = 1))
    }
    if (kind %in% c("heatmap", "annotated_heatmap")) {
      plot <- plot + theme(axis.ticks = element_blank(), axis.line = element_blank())
    }
    if (kind == "roc" && length(result$stats)) plot <- plot + labs(subtitle = result$stats[1])
    if (option_theme == "publication") {
      plot <- plot + theme(legend.key = element_blank(), panel.grid = element_blank(),
                           axis.line = element_line(linewidth = 0.5),
                           plot.title = element_text(size = option_font_size, face = "bold"))
    }
    plot
  }
  if (!is.null(result$panels)) {
    # upset: the intersection bars above the membership matrix.
    upper <- style(result$panels$upper, NULL, if (y_label != "") y_label else NULL, title) + result$hide_x
    lower <- style(result$panels$lower, if (x_label != "") x_label else NULL, NULL, NULL) + result$hide_x
    return(compose_panels(upper, lower))
  }
  ggplotGrob(style(result$plot, x_title, y_title, title))
}

# Stacks two plots with shared widths, the upper twice as high as the lower.
compose_panels <- function(upper, lower) {
  upper_grob <- ggplotGrob(upper)
  lower_grob <- ggplotGrob(lower)
  combined <- rbind(upper_grob, lower_grob, size = "max")
  panels <- grep("^panel", combined$layout$name)
  panel_rows <- sort(unique(combined$layout$t[panels]))
  if (length(panel_rows) == 2) {
    combined$heights[panel_rows[1]] <- grid::unit(2, "null")
    combined$heights[panel_rows[2]] <- grid::unit(1, "null")
  }
  combined
}

draw_to <- function(open_device, figure) {
  open_device()
  ok <- FALSE
  on.exit(if (!ok) grDevices::dev.off())
  grid::grid.newpage()
  grid::grid.draw(figure)
  ok <- TRUE
  grDevices::dev.off()
}

save_figures <- function(figure, export) {
  width <- option_width
  height <- option_height
  draw_to(function() grDevices::png("preview.png", width = width, height = height, units = "in",
                                     res = preview_dpi, type = "cairo", bg = "white"), figure)
  draw_to(function() grDevices::cairo_pdf("plot.pdf", width = width, height = height, bg = "white"), figure)
  draw_to(function() grDevices::svg("plot.svg", width = width, height = height, bg = "white"), figure)
  if (export) {
    draw_to(function() grDevices::png("export.png", width = width, height = height, units = "in",
                                       res = option_dpi, type = "cairo", bg = "white"), figure)
  }
}

number_text <- function(value) format(value, digits = 15)

write_utf8_lines <- function(lines, path) {
  connection <- file(path, open = "wb")
  on.exit(close(connection))
  if (length(lines)) writeBin(charToRaw(paste0(enc2utf8(lines), "\n", collapse = "")), connection)
}

write_report <- function(kind, input_rows, used_rows, stats_lines, notes) {
  lines <- c(
    "# Zelqa figure report",
    paste("Chart:", kind),
    paste("Input rows:", input_rows),
    paste("Plotted rows:", used_rows),
    paste("Omitted rows:", input_rows - used_rows),
    paste("Width mm:", sprintf("%.8g", option_width * 25.4)),
    paste("Height mm:", sprintf("%.8g", option_height * 25.4)),
    paste("Export DPI:", number_text(option_dpi)),
    "Preview DPI: 144",
    paste("Palette:", palette_name),
    paste("Font size pt:", number_text(option_font_size)),
    stats_lines,
    "No simulated data fallback. No significance-based rendering gate. No silent sampling.",
    "Vector output: PDF/SVG generated by native devices; font embedding and visual overlap require output inspection.",
    "Statistical tests, multiple-testing correction and inferred confidence intervals: not performed.",
    notes)
  write_utf8_lines(lines, "figure-report.md")
}

# ---------------------------------------------------------------------------
# Main

program_folder <- function() {
  file_argument <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_argument)) dirname(sub("^--file=", "", file_argument[1])) else "."
}

run <- function() {
  if (!suppressWarnings(suppressPackageStartupMessages(requireNamespace("ggplot2", quietly = TRUE)))) {
    fail("MISSING_GGPLOT2")
  }
  suppressPackageStartupMessages(library(ggplot2))
  arguments <- commandArgs(trailingOnly = TRUE)
  if (!length(arguments) %in% c(5, 6) || !arguments[1] %in% stat_kinds) fail("INVALID_KIND")
  kind <- arguments[1]
  format <- arguments[2]
  if (!format %in% c("csv", "tsv")) fail("INVALID_TABLE")
  language <<- if (identical(arguments[5], "en")) "en" else "zh"

  options_map <<- read_options()
  palette_name <<- option_word("palette", c(names(palettes), "viridis"), "nature")
  option_font_size <<- option_number("fontSize", 12, 8, 24)
  option_width <<- option_number("width", 7.5, 3, 16)
  option_height <<- option_number("height", 5, 1, 16)
  option_dpi <<- option_number("dpi", 300, 144, 600)
  if (!option_dpi %in% c(144, 300, 600) || option_width * option_height * option_dpi^2 > max_pixels) {
    fail("RASTER_LIMIT")
  }
  option_theme <<- option_word("theme", c("classic", "publication"), "classic")
  option_point_size <<- option_number("pointSize", 2, 0.5, 6)
  option_legend <<- option_word("legend", c("right", "bottom", "none"), "right")
  option_points <<- option_switch("points", FALSE)
  export <- option_switch("exportRaster", FALSE) || identical(arguments[6], "export")

  table_data <<- read_table(format)
  if (nrow(table_data) < 1 || nrow(table_data) > max_rows) fail("ROW_LIMIT")
  x <- column_argument(arguments[3])
  y <- column_argument(arguments[4])

  result <- if (kind %in% academic_kinds) {
    source(file.path(program_folder(), "stat_academic.R"), local = globalenv(), encoding = "UTF-8")
    academic_plot(kind, x, y)
  } else if (kind %in% c("heatmap", "annotated_heatmap")) {
    heatmap_plot(kind, x)
  } else if (kind == "volcano") {
    volcano_plot(x, y)
  } else if (kind == "enrichment") {
    enrichment_plot(x, y)
  } else {
    simple_plot(kind, x, y)
  }
  # The plot is built once, on a device that writes nothing, and drawn from
  # there into every file, so jittered points lie alike in all of them.
  grDevices::pdf(NULL, width = option_width, height = option_height)
  figure <- styled(result, kind)
  save_figures(figure, export)
  grDevices::graphics.off()

  input_rows <- nrow(table_data)
  used_rows <- sum(result$used)
  notes <- unique(result$notes)
  write_report(kind, input_rows, used_rows, result$stats, notes)
  write_utf8_lines(c(paste("R", as.character(getRversion())),
                     paste("ggplot2", as.character(utils::packageVersion("ggplot2")))), "engine.txt")
  write_utf8_lines(notes, "warnings.txt")
  cat(used_rows, " ", input_rows - used_rows, "\n", sep = "")
}

if (.Platform$OS.type == "windows") invisible(Sys.setlocale("LC_CTYPE", "English_United States.utf8"))
tryCatch(run(), error = function(e) {
  cat(conditionMessage(e), "\n", file = stderr(), sep = "")
  quit(save = "no", status = 1)
})
