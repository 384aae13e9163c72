# DESeq2 and edgeR called directly, the way their guides show, for the
# differential-expression step's test to compare with. One row of CASES a
# call: counts, samples (sample, group and the columns to adjust for),
# method, control, treated, alpha, lfc, output.
# Rscript reference_de.R CASES
suppressPackageStartupMessages({
  library(DESeq2)
  library(edgeR)
})
cases <- read.delim(commandArgs(trailingOnly = TRUE)[1], colClasses = "character")
for (i in seq_len(nrow(cases))) {
  case <- cases[i, ]
  counts <- as.matrix(read.delim(case$counts, row.names = 1, check.names = FALSE))
  samples <- read.delim(case$samples, colClasses = "character")
  counts <- counts[, samples$sample]
  # The step's own pre-filter, at its default minimum count.
  counts <- counts[rowSums(counts) >= 10, ]
  adjust <- setdiff(colnames(samples), c("sample", "group"))
  for (column in adjust) samples[[column]] <- factor(samples[[column]])
  samples$group <- relevel(factor(samples$group), ref = case$control)
  design <- as.formula(paste("~", paste(c(adjust, "group"), collapse = " + ")))
  alpha <- as.numeric(case$alpha)
  lfc <- as.numeric(case$lfc)
  if (case$method == "DESeq2") {
    dds <- DESeq(DESeqDataSetFromMatrix(counts, samples, design), quiet = TRUE)
    res <- results(dds, name = paste0("group_", case$treated, "_vs_", case$control), alpha = alpha,
                   lfcThreshold = lfc)
    out <- data.frame(gene_id = rownames(res), mean = res$baseMean, log2FoldChange = res$log2FoldChange,
                      padj = res$padj)
  } else {
    x <- model.matrix(design, samples)
    y <- DGEList(counts, group = samples$group)
    y <- y[filterByExpr(y, design = x), , keep.lib.sizes = FALSE]
    y <- calcNormFactors(y)
    y <- estimateDisp(y, x)
    fit <- glmQLFit(y, x)
    coef <- paste0("group", case$treated)
    test <- if (lfc > 0) glmTreat(fit, coef = coef, lfc = lfc) else glmQLFTest(fit, coef = coef)
    res <- topTags(test, n = Inf)$table
    out <- data.frame(gene_id = rownames(res), mean = res$logCPM, log2FoldChange = res$logFC, padj = res$FDR)
  }
  write.table(out, case$output, sep = "\t", quote = FALSE, row.names = FALSE)
}
