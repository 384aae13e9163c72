# Differential expression between the groups of each comparison, with DESeq2
# (Wald test) or edgeR (quasi-likelihood F test). One table per comparison
# with the same columns for both methods; normalised counts.
# Rscript rnaseq_de.R COUNTS SAMPLES COMPARISONS METHOD OUTDIR CPU MIN_COUNT
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "rnaseq_common.R"))
counts <- read_counts(args[1])
samples <- read_samples(args[2])
comparisons <- read.delim(args[3], stringsAsFactors = FALSE, colClasses = "character", quote = "",
                          comment.char = "")
method <- args[4]
outdir <- args[5]
cpu <- as.integer(args[6])
min_count <- as.numeric(args[7])

counts <- counts[, samples$sample, drop = FALSE]
counts <- counts[rowSums(counts) >= min_count, , drop = FALSE]
if (nrow(counts) < 2) stop("fewer than two genes reach the minimum count")
group <- factor(samples$group, levels = unique(samples$group))
results <- list()

if (method == "DESeq2") {
  suppressPackageStartupMessages(library(DESeq2))
  parallel <- FALSE
  if (cpu > 1) {
    BiocParallel::register(BiocParallel::MulticoreParam(cpu))
    parallel <- TRUE
  }
  storage.mode(counts) <- "integer"
  dds <- DESeqDataSetFromMatrix(counts, data.frame(group = group, row.names = samples$sample),
                                ~group)
  dds <- DESeq(dds, parallel = parallel, quiet = TRUE)
  normalised <- counts(dds, normalized = TRUE)
  for (i in seq_len(nrow(comparisons))) {
    r <- results(dds, contrast = c("group", comparisons$treated[i], comparisons$control[i]),
                 parallel = parallel)
    results[[i]] <- data.frame(gene_id = rownames(r), baseMean = r$baseMean,
                               log2FoldChange = r$log2FoldChange, stat = r$stat,
                               pvalue = r$pvalue, padj = r$padj)
  }
} else {
  suppressPackageStartupMessages(library(edgeR))
  y <- DGEList(counts = counts, group = group)
  keep <- filterByExpr(y, group = group)
  y <- y[keep, , keep.lib.sizes = FALSE]
  y <- calcNormFactors(y)
  design <- model.matrix(~0 + group)
  colnames(design) <- levels(group)
  y <- estimateDisp(y, design)
  fit <- glmQLFit(y, design)
  normalised <- cpm(y, normalized.lib.sizes = TRUE)
  for (i in seq_len(nrow(comparisons))) {
    contrast <- rep(0, ncol(design))
    contrast[match(comparisons$treated[i], colnames(design))] <- 1
    contrast[match(comparisons$control[i], colnames(design))] <- -1
    t <- topTags(glmQLFTest(fit, contrast = contrast), n = Inf, sort.by = "none")$table
    frame <- data.frame(gene_id = rownames(t), baseMean = 2^t$logCPM, log2FoldChange = t$logFC,
                        stat = sign(t$logFC) * sqrt(t$F), pvalue = t$PValue, padj = t$FDR)
    # Genes that filterByExpr set aside are listed untested, as DESeq2 does.
    dropped <- setdiff(rownames(counts), frame$gene_id)
    if (length(dropped) > 0) {
      frame <- rbind(frame, data.frame(gene_id = dropped, baseMean = NA, log2FoldChange = NA,
                                       stat = NA, pvalue = NA, padj = NA))
    }
    results[[i]] <- frame
  }
}

for (i in seq_len(nrow(comparisons))) {
  frame <- results[[i]]
  frame <- frame[order(frame$padj, frame$pvalue, na.last = TRUE), ]
  write_tsv(frame, file.path(outdir, sprintf("de_raw_%d.tsv", i)))
}
write_tsv(data.frame(gene_id = rownames(normalised), round(normalised, 4), check.names = FALSE),
          file.path(outdir, "normalized_counts.tsv"))
