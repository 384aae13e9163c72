# Differential expression between two conditions within each cell group, on
# pseudobulk counts: DESeq2's Wald test on ~ [batch +] group, one fit per
# cell group (the RNA-seq helpers' fit). Groups whose counts show no
# variation to fit are listed as skipped, not failed.
# Rscript cells_group_de.R COUNTS SAMPLES CONTROL TREATED ALPHA LFC MIN_COUNT OUTPUT SKIPPED
#   SAMPLES: sample, cell_group, group (the condition) and the design columns to adjust for.
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "rnaseq_common.R"))
counts <- read_counts(args[1])
samples <- read_samples(args[2])
comparison <- data.frame(control = args[3], treated = args[4], stringsAsFactors = FALSE)
alpha <- as.numeric(args[5])
lfc <- as.numeric(args[6])
min_count <- as.numeric(args[7])
factors <- setdiff(colnames(samples), c("sample", "cell_group", "group"))
tables <- list()
skipped <- character(0)
for (cell_group in unique(samples$cell_group)) {
  chosen <- samples[samples$cell_group == cell_group, , drop = FALSE]
  group_counts <- counts[, chosen$sample, drop = FALSE]
  group_counts <- group_counts[rowSums(group_counts) >= min_count, , drop = FALSE]
  if (nrow(group_counts) < 2) {
    skipped <- c(skipped, cell_group)
    next
  }
  columns <- data.frame(lapply(chosen[c(factors, "group")], function(x) factor(x, levels = unique(x))),
                        row.names = chosen$sample)
  columns$group <- relevel(columns$group, ref = comparison$control)
  design <- as.formula(paste("~", paste(c(factors, "group"), collapse = " + ")))
  fitted <- tryCatch(deseq2_comparisons(group_counts, columns, design, comparison, alpha, lfc, 1,
                                        flat = function() NULL),
                     error = function(e) {
                       # Every gene zero in some pseudobulk sample: no size factors.
                       if (grepl("every gene contains at least one zero", conditionMessage(e), fixed = TRUE))
                         return(NULL)
                       stop(e)
                     })
  if (is.null(fitted)) {
    skipped <- c(skipped, cell_group)
    next
  }
  frame <- fitted$results[[1]]
  tables[[length(tables) + 1]] <- data.frame(group = cell_group, frame, check.names = FALSE)
}
columns <- c("group", "gene_id", "baseMean", "log2FoldChange", "stat", "pvalue", "padj")
result <- if (length(tables) > 0) do.call(rbind, tables) else
  as.data.frame(setNames(replicate(length(columns), character(0), simplify = FALSE), columns))
write_tsv(result[, columns], args[8])
writeLines(skipped, args[9])
