# Co-expression modules with WGCNA on log2(CPM + 1) of the most variable
# genes: the soft-threshold power (given, or the lowest reaching a
# scale-free fit of R^2 >= 0.8, else the WGCNA FAQ's value for the number
# of samples), blockwise modules, module eigengenes and their correlation
# with each group.
# Rscript rnaseq_wgcna.R COUNTS SAMPLES OUTDIR TOP_GENES POWER NETWORK MIN_MODULE MERGE CPU
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "rnaseq_common.R"))
suppressPackageStartupMessages(library(WGCNA))
counts <- read_counts(args[1])
samples <- read_samples(args[2])
outdir <- args[3]
top <- as.integer(args[4])
power <- as.integer(args[5])
network <- args[6]
min_module <- as.integer(args[7])
merge_height <- as.numeric(args[8])
cpu <- as.integer(args[9])
if (cpu > 1) enableWGCNAThreads(cpu) else disableWGCNAThreads()

expression <- log_cpm(counts[, samples$sample, drop = FALSE])
variances <- apply(expression, 1, var)
expression <- expression[variances > 0, , drop = FALSE]
expression <- expression[order(apply(expression, 1, var), decreasing = TRUE)[
  seq_len(min(top, nrow(expression)))], , drop = FALSE]
data <- t(expression)
good <- goodSamplesGenes(data, verbose = 0)
data <- data[good$goodSamples, good$goodGenes, drop = FALSE]
if (ncol(data) < min_module) stop("fewer genes than the minimum module size")

powers <- c(1:10, seq(12, 30, by = 2))
fit <- pickSoftThreshold(data, powerVector = powers, networkType = network, verbose = 0)$fitIndices
signed_fit <- -sign(fit$slope) * fit$SFT.R.sq
write_tsv(data.frame(power = fit$Power, scale_free_r2 = round(signed_fit, 4),
                     mean_connectivity = round(fit$mean.k., 4)),
          file.path(outdir, "soft_threshold.tsv"))
chosen_by <- "user"
if (power < 1) {
  reaching <- fit$Power[!is.na(signed_fit) & signed_fit >= 0.8]
  if (length(reaching) > 0) {
    power <- min(reaching)
    chosen_by <- "scale_free_fit"
  } else {
    n <- nrow(data)
    base <- if (n < 20) 9 else if (n < 30) 8 else if (n < 40) 7 else 6
    power <- if (network == "unsigned") base else 2 * base
    chosen_by <- "sample_count"
  }
}

modules <- blockwiseModules(data, power = power, networkType = network, TOMType = "signed",
                            minModuleSize = min_module, mergeCutHeight = merge_height,
                            maxBlockSize = max(5000, ncol(data)), numericLabels = FALSE,
                            pamRespectsDendro = FALSE, saveTOMs = FALSE, verbose = 0)
colours <- modules$colors
write_tsv(data.frame(gene_id = colnames(data), module = colours), file.path(outdir, "modules.tsv"))
eigengenes <- orderMEs(modules$MEs)
write_tsv(data.frame(sample = rownames(data), round(eigengenes, 6), check.names = FALSE),
          file.path(outdir, "eigengenes.tsv"))

groups <- unique(samples$group)
traits <- sapply(groups, function(g) as.numeric(samples[rownames(data), "group"] == g))
traits <- matrix(traits, nrow = nrow(data), dimnames = list(rownames(data), groups))
correlation <- cor(eigengenes, traits, use = "p")
pvalues <- corPvalueStudent(correlation, nrow(data))
rows <- expand.grid(module = colnames(eigengenes), group = groups, stringsAsFactors = FALSE)
rows$correlation <- round(correlation[cbind(rows$module, rows$group)], 4)
rows$pvalue <- signif(pvalues[cbind(rows$module, rows$group)], 4)
rows$module <- sub("^ME", "", rows$module)
write_tsv(rows, file.path(outdir, "module_trait.tsv"))
write_tsv(data.frame(power = power, chosen_by = chosen_by, genes = ncol(data),
                     samples = nrow(data), network = network),
          file.path(outdir, "wgcna_settings.tsv"))

svg(file.path(outdir, "module_dendrogram.svg"), width = 8, height = 5)
plotDendroAndColors(modules$dendrograms[[1]], colours[modules$blockGenes[[1]]], "Module",
                    dendroLabels = FALSE, hang = 0.03, addGuide = TRUE, guideHang = 0.05)
invisible(dev.off())
