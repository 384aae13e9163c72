# Differential expression between the groups of each comparison, with DESeq2
# (Wald test) or edgeR (quasi-likelihood F test), on the design ~ [batch or
# pairing columns +] group. A fold-change threshold above 0 is the null
# hypothesis tested (DESeq2's lfcThreshold, edgeR's TREAT), not a filter
# after the test. One table per comparison; the normalised table in the
# method's own units.
# Rscript rnaseq_de.R COUNTS SAMPLES COMPARISONS METHOD OUTDIR WORKERS MIN_COUNT ALPHA LFC
#   SAMPLES: sample, group and the design columns to adjust for, in formula order.
#   WORKERS: DESeq2's worker processes (1 fits in this process).
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "rnaseq_common.R"))
counts <- read_counts(args[1])
samples <- read_samples(args[2])
comparisons <- read.delim(args[3], stringsAsFactors = FALSE, colClasses = "character", quote = "",
                          comment.char = "")
method <- args[4]
outdir <- args[5]
workers <- as.integer(args[6])
min_count <- as.numeric(args[7])
alpha <- as.numeric(args[8])
lfc <- as.numeric(args[9])

counts <- counts[, samples$sample, drop = FALSE]
counts <- counts[rowSums(counts) >= min_count, , drop = FALSE]
if (nrow(counts) < 2) stop("fewer than two genes reach the minimum count")
factors <- setdiff(colnames(samples), c("sample", "group"))
columns <- data.frame(lapply(samples[c(factors, "group")], function(x) factor(x, levels = unique(x))),
                      row.names = samples$sample)
# The first comparison's control is the reference level, as a hand-written
# analysis sets it: the fit then converges to the same digits.
columns$group <- relevel(columns$group, ref = comparisons$control[1])
design <- as.formula(paste("~", paste(c(factors, "group"), collapse = " + ")))
group <- columns$group
results <- list()

if (method == "DESeq2") {
  fitted <- deseq2_comparisons(counts, columns, design, comparisons, alpha, lfc, workers)
  results <- fitted$results
  normalised <- fitted$normalised
  normalised_name <- "normalized_counts.tsv"
} else {
  suppressPackageStartupMessages(library(edgeR))
  model <- model.matrix(design, columns)
  # The group's coefficients are the last term's, one per level after the first.
  group_columns <- which(attr(model, "assign") == length(factors) + 1)
  coefficient <- function(level) {
    contrast <- rep(0, ncol(model))
    if (level != levels(group)[1]) contrast[group_columns[match(level, levels(group)[-1])]] <- 1
    contrast
  }
  y <- DGEList(counts = counts, group = group)
  keep <- filterByExpr(y, design = model)
  y <- y[keep, , keep.lib.sizes = FALSE]
  y <- calcNormFactors(y)
  y <- estimateDisp(y, model)
  fit <- glmQLFit(y, model)
  normalised <- cpm(y, normalized.lib.sizes = TRUE)
  for (i in seq_len(nrow(comparisons))) {
    contrast <- coefficient(comparisons$treated[i]) - coefficient(comparisons$control[i])
    if (lfc > 0) {
      t <- topTags(glmTreat(fit, contrast = contrast, lfc = lfc), n = Inf, sort.by = "none")$table
      # TREAT gives no F; its p-value as a signed normal score ranks the genes alike.
      stat <- sign(t$logFC) * qnorm(t$PValue / 2, lower.tail = FALSE)
    } else {
      t <- topTags(glmQLFTest(fit, contrast = contrast), n = Inf, sort.by = "none")$table
      stat <- sign(t$logFC) * sqrt(t$F)
    }
    frame <- data.frame(gene_id = rownames(t), logCPM = t$logCPM, log2FoldChange = t$logFC,
                        stat = stat, pvalue = t$PValue, padj = t$FDR)
    # Genes that filterByExpr set aside are listed untested, as DESeq2 does.
    dropped <- setdiff(rownames(counts), frame$gene_id)
    if (length(dropped) > 0) {
      frame <- rbind(frame, data.frame(gene_id = dropped, logCPM = NA, log2FoldChange = NA,
                                       stat = NA, pvalue = NA, padj = NA))
    }
    results[[i]] <- frame
  }
  normalised_name <- "normalized_cpm.tsv"
}

for (i in seq_len(nrow(comparisons))) {
  frame <- results[[i]]
  frame <- frame[order(frame$padj, frame$pvalue, na.last = TRUE), ]
  write_tsv(frame, file.path(outdir, sprintf("de_raw_%d.tsv", i)))
}
write_tsv(data.frame(gene_id = rownames(normalised), round(normalised, 4), check.names = FALSE),
          file.path(outdir, normalised_name))
