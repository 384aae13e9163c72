# What the RNA-seq helpers share: reading the tables the Python steps write.

read_counts <- function(path) {
  table <- read.delim(path, check.names = FALSE, stringsAsFactors = FALSE,
                      colClasses = "character", quote = "", comment.char = "")
  genes <- table[[1]]
  counts <- as.matrix(table[, -1, drop = FALSE])
  storage.mode(counts) <- "double"
  rownames(counts) <- genes
  counts
}

read_samples <- function(path) {
  samples <- read.delim(path, stringsAsFactors = FALSE, colClasses = "character", quote = "",
                        comment.char = "")
  rownames(samples) <- samples$sample
  samples
}

log_cpm <- function(counts) {
  library_sizes <- colSums(counts)
  library_sizes[library_sizes == 0] <- 1
  log2(t(t(counts) / library_sizes) * 1e6 + 1)
}

# DESeq2's variance-stabilising ("vst") or regularised-log ("rlog")
# transform of raw counts, blind to the design. vst's fast fit samples 1000
# rows; smaller tables take the full transform it approximates.
deseq2_transform <- function(counts, transform) {
  suppressPackageStartupMessages(library(DESeq2))
  storage.mode(counts) <- "integer"
  dds <- DESeqDataSetFromMatrix(counts, data.frame(row.names = colnames(counts), all = rep(1, ncol(counts))),
                                ~ 1)
  values <- tryCatch({
    if (transform == "rlog") {
      rlog(dds, blind = TRUE)
    } else if (nrow(counts) >= 1000) {
      vst(dds, blind = TRUE)
    } else {
      varianceStabilizingTransformation(dds, blind = TRUE)
    }
  }, error = function(e) {
    if (grepl("every gene contains at least one zero", conditionMessage(e), fixed = TRUE)) step_failure("all_zero")
    if (grepl("within 2 orders of magnitude", conditionMessage(e), fixed = TRUE)) step_failure("no_variation")
    stop(e)
  })
  assay(values)
}

# A figure's device by its file name: PDF or SVG.
figure_device <- function(path, width, height) {
  if (grepl("\\.pdf$", path)) pdf(path, width = width, height = height) else svg(path, width = width, height = height)
}

write_tsv <- function(frame, path) {
  write.table(frame, path, sep = "\t", quote = FALSE, row.names = FALSE, na = "NA")
}

group_colours <- function(groups) {
  palette <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02",
               "#a6761d", "#666666")
  levels <- unique(groups)
  colours <- rep(palette, length.out = length(levels))
  names(colours) <- levels
  colours[groups]
}

# Ends the helper on a condition the step words for the user itself: the
# code on standard error, which the step program looks for.
step_failure <- function(code) {
  cat(sprintf("step-failure: %s\n", code), file = stderr())
  quit(save = "no", status = 3)
}
