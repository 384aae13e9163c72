# Sample-level quality control: correlation between samples and a PCA of the
# most variable features on log2(CPM + 1), on DESeq2's variance-stabilised
# or regularised-log values (blind to the groups), or on the values as given
# (such as methylation levels).
# Rscript rnaseq_sample_qc.R COUNTS SAMPLES OUTDIR TOP_GENES METHOD [TRANSFORM PCA_FIGURE CORRELATION_FIGURE]
#   TRANSFORM: logcpm (the default), vst, rlog or none; the figures' device follows
#   their names (.pdf or .svg), by default OUTDIR/pca.svg and
#   OUTDIR/correlation_heatmap.svg.
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "rnaseq_common.R"))
counts <- read_counts(args[1])
samples <- read_samples(args[2])
outdir <- args[3]
top <- as.integer(args[4])
method <- args[5]
transform <- if (length(args) >= 6) args[6] else "logcpm"
pca_figure <- if (length(args) >= 7) args[7] else file.path(outdir, "pca.svg")
correlation_figure <- if (length(args) >= 8) args[8] else file.path(outdir, "correlation_heatmap.svg")

counts <- counts[, samples$sample, drop = FALSE]
expression <- if (transform == "none") {
  counts
} else if (transform == "logcpm") {
  log_cpm(counts)
} else {
  deseq2_transform(counts, transform)
}
# A count of 0 everywhere says nothing of a sample; a level of 0 does.
expressed <- if (transform == "none") expression else expression[rowSums(counts) > 0, , drop = FALSE]
variances <- apply(expressed, 1, var)
chosen <- expressed[order(variances, decreasing = TRUE)[seq_len(min(top, nrow(expressed)))], ,
                    drop = FALSE]
chosen <- chosen[apply(chosen, 1, var) > 0, , drop = FALSE]
if (nrow(chosen) < 2) stop("fewer than two genes vary between samples")

correlation <- cor(expressed, method = method)
write_tsv(data.frame(sample = rownames(correlation), round(correlation, 6), check.names = FALSE),
          file.path(outdir, "sample_correlation.tsv"))

pca <- prcomp(t(chosen), center = TRUE, scale. = FALSE)
explained <- pca$sdev^2 / sum(pca$sdev^2)
components <- min(ncol(pca$x), 5)
scores <- data.frame(sample = rownames(pca$x), group = samples[rownames(pca$x), "group"],
                     round(pca$x[, seq_len(components), drop = FALSE], 6), check.names = FALSE)
write_tsv(scores, file.path(outdir, "pca.tsv"))
write_tsv(data.frame(component = paste0("PC", seq_along(explained)),
                     variance_explained = round(explained, 6)),
          file.path(outdir, "pca_variance.tsv"))

colours <- group_colours(samples[rownames(pca$x), "group"])
widen <- function(values) {
  span <- diff(range(values))
  if (span == 0) span <- 1
  range(values) + c(-0.1, 0.1) * span
}
figure_device(pca_figure, width = 7, height = 5)
# The legend sits right of the plot, where no sample can hide under it.
par(mar = c(5, 4, 4, 9), xpd = TRUE)
second <- if (ncol(pca$x) > 1) pca$x[, 2] else rep(0, nrow(pca$x))
plot(pca$x[, 1], second, pch = 19, col = colours, xlim = widen(pca$x[, 1]), ylim = widen(second),
     xlab = sprintf("PC1 (%.1f%%)", 100 * explained[1]),
     ylab = sprintf("PC2 (%.1f%%)", 100 * ifelse(length(explained) > 1, explained[2], 0)),
     main = "PCA")
text(pca$x[, 1], second, labels = rownames(pca$x), pos = 3, cex = 0.7)
legend("topleft", inset = c(1.02, 0), legend = unique(names(colours)), col = unique(colours),
       pch = 19, cex = 0.8, bty = "n")
invisible(dev.off())

figure_device(correlation_figure, width = 6, height = 5.5)
heatmap(correlation, symm = TRUE, scale = "none", margins = c(7, 7),
        col = colorRampPalette(c("#f7fbff", "#08306b"))(64), main = "Sample correlation")
invisible(dev.off())
