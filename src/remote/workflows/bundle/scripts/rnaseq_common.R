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

# DESeq2's Wald test of each comparison (columns control, treated: levels of
# `group` in `columns`) on the design given; a fold-change threshold above 0
# is the null hypothesis tested (lfcThreshold). A table of no variation
# (no dispersion trend to fit) goes to `flat`, which ends the helper unless
# it returns: then the answer is NULL. Answers list(results: one frame per
# comparison, normalised: DESeq2's normalised counts).
deseq2_comparisons <- function(counts, columns, design, comparisons, alpha, lfc, workers,
                               flat = function() step_failure("no_variation")) {
  suppressPackageStartupMessages(library(DESeq2))
  parallel <- workers > 1
  if (parallel) BiocParallel::register(BiocParallel::MulticoreParam(workers))
  storage.mode(counts) <- "integer"
  dds <- DESeqDataSetFromMatrix(counts, columns, design)
  dds <- tryCatch(DESeq(dds, parallel = parallel, quiet = TRUE), error = function(e) {
    # Counts nearly the same in every sample after normalisation: no trend of
    # dispersion over the mean to fit.
    if (grepl("within 2 orders of magnitude", conditionMessage(e), fixed = TRUE)) return(flat())
    stop(e)
  })
  if (is.null(dds)) return(NULL)
  results <- list()
  for (i in seq_len(nrow(comparisons))) {
    r <- results(dds, contrast = c("group", comparisons$treated[i], comparisons$control[i]),
                 alpha = alpha, lfcThreshold = lfc, altHypothesis = "greaterAbs", parallel = parallel)
    results[[i]] <- data.frame(gene_id = rownames(r), baseMean = r$baseMean,
                               log2FoldChange = r$log2FoldChange, stat = r$stat,
                               pvalue = r$pvalue, padj = r$padj)
  }
  list(results = results, normalised = counts(dds, normalized = TRUE))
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
